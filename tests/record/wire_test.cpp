// The decoders' runtime: counting a list's elements ahead of decoding them,
// making room in a list, items that share one buffer, and appending a list's
// items with one reservation.
#include "record/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tovu::record::wire {
namespace {

using Input = std::vector<uint8_t>;

// The counts of keys 0x0A (field 1) and 0x82 0x01 (field 16, a two-byte key),
// read from an exact-size copy of the input so that a read past its end shows
// under AddressSanitizer.
std::vector<size_t> Count(const Input& in) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[in.size()]);
  if (!in.empty()) std::memcpy(exact.get(), in.data(), in.size());
  static constexpr uint64_t kKeys[] = {0x0A, 0x82};
  std::vector<size_t> counts(2, 0);
  CountKeys(exact.get(), exact.get() + in.size(), kKeys, counts.data());
  return counts;
}

TEST(CountKeys, CountsTheListFieldsAndStopsWhereDecodingWouldFail) {
  struct Case {
    const char* name;
    Input in;
    std::vector<size_t> want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {0, 0}},
      {"one of each, other fields between",
       {0x0A, 0x01, 'a', 0x08, 0x96, 0x01, 0x82, 0x01, 0x00, 0x11, 1, 2, 3, 4, 5, 6, 7, 8, 0x0D, 1, 2, 3, 4, 0x0A, 0x00},
       {2, 1}},
      {"same field number, other wire type", {0x08, 0x0A, 0x80, 0x01, 0x0A}, {0, 0}},
      {"a value cut short is not counted", {0x0A, 0x00, 0x0A, 0x05, 'a'}, {1, 0}},
      {"a length past the end of input", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, {0, 0}},
      {"a key cut short", {0x0A, 0x00, 0x82}, {1, 0}},
      {"a fixed value cut short", {0x0A, 0x00, 0x09, 1, 2, 3}, {1, 0}},
      {"counting stops at a group", {0x0A, 0x00, 0x0B, 0x0A, 0x00, 0x0C, 0x0A, 0x00}, {1, 0}},
      {"counting stops at an illegal wire type", {0x0A, 0x00, 0x0E, 0x0A, 0x00}, {1, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(Count(c.in), c.want) << c.name;
}

TEST(MakeRoom, MergingManyInputsGrowsTheListGeometrically) {
  // One element per merged input: exact reservations would move the list at
  // every input.
  std::vector<int> list;
  int moves = 0;
  const int* at = nullptr;
  for (int i = 0; i < 1000; ++i) {
    MakeRoom(list, 1);
    list.push_back(i);
    if (list.data() != at) ++moves;
    at = list.data();
  }
  EXPECT_LE(moves, 12);

  std::vector<int> exact;
  MakeRoom(exact, 20);
  EXPECT_EQ(exact.capacity(), 20u);
  MakeRoom(exact, 20);
  EXPECT_EQ(exact.capacity(), 20u);
}

TEST(ItemSource, ItemsOfABorrowedInputShareOneCopy) {
  std::vector<uint8_t> input = {'a', 'b', 'c', 'd', 'e', 'f'};
  std::vector<base::Bytes> items;
  {
    ItemSource source(input.data(), input.data() + input.size());
    source.AppendSlice(items, input.data() + 1, 2);
    source.AppendSlice(items, input.data() + 3, 0);
    source.AppendSlice(items, input.data() + 4, 2);
    // Items may come in another order than they lie in the input (a record's
    // held items after those of a record inside it).
    source.AppendSlice(items, input.data(), 1);
  }
  std::fill(input.begin(), input.end(), 0);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].str(), "bc");
  EXPECT_TRUE(items[1].empty());
  EXPECT_EQ(items[1].data(), nullptr);
  EXPECT_EQ(items[2].str(), "ef");
  EXPECT_EQ(items[3].str(), "a");
  EXPECT_EQ(items[0].data() + 3, items[2].data());  // one copy
  EXPECT_EQ(items[3].data() + 1, items[0].data());
}

TEST(ItemSource, ItemsOfASharedInputShareItAndKeepItAlive) {
  std::vector<base::Bytes> items;
  const uint8_t* base = nullptr;
  {
    const base::Bytes input = base::Bytes::FromString("xyz-item");
    base = input.data();
    ItemSource source(input);
    source.AppendSlice(items, input.data() + 4, 4);
  }
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].data(), base + 4);
  EXPECT_EQ(items[0].str(), "item");
}

// Decodes the fields of `in` with key 0x0A as items through an appender, as
// a record's decoder does, into `list`.
void AppendItems(const Input& in, std::vector<base::Bytes>& list) {
  const uint8_t* p = in.data();
  const uint8_t* end = p + in.size();
  ItemSource source(in.data(), end);
  ItemAppender append(list, source, end, 0x0A);
  while (p < end) {
    const uint8_t key = *p++;
    const uint8_t* v = nullptr;
    size_t n = 0;
    ASSERT_EQ(ReadLengthDelimited(p, end, v, n), Status::kOk);
    if (key == 0x0A) append.Append(v, n);
  }
}

TEST(ItemAppender, BuildsEveryItemInOrderWithOneReservation) {
  for (size_t count : {size_t{0}, size_t{1}, ItemAppender::kHeld - 1, ItemAppender::kHeld, ItemAppender::kHeld + 1,
                       size_t{100}, 5 * ItemAppender::kHeld}) {
    // Items "0", "1", ... with another field between them and an empty item
    // every seventh.
    Input in;
    for (size_t i = 0; i < count; ++i) {
      const std::string text = i % 7 == 6 ? "" : std::to_string(i);
      in.push_back(0x0A);
      in.push_back(static_cast<uint8_t>(text.size()));
      in.insert(in.end(), text.begin(), text.end());
      in.insert(in.end(), {0x12, 0x01, 'x'});
    }
    std::vector<base::Bytes> list;
    AppendItems(in, list);
    ASSERT_EQ(list.size(), count);
    EXPECT_EQ(list.capacity(), count) << count;
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(list[i].str(), i % 7 == 6 ? "" : std::to_string(i)) << count;

    // Merging into a list that has elements appends after them.
    std::vector<base::Bytes> merged = {base::Bytes::FromString("before")};
    AppendItems(in, merged);
    ASSERT_EQ(merged.size(), count + 1);
    EXPECT_EQ(merged[0].str(), "before");
    if (count > 0) {
      EXPECT_EQ(merged.back().str(), list.back().str());
    }
  }
}

}  // namespace
}  // namespace tovu::record::wire
