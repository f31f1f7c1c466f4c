#include "tools/envelope_validator.h"

#include "base/format.h"

namespace tovu::tools {

const base::Error ErrWrongEnvelope = base::Error::New("Wrong envelope");

const EventValidator* EnvelopeValidator::Event(const record::UUID& id) const {
  auto it = events_.find(id);
  return it == events_.end() ? nullptr : &it->second;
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

void EnvelopeValidator::CountExpected() {
  expected_complete_ = 0;
  expected_valid_ = 0;
  for (const auto& id : expected_set_) {
    const EventValidator* v = Event(id);
    if (v && v->Complete) expected_complete_++;
    if (v && v->Complete && v->Valid) expected_valid_++;
  }
}

base::Error EnvelopeValidator::Add(const api::Envelope& fragment) {
  if (envelope_id_.IsZero()) envelope_id_ = fragment.ID;
  if (fragment.ID != envelope_id_) return ErrWrongEnvelope;
  if (!fragment.EventIDs.empty()) {
    expected_ = fragment.EventIDs;
    expected_set_ = std::unordered_set<record::UUID>(expected_.begin(), expected_.end());
    CountExpected();
  }
  for (const auto& entry : fragment.Events) {
    auto it = events_.find(entry.ID);
    const EventValidator before = it == events_.end() ? EventValidator() : it->second;
    auto after = before.Update(entry);
    if (!after) return after.error();
    if (after->Error) return after->Error;
    if (expected_set_.count(entry.ID) != 0) {
      if (after->Complete && !before.Complete) expected_complete_++;
      if (after->Complete && after->Valid && !(before.Complete && before.Valid)) expected_valid_++;
    }
    if (it == events_.end()) {
      events_.emplace(entry.ID, std::move(*after));
    } else {
      it->second = std::move(*after);
    }
  }
  if (fragment.Last) last_seen_ = true;
  if (!types_known_ && !expected_.empty() && events_.size() == expected_.size()) {
    // Every recorded validator has a type: the first entry of an event must
    // carry one.
    types_known_ = true;
  }
  complete_ = !expected_.empty() && expected_complete_ == expected_set_.size();
  valid_ = complete_ && expected_valid_ == expected_set_.size();
  if (expected_.empty() && events_.empty() && last_seen_) {
    // The last fragment of an envelope that has no events.
    types_known_ = true;
    complete_ = true;
    valid_ = true;
  }
  if (complete_) return Check();
  return nullptr;
}

base::Error EnvelopeValidator::Check() const {
  if (!expected_.empty() && events_.size() != expected_.size()) {
    return base::Errorf("Expecting %d events, got %d", expected_.size(), events_.size());
  }
  if (valid_) return nullptr;
  if (complete_) return base::Error::New("Checksum error");
  return base::Error::New("Incomplete error");
}

}  // namespace tovu::tools
