// Shared immutable byte strings: storage lives exactly as long as the last
// Bytes referring to it, however the references were taken (copies, slices,
// a slicer's batches) and given up (destruction, assignment, a list released
// a run at a time).
#include "base/bytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tovu::base {
namespace {

// A storage of the caller's whose release is counted.
struct Tracked {
  std::atomic<int> freed{0};

  Bytes Make(std::string_view text) {
    uint8_t* raw = new uint8_t[text.size()];
    std::memcpy(raw, text.data(), text.size());
    std::shared_ptr<const uint8_t[]> buf(raw, [this](const uint8_t* p) {
      delete[] p;
      freed.fetch_add(1);
    });
    return Bytes(std::move(buf), 0, text.size());
  }
};

TEST(Bytes, StorageGoesWithTheLastCopyOrSlice) {
  Tracked t;
  {
    Bytes whole = t.Make("hello, world");
    Bytes copy = whole;
    Bytes part = whole.Slice(7, 5);
    Bytes moved = std::move(copy);
    EXPECT_TRUE(copy.empty());
    whole = Bytes();
    moved = part;  // gives up one reference, takes another of the same storage
    Bytes& same = moved;
    moved = same;
    EXPECT_EQ(t.freed.load(), 0);
    EXPECT_EQ(part.str(), "world");
    EXPECT_TRUE(moved.SharesWith(part));
    part = Bytes::FromString("other");
    EXPECT_EQ(t.freed.load(), 0);
  }
  EXPECT_EQ(t.freed.load(), 1);
}

TEST(Bytes, AnEmptySliceHoldsNoStorage) {
  Tracked t;
  Bytes none;
  {
    Bytes whole = t.Make("abc");
    none = whole.Slice(1, 0);
    Bytes::Slicer slicer(whole);
    Bytes also_none(slicer, 2, 0);
    EXPECT_EQ(also_none.data(), nullptr);
  }
  EXPECT_EQ(t.freed.load(), 1);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.data(), nullptr);
}

TEST(Bytes, AllocatedStorageIsWrittenThenShared) {
  uint8_t* p = nullptr;
  Bytes b = Bytes::Allocate(4, p);
  std::memcpy(p, "abcd", 4);
  Bytes c = b.Slice(1, 2);
  b = Bytes();
  EXPECT_EQ(c.str(), "bc");
  EXPECT_EQ(Bytes::Copy("xyz", 3).str(), "xyz");
  EXPECT_TRUE(Bytes::Copy("", 0).empty());
}

TEST(BytesSlicer, SlicesOutliveTheSlicerAndTheStorageGoesWithTheLast) {
  // Counts around the batch size: a slicer that kept or gave back the
  // wrong number of references frees the storage early (a use after free
  // under AddressSanitizer, and the count below) or never.
  for (size_t n : {size_t{1}, Bytes::Slicer::kBatch - 1, Bytes::Slicer::kBatch, Bytes::Slicer::kBatch + 1,
                   3 * Bytes::Slicer::kBatch + 5}) {
    Tracked t;
    std::vector<Bytes> slices;
    {
      Bytes::Slicer slicer(t.Make("0123456789"));
      for (size_t i = 0; i < n; ++i) slices.emplace_back(slicer, i % 10, 1);
    }
    EXPECT_EQ(t.freed.load(), 0) << n;
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(slices[i][0], '0' + i % 10) << n;
    slices.resize(1);
    EXPECT_EQ(t.freed.load(), 0) << n;
    slices.clear();
    EXPECT_EQ(t.freed.load(), 1) << n;
  }
}

TEST(BytesSlicer, ResetGivesBackTheFormerStoragesSpareReferences) {
  Tracked a, b;
  std::vector<Bytes> slices;
  {
    Bytes::Slicer slicer(a.Make("aaaa"));
    slices.emplace_back(slicer, 0, 2);
    slicer.Reset(b.Make("bbbb"));
    EXPECT_EQ(a.freed.load(), 0);
    slices.emplace_back(slicer, 1, 2);
    slices.erase(slices.begin());
    EXPECT_EQ(a.freed.load(), 1);
  }
  EXPECT_EQ(b.freed.load(), 0);
  EXPECT_EQ(slices[0].str(), "bb");
  slices.clear();
  EXPECT_EQ(b.freed.load(), 1);
}

TEST(Bytes, ReleaseAllEmptiesTheListAndFreesOnlyWhatNothingElseHolds) {
  Tracked a, b;
  Bytes keep_b;
  std::vector<Bytes> list;
  {
    Bytes wa = a.Make("aaaaaaaa");
    Bytes wb = b.Make("bbbbbbbb");
    keep_b = wb.Slice(0, 1);
    Bytes::Slicer sa(wa);
    // Runs of one storage, interrupted by another, by empties and by a plain
    // copy, and a storage met again after another's run.
    for (int i = 0; i < 3; ++i) list.emplace_back(sa, static_cast<size_t>(i), 1);
    list.emplace_back();
    list.push_back(wb.Slice(1, 2));
    list.push_back(wb.Slice(3, 2));
    list.emplace_back(sa, 4, 4);
    list.push_back(wa);
  }
  EXPECT_EQ(a.freed.load(), 0);
  Bytes::ReleaseAll(list);
  for (const Bytes& x : list) {
    EXPECT_TRUE(x.empty());
    EXPECT_EQ(x.data(), nullptr);
  }
  EXPECT_EQ(a.freed.load(), 1);
  EXPECT_EQ(b.freed.load(), 0);
  EXPECT_EQ(keep_b.str(), "b");
  list.clear();
  keep_b = Bytes();
  EXPECT_EQ(b.freed.load(), 1);
}

TEST(Bytes, ReferencesTakenAndGivenUpOnManyThreadsAtOnce) {
  Tracked t;
  {
    const Bytes whole = t.Make("concurrent");
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
      threads.emplace_back([&whole, k] {
        for (int round = 0; round < 200; ++round) {
          std::vector<Bytes> list;
          Bytes::Slicer slicer(whole);
          for (int i = 0; i < 70; ++i) list.emplace_back(slicer, static_cast<size_t>((i + k) % 10), 1);
          Bytes copy = list[5];
          if (round % 2 == 0) {
            Bytes::ReleaseAll(list);
          } else {
            list.clear();
          }
          ASSERT_EQ(copy.size(), 1u);
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(t.freed.load(), 0);
  }
  EXPECT_EQ(t.freed.load(), 1);
}

}  // namespace
}  // namespace tovu::base
