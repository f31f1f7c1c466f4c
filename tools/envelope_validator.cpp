/*
 * Tracks the events of one envelope as fragments arrive and decides when the announced ones are
 * complete. The Add overloads pass their entries to AddEntries, which runs them through
 * EventValidator::Update, stores the results and adjusts the counters from which the verdict is
 * drawn. The map events_ owns the validators; numbers_ gives an identifier its number, and
 * by_number_ points into the map under that number. The entries of an event have to be added in
 * index order.
 */
#include "tools/envelope_validator.h"

#include <algorithm>

#include "base/format.h"

namespace tovu::tools {

const base::Error ErrWrongEnvelope = base::Error::New("Wrong envelope");

// Copied pointers would still lead into the map of o, so by_number_ starts out null and is filled
// from the copied events_. Slots that are null in o, for events expected but not seen, stay null.
// last_updated_ is found again through its EventID, which equals the map key because the first
// entry sets it.
EnvelopeValidator::EnvelopeValidator(const EnvelopeValidator& o)
    : envelope_id_(o.envelope_id_),
      expected_(o.expected_),
      expected_set_(o.expected_set_),
      types_known_(o.types_known_),
      events_(o.events_),
      numbers_(o.numbers_),
      by_number_(o.by_number_.size(), nullptr),
      expected_by_number_(o.expected_by_number_),
      complete_(o.complete_),
      valid_(o.valid_),
      last_seen_(o.last_seen_),
      expected_complete_(o.expected_complete_),
      expected_valid_(o.expected_valid_) {
  for (uint32_t n = 0; n < by_number_.size(); ++n) {
    if (o.by_number_[n] != nullptr) by_number_[n] = &events_.at(numbers_.ID(n));
  }
  if (o.last_updated_ != nullptr) last_updated_ = &events_.at(o.last_updated_->EventID);
}

EnvelopeValidator& EnvelopeValidator::operator=(const EnvelopeValidator& o) {
  // The copy is finished before anything is assigned, so this object keeps its state if copying
  // throws.
  if (this != &o) *this = EnvelopeValidator(o);
  return *this;
}

const EventValidator* EnvelopeValidator::Event(const record::UUID& id) const {
  const uint32_t n = numbers_.Find(id);
  // A number alone does not mean that the event was seen: an announced event has a number and a
  // null slot.
  return n == EventNumbers::kNone ? nullptr : by_number_[n];
}

uint32_t EnvelopeValidator::Number(const record::UUID& id) {
  const uint32_t n = numbers_.Insert(id);
  // A new identifier gets the next number, which equals the present length of both tables; adding
  // one slot to each keeps them as long as numbers_.
  if (n == by_number_.size()) {
    by_number_.push_back(nullptr);
    expected_by_number_.push_back(0);
  }
  return n;
}

uint64_t EnvelopeValidator::CurrentIndex(const record::UUID& id) const {
  const EventValidator* v = Event(id);
  return v ? v->CurrentIndex : 0;
}

bool EnvelopeValidator::IsNext(const api::Envelope& fragment) const {
  for (const auto& entry : fragment.Events) {
    if (entry.Index != CurrentIndex(entry.ID) + 1) return false;
  }
  return true;
}

// Counts from scratch, which is needed when the expected list is replaced: events accepted earlier
// may now be expected, while AddEntries counts only the changes made by new entries.
void EnvelopeValidator::CountExpected() {
  expected_complete_ = 0;
  expected_valid_ = 0;
  for (const auto& id : expected_set_) {
    const EventValidator* v = Event(id);
    if (v && v->Complete) expected_complete_++;
    if (v && v->Complete && v->Valid) expected_valid_++;
  }
}

template <class EntryID, class Update>
base::Error EnvelopeValidator::AddEntries(const record::UUID& fragment_id, const std::vector<record::UUID>& event_ids,
                                          bool last, size_t count, const EntryID& entry_id, const Update& update) {
  if (envelope_id_.IsZero()) envelope_id_ = fragment_id;
  if (fragment_id != envelope_id_) return ErrWrongEnvelope;
  if (!event_ids.empty()) {
    expected_ = event_ids;
    expected_set_ = std::unordered_set<record::UUID>(expected_.begin(), expected_.end());
    // Numbers outlive the list they came from, so the marks of the former list are cleared before
    // the new ones are set.
    std::fill(expected_by_number_.begin(), expected_by_number_.end(), 0);
    for (const auto& id : expected_set_) expected_by_number_[Number(id)] = 1;
    CountExpected();
  }
  for (size_t i = 0; i < count; ++i) {
    const record::UUID& id = entry_id(i);
    const uint32_t n = Number(id);
    EventValidator* v = by_number_[n];
    // Both flags are taken before *v is overwritten. The counters below rise only on a change from
    // them, so a further entry of an event already complete is not counted twice.
    const bool was_complete = v != nullptr && v->Complete;
    const bool was_valid = was_complete && v->Valid;
    static const EventValidator kNotSeen;
    const EventValidator& before = v == nullptr ? kNotSeen : *v;
    base::Result<EventValidator> after = update(i, before);
    // Either kind of fault returns before the result is stored: the event keeps its state from
    // before this entry, and the verdict flags after the loop are not refreshed.
    if (!after) return after.error();
    if (after->Error) return after->Error;
    if (expected_by_number_[n] != 0) {
      if (after->Complete && !was_complete) expected_complete_++;
      if (after->Complete && after->Valid && !was_valid) expected_valid_++;
    }
    if (v == nullptr) {
      // An unordered_map does not move its elements when it grows, so their addresses can be kept
      // in by_number_ and last_updated_.
      v = by_number_[n] = &events_.emplace(id, std::move(*after)).first->second;
    } else {
      *v = std::move(*after);
    }
    last_updated_ = v;
  }
  if (last) last_seen_ = true;
  if (!types_known_ && !expected_.empty() && events_.size() == expected_.size()) {
    // Every recorded validator has a type: the first entry of an event must
    // carry one.
    types_known_ = true;
  }
  // Completion is measured by distinct identifiers, but Check compares the length of the list.
  // With A announced twice and complete, 1 == 1 sets complete_, and Check then reports "Expecting
  // 2 events, got 1".
  complete_ = !expected_.empty() && expected_complete_ == expected_set_.size();
  valid_ = complete_ && expected_valid_ == expected_set_.size();
  if (expected_.empty() && events_.empty() && last_seen_) {
    // The last fragment of an envelope that has no events.
    types_known_ = true;
    complete_ = true;
    valid_ = true;
  }
  // An unfinished envelope is no error at this point; the caller gets nullptr and goes on adding
  // fragments.
  if (complete_) return Check();
  return nullptr;
}

base::Error EnvelopeValidator::Add(const api::Envelope& fragment) {
  return AddEntries(
      fragment.ID, fragment.EventIDs, fragment.Last, fragment.Events.size(),
      [&](size_t i) -> const record::UUID& { return fragment.Events[i].ID; },
      [&](size_t i, const EventValidator& v) { return v.Update(fragment.Events[i]); });
}

base::Error EnvelopeValidator::Add(const api::Envelope& fragment, std::span<const EventValidator::ItemsSum> sums) {
  return AddEntries(
      fragment.ID, fragment.EventIDs, fragment.Last, fragment.Events.size(),
      [&](size_t i) -> const record::UUID& { return fragment.Events[i].ID; },
      [&](size_t i, const EventValidator& v) { return v.Update(fragment.Events[i], sums[i]); });
}

base::Error EnvelopeValidator::Add(const record::UUID& fragment_id, const EventValidator::EntryParts& entry,
                                   const EventValidator::ItemsSum& sum) {
  // An empty list makes AddEntries leave the expected events as they are.
  static const std::vector<record::UUID> kNoEventIDs;
  return AddEntries(
      fragment_id, kNoEventIDs, false, 1, [&](size_t) -> const record::UUID& { return entry.ID; },
      [&](size_t, const EventValidator& v) { return v.Update(entry, sum); });
}

base::Error EnvelopeValidator::Check() const {
  // This test comes before valid_, so a surplus event is reported: with two announced events valid
  // and a third one seen, the text is "Expecting 2 events, got 3".
  if (!expected_.empty() && events_.size() != expected_.size()) {
    return base::Errorf("Expecting %d events, got %d", expected_.size(), events_.size());
  }
  if (valid_) return nullptr;
  if (complete_) return base::Error::New("Checksum error");
  return base::Error::New("Incomplete error");
}

}  // namespace tovu::tools
