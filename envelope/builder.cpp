/*
 * Keeps a growing message list behind one mutex, with a read position and a single error value
 * that doubles as the state. Add appends, NextMessage moves the position on, and Close and
 * CloseWithError replace the error. A change to the list or the state is followed by a notify,
 * which wakes tasks sleeping in NextMessage or WaitReadyUntil. The free functions make either an
 * open builder to fill or a closed one with a fixed list.
 */
#include "envelope/builder.h"

#include "envelope/errors.h"
#include "envelope/must.h"
#include "envelope/stream_message.h"

namespace tovu::envelope {

std::shared_ptr<Builder> Builder::New(record::UUID id) { return std::make_shared<Builder>(Private{}, id); }

bool Builder::Opened() {
  std::lock_guard<std::mutex> lock(mu_);
  return !err_;
}

base::Error Builder::Add(MessagePtr m) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (err_) return err_;
    messages_.push_back(std::move(m));
  }
  // Notified after the lock is released, so a woken reader does not run straight into a held
  // mutex.
  cond_.notify_all();
  return nullptr;
}

base::Result<MessagePtr> Builder::NextMessage(bool wait) {
  std::unique_lock<std::mutex> lock(mu_);
  if (wait) {
    cond_.wait(lock, [this] { return err_ || current_message_ < static_cast<int64_t>(messages_.size()); });
  }
  // A failure outranks unread messages, while a closed list is drained first: after two Adds and a
  // Close, three calls give the first message, the second and then ErrEOF.
  if (err_ && err_ != ErrClosedEnvelope) return base::Fail(err_);
  if (current_message_ < static_cast<int64_t>(messages_.size())) return messages_[current_message_++];
  if (err_ == ErrClosedEnvelope) return base::Fail(ErrEOF);
  // Reached only with wait false, on an open builder with nothing unread; the null pointer means
  // "not yet", as distinct from ErrEOF.
  return MessagePtr();
}

base::Error Builder::Close() {
  base::Error before;
  {
    std::lock_guard<std::mutex> lock(mu_);
    before = err_;
    err_ = ErrClosedEnvelope;
  }
  cond_.notify_all();
  return before;
}

base::Error Builder::CloseWithError(base::Error e) {
  base::Error result;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (err_ && err_ != ErrClosedEnvelope) return err_;
    if (!e) return err_;
    if (e == ErrClosedEnvelope) {
      // Storing ErrClosedEnvelope would make a failure look like an orderly close, so a distinct
      // error takes its place.
      e = base::Error::New("Attempted to CloseWithError(ErrClosedEnvelope)");
      result = e;
    }
    const bool closed = err_ == ErrClosedEnvelope;
    // The list still holds messages already handed out, so a reader in the middle of one is failed
    // too.
    for (auto& m : messages_) {
      auto closer = std::dynamic_pointer_cast<MessageCloser>(m);
      if (!closer) continue;
      if (closed) {
        // The list is final: only the messages still waiting matter; ended
        // ones stay readable to their end.
        auto sm = std::dynamic_pointer_cast<StreamMessage>(m);
        if (sm && sm->Ended()) continue;
      }
      closer->CloseWithError(e);
    }
    // Leaves err_ untouched, so the list of a closed builder can still be read to ErrEOF.
    if (closed) return ErrClosedEnvelope;
    err_ = e;
  }
  cond_.notify_all();
  return result;
}

base::Result<EnvelopePtr> Builder::Clone() {
  std::lock_guard<std::mutex> lock(mu_);
  if (err_) return base::Fail(err_);
  auto clone = New(id_);
  // Copies from the start of the list, not from current_message_, so messages already read here
  // come again in the clone. The clone's own lock is not needed, as no other task can see it yet.
  for (auto& m : messages_) clone->messages_.push_back(m->Clone());
  return EnvelopePtr(clone);
}

bool Builder::ReadyLocked() const {
  return err_ || current_message_ < static_cast<int64_t>(messages_.size());
}

bool Builder::WaitReadyUntil(base::TimePoint deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // An endless wait has its own branch because wait_until with the largest time point can overflow
  // where a library converts between clocks.
  if (deadline == base::TimePoint::max()) {
    cond_.wait(lock, [this] { return ReadyLocked(); });
    return true;
  }
  return cond_.wait_until(lock, deadline, [this] { return ReadyLocked(); });
}

std::shared_ptr<Builder> NewBuilder(record::UUID id) { return Builder::New(id); }

std::shared_ptr<Builder> NewOpenedEnvelopeWithID(record::UUID id) { return Builder::New(id); }

base::Result<std::shared_ptr<Builder>> NewOpenedEnvelope() {
  auto id = record::UUIDV4();
  if (!id) return base::Fail(id.error());
  return Builder::New(*id);
}

std::shared_ptr<Builder> MustNewOpenedEnvelope() {
  auto b = NewOpenedEnvelope();
  if (!b) AbortWithError(b.error());
  return *b;
}

EnvelopePtr NewEnvelopeWithID(record::UUID id, std::vector<MessagePtr> messages) {
  auto b = Builder::New(id);
  // The results of Add and Close can be ignored: the builder is new and not shared, so it is open
  // throughout the loop.
  for (auto& m : messages) b->Add(std::move(m));
  b->Close();
  return b;
}

base::Result<EnvelopePtr> NewEnvelope(std::vector<MessagePtr> messages) {
  auto id = record::UUIDV4();
  if (!id) return base::Fail(id.error());
  return NewEnvelopeWithID(*id, std::move(messages));
}

EnvelopePtr MustNewEnvelope(std::vector<MessagePtr> messages) {
  auto e = NewEnvelope(std::move(messages));
  if (!e) AbortWithError(e.error());
  return *e;
}

}  // namespace tovu::envelope
