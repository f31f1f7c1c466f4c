// Builder: the streaming envelope that producers fill and one consumer reads.
//
// States: open (messages may be added), closed (the message list is final;
// Close), failed (CloseWithError with an error; NextMessage returns it even
// when messages remain). Close on a failed builder makes it closed again.
// Messages are handed out once each, in the order added.
//
//   auto env = NewOpenedEnvelopeWithID(id);
//   env->Add(msg);         // producer
//   env->Close();
//   ForEachMessage(*env, [](MessagePtr m) { ...; return Error(); });  // consumer
//
// Thread safety: every operation may be called from any task. Lock order: a
// builder's lock before its messages' locks; no builder lock is taken while a
// message lock is held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "record/uuid.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "envelope/envelope.h"
#include "envelope/message.h"

namespace tovu::envelope {

class Builder final : public Envelope {
  struct Private {};

 public:
  Builder(Private, record::UUID id) : id_(id) {}
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  static std::shared_ptr<Builder> New(record::UUID id);

  record::UUID ID() const override { return id_; }
  // True while neither closed nor failed.
  bool Opened();

  // Appends the message and wakes NextMessage. On a closed or failed builder
  // nothing is added and its error is returned (ErrClosedEnvelope or the
  // failure).
  base::Error Add(MessagePtr m);
  base::Result<MessagePtr> NextMessage(bool wait) override;
  // Closes the builder whatever its state; returns the error it held before
  // (none when it was open).
  base::Error Close();
  // Open: fails every stream message and the builder with err. Closed: fails
  // only the messages that have not ended, and returns ErrClosedEnvelope.
  // Failed: returns the failure, nothing changes. ErrClosedEnvelope itself is
  // replaced by a new error "Attempted to CloseWithError(ErrClosedEnvelope)".
  // No error given: nothing changes.
  base::Error CloseWithError(base::Error err) override;
  // Open: a new open builder with the same identifier holding a clone of every
  // message added so far; independent afterwards. Closed or failed: its error.
  base::Result<EnvelopePtr> Clone() override;

  // Waits until NextMessage(false) would hand out a message, the builder is no
  // longer open, or the deadline passes; false when the deadline passed
  // first. Lets a reader that takes messages without waiting (under a lock of
  // its own) sleep until there is something new.
  bool WaitReadyUntil(base::TimePoint deadline);

 private:
  bool ReadyLocked() const;

  const record::UUID id_;
  std::mutex mu_;
  std::condition_variable cond_;
  // Guarded by mu_.
  base::Error err_;  // none: open; ErrClosedEnvelope: closed; else failed
  std::vector<MessagePtr> messages_;
  int64_t current_message_ = 0;
};

// An open builder with that identifier and no messages.
std::shared_ptr<Builder> NewBuilder(record::UUID id);
// The same, under the name used by the reassembly.
std::shared_ptr<Builder> NewOpenedEnvelopeWithID(record::UUID id);
// An open builder with a new random identifier.
base::Result<std::shared_ptr<Builder>> NewOpenedEnvelope();
// Aborts when no identifier can be made.
std::shared_ptr<Builder> MustNewOpenedEnvelope();
// A closed envelope holding the messages in order.
EnvelopePtr NewEnvelopeWithID(record::UUID id, std::vector<MessagePtr> messages);
base::Result<EnvelopePtr> NewEnvelope(std::vector<MessagePtr> messages);
EnvelopePtr MustNewEnvelope(std::vector<MessagePtr> messages);

}  // namespace tovu::envelope
