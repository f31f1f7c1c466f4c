// EnvelopeValidator: follows one envelope across its fragments.
//
// It holds the envelope's identifier (taken from the first fragment it
// validates, unless given when it is made), the list of expected events (from
// the latest fragment that carried one), one EventValidator per event seen,
// and the verdicts: event types known, complete, valid. A fragment marked
// last while no event was announced or seen completes an envelope without
// events.
//
// Thread safety: none; one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/tovu.rec.h"
#include "record/uuid.h"
#include "base/error.h"
#include "tools/event_numbers.h"
#include "tools/event_validator.h"

namespace tovu::tools {

// A fragment of an envelope on the bus, shared while it waits or is read.
using FragmentPtr = std::shared_ptr<const api::Envelope>;

// A fragment of another envelope.
extern const base::Error ErrWrongEnvelope;  // "Wrong envelope"

class EnvelopeValidator {
 public:
  // The identifier is taken from the first fragment validated.
  EnvelopeValidator() = default;
  // The envelope is known: fragments of any other fail with ErrWrongEnvelope.
  explicit EnvelopeValidator(record::UUID envelope_id) : envelope_id_(envelope_id) {}
  // A copy points at its own validators; a move keeps the map's nodes.
  EnvelopeValidator(const EnvelopeValidator& o);
  EnvelopeValidator& operator=(const EnvelopeValidator& o);
  EnvelopeValidator(EnvelopeValidator&&) = default;
  EnvelopeValidator& operator=(EnvelopeValidator&&) = default;

  // True when every entry of the fragment has the index that follows the last
  // one accepted for its event (1 for an event not seen); always true for a
  // fragment without entries.
  bool IsNext(const api::Envelope& fragment) const;
  // Validates the fragment and records it. Fails at the first faulty entry
  // (entries before it stay accepted). Once complete, returns Check().
  base::Error Add(const api::Envelope& fragment);
  // The verdict: "Expecting %d events, got %d", none when valid, "Checksum
  // error" when complete but not valid, "Incomplete error" otherwise.
  base::Error Check() const;

  const record::UUID& EnvelopeID() const { return envelope_id_; }
  const std::vector<record::UUID>& ExpectedEvents() const { return expected_; }
  bool EventTypesKnown() const { return types_known_; }
  const std::unordered_map<record::UUID, EventValidator>& Events() const { return events_; }
  bool Complete() const { return complete_; }
  bool Valid() const { return valid_; }

  // The validator of an event, or nullptr when it was not seen.
  const EventValidator* Event(const record::UUID& id) const;
  // The index of the event's last accepted entry (0 when not seen).
  uint64_t CurrentIndex(const record::UUID& id) const;

 protected:
  // Add, with the sums of the entries' items made before (one per entry, in
  // order; EventValidator::ItemsSum::Of): the items are not read again.
  base::Error Add(const api::Envelope& fragment, std::span<const EventValidator::ItemsSum> sums);
  // Add, for a fragment with that identifier, no event list, no last mark
  // and one entry, of which only its parts and the sum of its items are
  // left: the same verdicts and errors.
  base::Error Add(const record::UUID& fragment_id, const EventValidator::EntryParts& entry,
                  const EventValidator::ItemsSum& sum);
  // The validator of the event of the last entry accepted.
  const EventValidator* LastUpdated() const { return last_updated_; }

 private:
  // The core of every Add: count entries, entry_id(i) the identifier of
  // entry i, update(i, v) the validator v after entry i.
  template <class EntryID, class Update>
  base::Error AddEntries(const record::UUID& fragment_id, const std::vector<record::UUID>& event_ids, bool last,
                         size_t count, const EntryID& entry_id, const Update& update);
  void CountExpected();

  // The number of the event (adding it when new), with its slots below.
  uint32_t Number(const record::UUID& id);

  record::UUID envelope_id_;
  std::vector<record::UUID> expected_;
  std::unordered_set<record::UUID> expected_set_;
  bool types_known_ = false;
  std::unordered_map<record::UUID, EventValidator> events_;
  // Events seen or expected, numbered: an entry's event is found in a flat
  // table rather than in the map.
  EventNumbers numbers_;
  std::vector<EventValidator*> by_number_;  // in events_; nullptr: not seen
  std::vector<uint8_t> expected_by_number_;  // in expected_set_
  bool complete_ = false;
  bool valid_ = false;
  bool last_seen_ = false;
  // Expected events (distinct) whose validator is complete / valid; kept as
  // entries arrive so that a fragment costs its own entries, not the
  // envelope's size.
  size_t expected_complete_ = 0;
  size_t expected_valid_ = 0;
  const EventValidator* last_updated_ = nullptr;  // in events_
};

inline EnvelopeValidator NewEnvelopeValidator() { return EnvelopeValidator(); }

}  // namespace tovu::tools
