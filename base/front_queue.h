// DropTaken: the bookkeeping of a queue kept as a vector and a read
// position (the elements before `head` have been taken). It empties the
// vector once everything is taken and moves the rest to the front once half
// of it is, so that the vector neither grows without end nor shifts its
// elements on every take.
#pragma once

#include <cstddef>
#include <vector>

namespace tovu::base {

template <class T>
void DropTaken(std::vector<T>& v, size_t& head) {
  if (head == v.size()) {
    v.clear();
    head = 0;
  } else if (head * 2 >= v.size()) {
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
}

}  // namespace tovu::base
