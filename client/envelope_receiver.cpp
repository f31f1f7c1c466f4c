/*
 * Turns a stream of reassembled fragments into events that a consumer can list, read item by item
 * or collect whole. The event reading calls take mu_ and first run ReadMessagesLocked, which
 * drains the messages ready in the envelope into messages_ and readers_ and moves the status on;
 * the answer then comes from those tables. Event types are published in one step when the
 * envelope's message list ends, so calls by type fail until then. NextEventItems, GetItemChan and
 * Complete share one reader per event, so an item taken through one of them does not show up in
 * another.
 */
#include "client/envelope_receiver.h"

#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "client/errors.h"
#include "envelope/errors.h"
#include "envelope/iterate.h"

namespace tovu {

using api::EnvelopeAck_ReceptionStatus;

// Members are set in their order of declaration: ID reads the builder parameter before it is moved
// away, and envelope_ has to go through builder_ because the parameter is empty by then.
EnvelopeReceiver::EnvelopeReceiver(Private, std::string input,
                                   std::shared_ptr<envelope::BuilderFromFragment> builder)
    : ID(builder->Envelope()->ID()),
      Input(std::move(input)),
      builder_(std::move(builder)),
      envelope_(builder_->Envelope()) {}

EnvelopeReceiver::~EnvelopeReceiver() {
  // Releases item tasks stuck in SendUntil with no consumer. Without such tasks the reassembly is
  // left running for whoever else feeds it.
  quit_.Close();
  // An item task may be waiting for items that nobody will feed any more.
  if (live_item_tasks_.load() > 0) builder_->Cancel(base::Error::New("EnvelopeReceiver closed"));
  // The tasks write to live_item_tasks_ through a raw pointer, so they must be over before the
  // members are destroyed.
  item_tasks_.JoinAll();
}

std::shared_ptr<EnvelopeReceiver> EnvelopeReceiver::NewSimple(record::UUID id) {
  auto r = FromBuilder("", envelope::NewFromFragments(id));
  if (!r) {
    // A fresh reassembly holds nothing that could fail.
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    std::abort();
  }
  return *r;
}

base::Result<std::shared_ptr<EnvelopeReceiver>> EnvelopeReceiver::FromBuilder(
    std::string input, std::shared_ptr<envelope::BuilderFromFragment> builder) {
  auto r = std::make_shared<EnvelopeReceiver>(Private{}, std::move(input), builder);
  base::Error err;
  {
    std::lock_guard<std::mutex> lock(r->mu_);
    err = r->ReadMessagesLocked();
  }
  if (err) {
    builder->Cancel(err);
    return base::Fail(err);
  }
  return r;
}

std::shared_ptr<EnvelopeReceiver> NewEnvelopeReceiverSimple(record::UUID id) { return EnvelopeReceiver::NewSimple(id); }

base::Result<std::shared_ptr<EnvelopeReceiver>> NewEnvelopeReceiverFromBuilder(
    std::string input, std::shared_ptr<envelope::BuilderFromFragment> builder) {
  return EnvelopeReceiver::FromBuilder(std::move(input), std::move(builder));
}

// Needs mu_ held. NextMessage(false) does not wait and has three outcomes: a message, null when
// none is ready, or an error, where ErrEOF is the normal end of the list. Calling this again at
// any point is harmless, and both null and ErrEOF return no error.
base::Error EnvelopeReceiver::ReadMessagesLocked() {
  if (status_ == EnvelopeAck_ReceptionStatus::NOSTATUS) status_ = EnvelopeAck_ReceptionStatus::RECEIVING;
  for (;;) {
    auto next = envelope_->NextMessage(false);
    if (next) {
      const envelope::MessagePtr& m = *next;
      if (!m) break;  // nothing more for now
      messages_.push_back(m);
      readers_[m->ID()] = m->ChunkReader();
      continue;
    }
    if (next.error() == envelope::ErrEOF) {
      // Later pick-ups meet ErrEOF again, and without this flag they would append the types a
      // second time. For messages 1, 2 and 3 of types a, b and a, event_types_ becomes a, b, a
      // while events_by_type_ maps a to 3, since the last one overwrites.
      if (!types_known_) {
        types_known_ = true;
        for (const auto& m : messages_) {
          event_types_.push_back(m->MsgType());
          events_by_type_[m->MsgType()] = m->ID();
        }
      }
      break;
    }
    // A failure stays the receiver's first one: an explicit SetError or an
    // earlier failure is not replaced by the envelope's echo of it.
    if (status_ != EnvelopeAck_ReceptionStatus::ERROR) SetErrorLocked(next.error());
    return next.error();
  }
  if (builder_->Complete() && status_ != EnvelopeAck_ReceptionStatus::ERROR) {
    status_ = EnvelopeAck_ReceptionStatus::ACCEPTED;
  }
  return nullptr;
}

// Replaces an earlier error without checking: after a refused fragment, SetError(e2) makes
// LastError return e2. Keeping the first failure is left to the caller, as ReadMessagesLocked
// does.
void EnvelopeReceiver::SetErrorLocked(base::Error err) {
  status_ = EnvelopeAck_ReceptionStatus::ERROR;
  last_error_ = err;
  builder_->Cancel(err);
}

base::Error EnvelopeReceiver::AddFragment(api::Envelope fragment) {
  std::lock_guard<std::mutex> lock(mu_);
  if (base::Error err = builder_->Add(std::make_shared<const api::Envelope>(std::move(fragment)))) {
    SetErrorLocked(err);
    return err;
  }
  return ReadMessagesLocked();
}

base::Error EnvelopeReceiver::Finalize() {
  std::lock_guard<std::mutex> lock(mu_);
  // Another task may have completed the reassembly since the last pick-up, which would leave
  // status_ at RECEIVING. The returned error can be dropped because the switch sees it as ERROR.
  ReadMessagesLocked();
  switch (status_) {
    case EnvelopeAck_ReceptionStatus::ERROR:
      return ErrWrongStatus;
    case EnvelopeAck_ReceptionStatus::RECEIVING:
      SetErrorLocked(ErrIncompleteEnvelope);
      return ErrIncompleteEnvelope;
    default:
      return nullptr;
  }
}

EnvelopeAck_ReceptionStatus EnvelopeReceiver::Status() {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

base::Error EnvelopeReceiver::LastError() {
  std::lock_guard<std::mutex> lock(mu_);
  return last_error_;
}

void EnvelopeReceiver::SetError(base::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  SetErrorLocked(err);
}

void EnvelopeReceiver::Cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  builder_->Cancel(base::Error::New("EnvelopeReceiver Cancel"));
}

std::vector<std::string> EnvelopeReceiver::EventTypes() {
  std::lock_guard<std::mutex> lock(mu_);
  ReadMessagesLocked();
  return types_known_ ? event_types_ : std::vector<std::string>();
}

std::vector<std::string> EnvelopeReceiver::WaitEventTypes(base::Duration timeout) {
  const base::TimePoint deadline = base::DeadlineAfter(timeout);
  std::unique_lock<std::mutex> lock(mu_);
  ReadMessagesLocked();
  // The deadline is fixed once, so wake-ups do not extend the wait: with a timeout of 5 s and a
  // message after 2 s, 3 s remain. A zero or negative timeout gets the one pick-up above and no
  // sleep.
  while (!types_known_ && status_ != EnvelopeAck_ReceptionStatus::ERROR && timeout > base::Duration::zero()) {
    // Sleep on the envelope, without the receiver's lock, until it has a new
    // message for us or ends; then pick up under the lock again.
    // An envelope that is no longer open returns at once, and the pick-up
    // then settles it: closed gives the types, failed fails the receiver.
    lock.unlock();
    bool in_time = envelope_->WaitReadyUntil(deadline);
    lock.lock();
    ReadMessagesLocked();
    // Checked after the pick-up, so types that became known right at the deadline are still
    // returned.
    if (!in_time) break;
  }
  return types_known_ ? event_types_ : std::vector<std::string>();
}

std::vector<api::Event> EnvelopeReceiver::Events() {
  std::lock_guard<std::mutex> lock(mu_);
  ReadMessagesLocked();
  if (!types_known_) return {};
  return PartialEventsLocked();
}

std::vector<api::Event> EnvelopeReceiver::PartialEvents() {
  std::lock_guard<std::mutex> lock(mu_);
  ReadMessagesLocked();
  return PartialEventsLocked();
}

std::vector<api::Event> EnvelopeReceiver::PartialEventsLocked() {
  std::vector<api::Event> events;
  events.reserve(messages_.size());
  for (const auto& m : messages_) {
    api::Event ev;
    ev.ID = m->ID();
    ev.Type = m->MsgType();
    // A count of 0 means either an event without items or one whose end NextEventItems has not
    // reached yet.
    auto count = item_count_.find(ev.ID);
    ev.ItemCount = count == item_count_.end() ? 0 : count->second;
    ev.Checksum = m->Checksum();
    events.push_back(std::move(ev));
  }
  return events;
}

base::Result<record::UUID> EnvelopeReceiver::EventOfTypeLocked(std::string_view type) {
  // Until the list has ended, a further event of the same type could still arrive and take over
  // the name, so even a type already seen is refused.
  if (!types_known_) return base::Fail(ErrEventTypesNotKnown);
  auto it = events_by_type_.find(type);
  if (it == events_by_type_.end()) return base::Fail(base::Errorf("No such event type in the envelope: %s", type));
  return it->second;
}

base::Result<std::vector<record::Item>> EnvelopeReceiver::NextItems(std::string_view type, int64_t n) {
  record::UUID id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ReadMessagesLocked();
    auto found = EventOfTypeLocked(type);
    if (!found) return base::Fail(found.error());
    id = *found;
  }
  // NextEventItems locks mu_ itself and the mutex is not recursive, hence the scope above. The id
  // stays valid in between, as entries are never removed from readers_.
  return NextEventItems(id, n);
}

base::Result<std::vector<record::Item>> EnvelopeReceiver::NextEventItems(const record::UUID& id, int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  ReadMessagesLocked();
  auto it = readers_.find(id);
  if (it == readers_.end()) return base::Fail(base::Errorf("No reader for event: %s", id.String()));
  envelope::ChunkReader& reader = *it->second;
  std::vector<record::Item> items;
  // DataAvailable keeps ReadBytes from waiting. With 4 items and n = 2, the calls return 2, 2 and
  // 0 items; the third one reads the end mark and publishes the count of 4. If n is zero or
  // negative, nothing is read.
  while (static_cast<int64_t>(items.size()) < n && reader.DataAvailable()) {
    auto item = reader.ReadBytes();
    if (!item) {
      if (item.error() == envelope::ErrEOF) {
        // The running counter becomes visible in PartialEvents only here, so a partly read event
        // does not report a partial count. An event without items gets 0, which operator[]
        // creates.
        item_count_[id] = item_counters_[id];
        break;
      }
      return std::vector<record::Item>();
    }
    items.push_back(std::move(*item));
    item_counters_[id]++;
  }
  return items;
}

base::Result<base::Chan<record::Item>> EnvelopeReceiver::GetItemChan(std::string_view type) {
  std::lock_guard<std::mutex> lock(mu_);
  ReadMessagesLocked();
  auto id = EventOfTypeLocked(type);
  if (!id) return base::Fail(id.error());
  auto it = readers_.find(*id);
  if (it == readers_.end()) return base::Fail(base::Errorf("No reader for event: %s", id->String()));
  base::Chan<record::Item> items(0);
  // Counted before the task starts, so that the task's own decrement cannot come first; a failed
  // start takes it back.
  live_item_tasks_++;
  // ReadBytes may wait here, unlike in NextEventItems, but the task does not hold mu_, so the
  // receiver stays usable. It owns its reader, channel and signal by copy.
  base::Error started = item_tasks_.Start([reader = it->second, items, quit = quit_, live = &live_item_tasks_] {
    for (;;) {
      auto item = reader->ReadBytes();
      if (!item) break;
      if (!items.SendUntil(std::move(*item), quit)) break;
    }
    // Reached after a read error as well, so a closed channel alone does not prove that the event
    // was read to its end.
    items.Close();
    (*live)--;
  });
  if (started) {
    live_item_tasks_--;
    return base::Fail(started);
  }
  return items;
}

bool EnvelopeReceiver::WaitCompletion(base::Duration timeout) { return builder_->Done().WaitFor(timeout); }

base::Signal EnvelopeReceiver::Done() const { return builder_->Done(); }

base::Result<api::Envelope> EnvelopeReceiver::Complete(base::Duration timeout) {
  // Waits before taking mu_, since AddFragment needs that lock to bring the reassembly to its end.
  // Done also fires on cancellation, so the status is checked below.
  if (!WaitCompletion(timeout)) return base::Fail(ErrTimeout);
  std::lock_guard<std::mutex> lock(mu_);
  ReadMessagesLocked();
  // last_error_ is null in the ERROR state if SetError was given a null error, hence the fallback.
  if (status_ == EnvelopeAck_ReceptionStatus::ERROR) return base::Fail(last_error_ ? last_error_ : ErrReceptionError);
  api::Envelope result;
  result.ID = ID;
  result.Last = true;
  // The reassembly has ended: every message has ended, or the cancellation
  // failed it, so these reads do not wait.
  for (const auto& m : messages_) {
    auto items = envelope::ReadAllChunks(*readers_[m->ID()]);
    if (!items) return base::Fail(items.error());
    result.EventIDs.push_back(m->ID());
    api::Event ev;
    ev.ID = m->ID();
    ev.Type = m->MsgType();
    ev.Index = 1;
    // Read before the move below empties the vector. It counts the items delivered here: if 2 of 5
    // were already taken by NextEventItems, it is 3.
    ev.ItemCount = items->size();
    ev.Checksum = m->Checksum();
    ev.Items = std::move(*items);
    result.Events.push_back(std::move(ev));
  }
  return result;
}

}  // namespace tovu
