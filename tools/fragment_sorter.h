// EnvelopeFragmentSorter: puts the fragments of one envelope back in order.
//
// Fragments are queued as they arrive, in any order. Next releases the oldest
// queued fragment that is next in order for every event it carries (IsNext),
// validating it on release; the first validation failure stops the sorter for
// good. A fragment that can never be next (one whose indexes were already
// accepted) stays queued and changes nothing.
//
// Queued fragments are filed under the (event, index) they wait for, so a
// release only looks at the fragments that it may have made next: feeding n
// fragments costs about n log n whatever their order.
//
// Thread safety: none; one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "record/uuid.h"
#include "base/error.h"
#include "tools/envelope_validator.h"

namespace tovu::tools {

class EnvelopeFragmentSorter : public EnvelopeValidator {
 public:
  EnvelopeFragmentSorter() = default;
  // The envelope is known: see EnvelopeValidator.
  explicit EnvelopeFragmentSorter(record::UUID envelope_id) : EnvelopeValidator(envelope_id) {}

  // Queues the fragment; nothing is validated here.
  void Add(FragmentPtr fragment);
  // Releases the next fragment in order, if any: true when one was released
  // (Get gives it); false when none is next or validation failed.
  bool Next();
  // The fragment released last, and the error that stopped the sorter.
  std::pair<FragmentPtr, base::Error> Get() const { return {current_, err_}; }
  // Fragments queued and not released.
  size_t Queued() const { return queued_; }

 private:
  struct WaitKey {
    record::UUID event;
    uint64_t index;  // the event's current index the fragment waits for
    bool operator==(const WaitKey& o) const { return event == o.event && index == o.index; }
  };
  struct WaitKeyHash {
    size_t operator()(const WaitKey& k) const noexcept {
      return std::hash<record::UUID>()(k.event) ^ (std::hash<uint64_t>()(k.index) * 0x9e3779b97f4a7c15ULL);
    }
  };
  using Waiting = std::pair<uint64_t, FragmentPtr>;  // arrival number, fragment

  // Files a queued fragment as ready, waiting for an (event, index), or never
  // next.
  void File(uint64_t seq, FragmentPtr fragment);

  std::map<uint64_t, FragmentPtr> ready_;  // by arrival
  std::unordered_map<WaitKey, std::vector<Waiting>, WaitKeyHash> waiting_;
  std::vector<FragmentPtr> never_next_;
  uint64_t next_seq_ = 0;
  size_t queued_ = 0;
  FragmentPtr current_;
  base::Error err_;
};

}  // namespace tovu::tools
