// EnvelopeSender: the output handle an actor writes an envelope to.
//
// The producer declares events and adds items by event type or by event ID;
// the handle writes them, shared and uncopied, into a local streaming
// envelope. The first AddItems or AddEventItems call (even one with no
// items) starts the send pump (SendEnvelope) on that envelope in a task of
// the handle's own, with a context of its own; fragments then go out by the
// pump's rules, and the producer's writes keep succeeding whatever the pump
// meets. The pump follows every event's message from one more task, so the
// send runs on at most two threads however many events are declared or
// open; a write queues its items on the message and tells that task,
// without waiting for it to take them. Close ends the envelope and every event and returns the pump's
// result; an output that never got an AddItems call is ended instead by one
// close request (the send function called with no fragment).
//
//   auto out = NewEnvelopeSender({"a", "b"}, record::EnvelopeMaxSize, send);
//   out->SetMaxDelay(EnvelopeSenderDefaultDelay);
//   out->FreezeEventList();
//   out->AddItems("a", items);
//   base::Error err = out->Close();
//
// Adding by type goes to the first event declared with that type; a
// producer with several events of one type adds by ID (EventIDs gives the
// declared events in order), so each event keeps its own items.
//
// Misuse aborts: an undeclared type ("Invalid eventType") or ID ("Invalid
// event id").
//
// Thread safety: every operation may be called from any task; one lock
// guards the handle (not GetID). Close and Cancel hold it while they wait for
// the pump, which never takes it. Destroying a handle that is still sending
// cancels the send and waits for the pump.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "record/checksum.h"
#include "record/item.h"
#include "api/tovu.rec.h"
#include "record/uuid.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "client/event_type_index.h"
#include "client/send_envelope_func.h"
#include "envelope/builder.h"
#include "envelope/stream_message.h"

namespace tovu {

class EnvelopeSender {
  struct Private {};

 public:
  // Use NewEnvelopeSender.
  EnvelopeSender(Private, std::shared_ptr<envelope::Builder> builder, int64_t max_size, SendEnvelopeFunc send);
  ~EnvelopeSender();
  EnvelopeSender(const EnvelopeSender&) = delete;
  EnvelopeSender& operator=(const EnvelopeSender&) = delete;

  friend std::unique_ptr<EnvelopeSender> NewEnvelopeSender(const std::vector<std::string>& event_types,
                                                           int64_t max_size, SendEnvelopeFunc send);

  // The keep-alive delay handed to the pump; counts only when set before the
  // pump starts.
  void SetMaxDelay(base::Duration d);
  // The fragment bound handed to the pump (SendEnvelope); the same.
  void SetFragmentBound(FragmentBoundFunc bound);
  record::UUID GetID() const { return id_; }
  // The IDs of the declared events, in declaration order.
  std::vector<record::UUID> EventIDs() const;

  // Closes the envelope's message list: no event can be declared afterwards.
  void FreezeEventList();
  // Declares an event under a new random ID.
  base::Result<record::UUID> AddEvent(std::string type);
  // Declares an event; envelope::ErrClosedEnvelope once the list is closed.
  base::Error AddEventWithID(record::UUID id, std::string type);

  // Write the items to the event's message (by type: the first event of the
  // type); envelope::ErrClosedMessage once
  // the event was closed, the message's error once it failed.
  base::Error AddItems(std::string_view type, const std::vector<record::Item>& items);
  base::Error AddEventItems(const record::UUID& id, const std::vector<record::Item>& items);
  // Ends the event's message. The checksum is not used: the pump checks the
  // message's own checksum against the items it cut.
  base::Error CloseEvent(const record::UUID& id, record::Checksum checksum);

  // Does nothing: fragments go out by the pump's own rules.
  void Flush() {}
  // Abandons the envelope: every open message fails with ErrEmissionCanceled
  // and a running send is cancelled (also a close request waiting out a busy
  // broker); waits for the pump and keeps its result.
  void Cancel();
  // Ends the envelope and returns the send's result (see the file comment).
  // After Cancel or a first Close it returns the kept result at once.
  base::Error Close();

 private:
  size_t IDPositionLocked(const record::UUID& id) const;
  base::Error WriteLocked(size_t pos, const std::vector<record::Item>& items);
  void StartLocked();
  base::Result<api::EnvelopeAck_ReceptionStatus> SendCloseRequestLocked();

  const record::UUID id_;
  const SendEnvelopeFunc send_;
  const std::shared_ptr<envelope::Builder> builder_;
  // The pump's context. Cancel ends it before taking the lock, so that it
  // interrupts a send waiting out a busy broker while Close holds the lock.
  base::ContextPtr ctx_;
  base::CancelFunc ctx_cancel_;

  // The close request of an output that got no item has a context of its
  // own, which a Cancel under way ends (or which is not used at all when a
  // Cancel is waiting for the lock), while a Cancel that is over does not
  // stop a later Close from closing the output.
  std::mutex close_mu_;
  // Guarded by close_mu_.
  base::CancelFunc close_cancel_;  // set while a close request runs
  int cancels_pending_ = 0;        // Cancel calls that have not returned

  mutable std::mutex mu_;
  // Guarded by mu_.
  EventTypeIndex event_indexes_;
  std::vector<record::UUID> event_ids_;
  std::unordered_map<record::UUID, size_t> event_id_indexes_;
  // Per event, the message its items go to; null once the event is closed.
  std::vector<std::shared_ptr<envelope::StreamMessage>> writers_;
  bool no_items_ = true;
  bool ended_ = false;  // Close or Cancel was called
  api::EnvelopeAck_ReceptionStatus status_ = api::EnvelopeAck_ReceptionStatus::NOSTATUS;
  int64_t max_size_;
  base::Duration max_delay_{0};
  int64_t max_items_;
  FragmentBoundFunc bound_;
  base::Task pump_;
  base::Error pump_result_;            // written by the pump task, read after joining it
  std::optional<base::Error> result_;  // the result kept by Close or Cancel
};

// A handle over a new open envelope with a random ID, declaring one event per
// type in order; the item limit is DefaultMaxChunksByFragment as it is now,
// the keep-alive delay 0. Aborts when no random ID can be made.
std::unique_ptr<EnvelopeSender> NewEnvelopeSender(const std::vector<std::string>& event_types, int64_t max_size,
                                                  SendEnvelopeFunc send);

}  // namespace tovu
