// EnvelopeReceiver: the reading front end of an envelope that arrives as bus
// fragments.
//
// It wraps a reassembly (envelope::BuilderFromFragment) and adds a reception
// status with the last error, the event types by name, item-by-item reading
// per event with item counting, an item channel per event type, and the
// assembly of the whole envelope into one record once everything arrived.
//
// The receiver is fed either through AddFragment, or by another task that
// feeds the reassembly directly; in both cases it picks up the messages the
// envelope produced at the start of every reading operation (and before it
// assembles the envelope in Complete), so no event is missing from what it
// returns. WaitEventTypes sleeps on the envelope itself, so it wakes as soon
// as the message list changes, whoever feeds it.
//
// Asking for an event or an event type that the envelope does not have is an
// error ("No reader for event: %s", "No such event type in the envelope: %s",
// or ErrEventTypesNotKnown before the types are known), never an abort: the
// envelope's content comes from the bus.
//
// Status: NOSTATUS while being made, RECEIVING, ACCEPTED once the reassembly is
// complete, ERROR after a failure (which a later pick-up does not undo).
//
// Thread safety: every operation may be called from any task; one lock
// guards the receiver (taken before the envelope's and its messages' locks).
// The tasks started by GetItemChan end when their message ends or fails, when
// the consumer closes the channel, or when the receiver is destroyed (which
// then cancels an unfinished reassembly so that they stop waiting for items).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "record/item.h"
#include "api/tovu.rec.h"
#include "record/uuid.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/task.h"
#include "envelope/builder.h"
#include "envelope/builder_from_fragment.h"
#include "envelope/message.h"

namespace tovu {

class EnvelopeReceiver {
  struct Private {};

 public:
  EnvelopeReceiver(Private, std::string input, std::shared_ptr<envelope::BuilderFromFragment> builder);
  ~EnvelopeReceiver();
  EnvelopeReceiver(const EnvelopeReceiver&) = delete;
  EnvelopeReceiver& operator=(const EnvelopeReceiver&) = delete;

  // A receiver over a new reassembly for the envelope id.
  static std::shared_ptr<EnvelopeReceiver> NewSimple(record::UUID id);
  // A receiver over an existing reassembly; picks up the messages already
  // there. On failure the reassembly is cancelled with the error.
  static base::Result<std::shared_ptr<EnvelopeReceiver>> FromBuilder(
      std::string input, std::shared_ptr<envelope::BuilderFromFragment> builder);

  const record::UUID ID;       // the envelope's
  const std::string Input;  // the input name given when made

  // Hands a copy of the fragment to the reassembly; a refusal fails the
  // receiver and is returned.
  base::Error AddFragment(api::Envelope fragment);
  // After the last fragment: ErrWrongStatus on a failed receiver; a receiver
  // still receiving fails with ErrIncompleteEnvelope.
  base::Error Finalize();
  api::EnvelopeAck_ReceptionStatus Status();
  base::Error LastError();
  // Fails the receiver with err and cancels the reassembly with it.
  void SetError(base::Error err);
  // Cancels the reassembly with "EnvelopeReceiver Cancel"; the status and
  // the last error stay.
  void Cancel();

  // The type of each event, in envelope order; empty while not known.
  std::vector<std::string> EventTypes();
  // Waits up to timeout for the event types (empty if still unknown).
  std::vector<std::string> WaitEventTypes(base::Duration timeout);
  // PartialEvents once the event types are known; empty before.
  std::vector<api::Event> Events();
  // One entry per known event: ID, Type, ItemCount once its end was read
  // through NextEventItems, Checksum; no items.
  std::vector<api::Event> PartialEvents();

  // Up to n items of the last event of that type that are there now,
  // without waiting.
  base::Result<std::vector<record::Item>> NextItems(std::string_view type, int64_t n);
  // Up to n items of the event that are there now, without waiting. A read
  // error gives no items (Status, LastError and Complete tell of it).
  base::Result<std::vector<record::Item>> NextEventItems(const record::UUID& id, int64_t n);
  // A hand-off channel that delivers every remaining item of the last event
  // of that type, in order, and is closed at the end of the event. The
  // consumer drains it, or closes it to stop early.
  base::Result<base::Chan<record::Item>> GetItemChan(std::string_view type);

  // True when the reassembly ended (completed or cancelled) in time.
  bool WaitCompletion(base::Duration timeout);
  // Closed when the reassembly completes or is cancelled.
  base::Signal Done() const;
  // Waits for the end of the reassembly and returns the whole envelope (Last
  // set, each event with Index 1 and its remaining items); ErrTimeout when it
  // did not end in time.
  base::Result<api::Envelope> Complete(base::Duration timeout);

 private:
  base::Error ReadMessagesLocked();
  void SetErrorLocked(base::Error err);
  std::vector<api::Event> PartialEventsLocked();
  base::Result<record::UUID> EventOfTypeLocked(std::string_view type);

  const std::shared_ptr<envelope::BuilderFromFragment> builder_;
  const std::shared_ptr<envelope::Builder> envelope_;

  std::mutex mu_;
  // Guarded by mu_.
  std::vector<envelope::MessagePtr> messages_;
  bool types_known_ = false;
  std::vector<std::string> event_types_;
  std::map<std::string, record::UUID, std::less<>> events_by_type_;
  std::unordered_map<record::UUID, envelope::ChunkReaderPtr> readers_;
  std::unordered_map<record::UUID, uint64_t> item_counters_;
  std::unordered_map<record::UUID, uint64_t> item_count_;
  api::EnvelopeAck_ReceptionStatus status_ = api::EnvelopeAck_ReceptionStatus::NOSTATUS;
  base::Error last_error_;

  // The item channel tasks.
  base::Signal quit_;
  std::atomic<int> live_item_tasks_{0};
  base::TaskGroup item_tasks_;
};

// The function forms.
std::shared_ptr<EnvelopeReceiver> NewEnvelopeReceiverSimple(record::UUID id);
base::Result<std::shared_ptr<EnvelopeReceiver>> NewEnvelopeReceiverFromBuilder(
    std::string input, std::shared_ptr<envelope::BuilderFromFragment> builder);

}  // namespace tovu
