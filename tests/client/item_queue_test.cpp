/*
 * Checks how ItemQueue hands out runs of items from its front under an item limit, a byte limit or
 * both. Queues are built from lists of sizes, since only lengths matter to the limits; a separate
 * test covers order and shared buffers. RemoveNS may return nothing, while Remove, RemoveN and
 * RemoveS abort on an empty queue, so their callers must check first.
 */
#include "client/item_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovu {
namespace {

ItemQueue QueueOf(const std::vector<int>& sizes) {
  ItemQueue q;
  for (int s : sizes) q.Add(base::Bytes::FromString(std::string(static_cast<size_t>(s), 'a')));
  return q;
}

std::vector<int> Sizes(const std::vector<record::Item>& items) {
  std::vector<int> out;
  for (const auto& i : items) out.push_back(static_cast<int>(i.size()));
  return out;
}

TEST(ItemQueueTest, RemoveNSTakesTheLongestRunThatFits) {
  struct Case {
    std::vector<int> queue;
    int64_t n, max_size;
    std::vector<int> taken;
    int64_t size;
    size_t left;
  };
  const Case cases[] = {
      {{}, 5, 100, {}, 0, 0},                        // empty: nothing
      {{10, 20, 30}, 0, 100, {10, 20, 30}, 60, 0},   // n 0: no item limit
      {{10, 20, 30}, -1, 30, {10, 20}, 30, 1},       // size exactly at the limit
      {{10, 20, 30}, 2, 100, {10, 20}, 30, 1},       // item limit
      {{50, 1}, 5, 49, {}, 0, 2},                    // first item too long: nothing
      {{0, 0, 5}, 5, 0, {0, 0}, 0, 1},               // empty items always fit
      {{10, 20, 5}, 5, 25, {10}, 10, 2},             // stops at the first misfit
  };
  for (const auto& c : cases) {
    ItemQueue q = QueueOf(c.queue);
    // For {10, 20, 5} and 25 bytes, 10 is taken, 20 would make 30, and the 5 behind it is not
    // pulled forward, so two items stay.
    auto [items, size] = q.RemoveNS(c.n, c.max_size);
    EXPECT_EQ(Sizes(items), c.taken);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(q.Len(), c.left);
  }
}

TEST(ItemQueueTest, RemoveSTakesAnOversizedFirstItemAlone) {
  ItemQueue q = QueueOf({50, 1});
  auto [items, size] = q.RemoveS(10);
  EXPECT_EQ(Sizes(items), std::vector<int>{50});
  // The oversized item is handed out, yet its 50 bytes are not counted in the returned size.
  EXPECT_EQ(size, 0);
  auto [rest, rest_size] = q.RemoveS(10);
  EXPECT_EQ(Sizes(rest), std::vector<int>{1});
  EXPECT_EQ(rest_size, 1);
  EXPECT_TRUE(q.Empty());
}

TEST(ItemQueueTest, RemoveAndRemoveNKeepOrderAndShareBytes) {
  auto a = base::Bytes::FromString("a");
  auto b = base::Bytes::FromString("bb");
  auto c = base::Bytes::FromString("ccc");
  ItemQueue q;
  q.Add({a, b});
  q.Add(c);
  EXPECT_TRUE(q.Remove().SharesWith(a));
  // Asking for more than is queued is allowed: 5 requested, 2 returned.
  auto rest = q.RemoveN(5);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_TRUE(rest[0].SharesWith(b));
  EXPECT_TRUE(rest[1].SharesWith(c));
}

TEST(ItemQueueDeathTest, RemovingFromAnEmptyQueueAborts) {
  EXPECT_DEATH(ItemQueue().Remove(), "Remove called on empty queue");
  EXPECT_DEATH(ItemQueue().RemoveN(1), "Remove called on empty queue");
  EXPECT_DEATH(ItemQueue().RemoveS(1), "Remove called on empty queue");
}

}  // namespace
}  // namespace tovu
