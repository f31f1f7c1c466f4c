// EventNumbers: numbers the event identifiers of one envelope 0, 1, 2, ... in
// the order they are first seen, so that what is kept per event can sit in
// plain arrays indexed by the number.
//
// The identifiers are found through one flat open-addressing table of
// numbers (linear probing, at most half full), which stays a few cache lines
// for the few events an envelope usually has, and costs one probe sequence
// per look-up for many.
//
// Thread safety: a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "record/uuid.h"

namespace tovu::tools {

class EventNumbers {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The identifier's number, or kNone when it has none.
  uint32_t Find(const record::UUID& id) const {
    if (ids_.empty()) return kNone;
    const size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<record::UUID>()(id) & mask;; i = (i + 1) & mask) {
      const uint32_t s = slots_[i];
      if (s == 0) return kNone;
      if (ids_[s - 1] == id) return s - 1;
    }
  }
  // The identifier's number; a new identifier gets the next one (size()).
  uint32_t Insert(const record::UUID& id) {
    if ((ids_.size() + 1) * 2 > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<record::UUID>()(id) & mask;; i = (i + 1) & mask) {
      const uint32_t s = slots_[i];
      if (s == 0) {
        ids_.push_back(id);
        slots_[i] = static_cast<uint32_t>(ids_.size());
        return slots_[i] - 1;
      }
      if (ids_[s - 1] == id) return s - 1;
    }
  }
  size_t size() const { return ids_.size(); }
  const record::UUID& ID(uint32_t number) const { return ids_[number]; }

 private:
  void Grow() {
    std::vector<uint32_t> slots(slots_.empty() ? 16 : slots_.size() * 2);
    const size_t mask = slots.size() - 1;
    for (uint32_t n = 0; n < ids_.size(); ++n) {
      size_t i = std::hash<record::UUID>()(ids_[n]) & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = n + 1;
    }
    slots_ = std::move(slots);
  }

  std::vector<record::UUID> ids_;  // by number
  std::vector<uint32_t> slots_;    // 1 + number, 0 when free; a power of two long
};

}  // namespace tovu::tools
