// ItemQueue: the unsent items of one event, first in, first out.
//
// Items are shared byte buffers: adding and removing moves the handles and
// never copies item bytes. Remove, RemoveN and RemoveS are for callers that
// know the queue holds something (an empty queue aborts with "Remove called
// on empty queue"); RemoveNS is the fragment cutter's operation and takes
// what fits, possibly nothing.
//
// Thread safety: none; the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "record/item.h"
#include "record/wire.h"

namespace tovu {

class ItemQueue {
 public:
  // Appends the items at the end.
  void Add(const std::vector<record::Item>& items);
  // The same, taking the caller's handles over: into an empty queue the
  // vector itself is taken, without a new buffer.
  void Add(std::vector<record::Item>&& items);
  void Add(record::Item item);

  // Removes and returns the first item.
  record::Item Remove();
  // Removes and returns the first min(n, Len()) items.
  std::vector<record::Item> RemoveN(int64_t n);
  // Removes the longest run of first items whose lengths add up to at most
  // max_size, and returns it with that sum. When the first item alone is
  // longer than max_size it is removed alone and the sum given is 0.
  std::pair<std::vector<record::Item>, int64_t> RemoveS(int64_t max_size);
  // Removes the longest run of first items holding at most n items (n <= 0:
  // no item limit) whose lengths add up to at most max_size, and returns it
  // with that sum. Takes nothing (and returns 0) when the queue is empty or
  // its first item is longer than max_size.
  std::pair<std::vector<record::Item>, int64_t> RemoveNS(int64_t n, int64_t max_size);
  // RemoveNS, and the run's encoded size in an event entry (WireSize of
  // each item) at most max_wire, given in *wire.
  std::pair<std::vector<record::Item>, int64_t> RemoveNS(int64_t n, int64_t max_size, int64_t max_wire,
                                                         int64_t* wire);

  // What an item of `len` bytes takes in the encoding of an event entry:
  // its key, its length and its bytes.
  static int64_t WireSize(size_t len) {
    return 1 + static_cast<int64_t>(record::wire::LengthDelimitedSize(len));
  }

  size_t Len() const { return items_.size() - head_; }
  bool Empty() const { return head_ == items_.size(); }
  // The first item; the queue must not be empty.
  const record::Item& Front() const { return items_[head_]; }

 private:
  // Moves the first n items out.
  std::vector<record::Item> TakeFront(size_t n);

  // The queue is items_[head_:]; the slots before head_ were taken and are
  // dropped once they make up half of the vector.
  std::vector<record::Item> items_;
  size_t head_ = 0;
};

}  // namespace tovu
