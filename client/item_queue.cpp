/*
 * Implements the queue as a vector with a head index, so taking from the front need not shift the
 * rest each time. Adds append at the end, and removals first settle a count and then go through
 * TakeFront, the one place that advances head_.
 */
#include "client/item_queue.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/front_queue.h"
#include "client/misuse.h"

namespace tovu {

namespace {

constexpr const char* kEmptyQueue = "Remove called on empty queue";

}  // namespace

void ItemQueue::Add(const std::vector<record::Item>& items) { items_.insert(items_.end(), items.begin(), items.end()); }

void ItemQueue::Add(std::vector<record::Item>&& items) {
  // Empty can still mean a vector of taken slots, so head_ must return to 0 with the new buffer or
  // its first items would be skipped.
  if (Empty()) {
    items_ = std::move(items);
    head_ = 0;
    return;
  }
  items_.insert(items_.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

void ItemQueue::Add(record::Item item) { items_.push_back(std::move(item)); }

// Requires n to be at most Len(); callers clamp or count first.
std::vector<record::Item> ItemQueue::TakeFront(size_t n) {
  auto first = items_.begin() + static_cast<std::ptrdiff_t>(head_);
  auto last = first + static_cast<std::ptrdiff_t>(n);
  std::vector<record::Item> out(std::make_move_iterator(first), std::make_move_iterator(last));
  head_ += n;
  base::DropTaken(items_, head_);
  return out;
}

record::Item ItemQueue::Remove() {
  if (Empty()) AbortMisuse(kEmptyQueue);
  return std::move(TakeFront(1)[0]);
}

std::vector<record::Item> ItemQueue::RemoveN(int64_t n) {
  if (Empty()) AbortMisuse(kEmptyQueue);
  // The sign is tested before the cast, since a negative n would become a huge size_t and take
  // everything.
  return TakeFront(n <= 0 ? 0 : std::min(static_cast<size_t>(n), Len()));
}

std::pair<std::vector<record::Item>, int64_t> ItemQueue::RemoveS(int64_t max_size) {
  if (Empty()) AbortMisuse(kEmptyQueue);
  if (static_cast<int64_t>(Front().size()) > max_size) return {TakeFront(1), 0};
  return RemoveNS(0, max_size);
}

std::pair<std::vector<record::Item>, int64_t> ItemQueue::RemoveNS(int64_t n, int64_t max_size) {
  int64_t wire = 0;
  return RemoveNS(n, max_size, INT64_MAX, &wire);
}

std::pair<std::vector<record::Item>, int64_t> ItemQueue::RemoveNS(int64_t n, int64_t max_size, int64_t max_wire,
                                                                  int64_t* wire) {
  size_t count = 0;
  int64_t size = 0;
  *wire = 0;
  for (size_t i = head_; i < items_.size(); ++i) {
    if (n > 0 && count == static_cast<size_t>(n)) break;
    const size_t len = items_[i].size();
    const int64_t item_wire = WireSize(len);
    // With lengths 4, 3, 5 and max_size 8, the run stops at two items and size 7, because 12
    // exceeds 8; a shorter item further back is not tried. The wire test subtracts so that a
    // max_wire of INT64_MAX cannot overflow.
    if (size + static_cast<int64_t>(len) > max_size || item_wire > max_wire - *wire) break;
    size += static_cast<int64_t>(len);
    *wire += item_wire;
    ++count;
  }
  return {TakeFront(count), size};
}

}  // namespace tovu
