// LegacyEnvelopeSender: the fragment cutter behind every envelope send path.
//
// It holds the event list of one envelope, a queue of unsent items per event
// and every event's running item count and checksum, and cuts bus fragments
// (the record Envelope) out of them:
// - an item added to an event whose queue then holds more than max_items
//   items, or that brings all queues together over max_size bytes, makes the
//   cutter cut and send fragments until both are within the limits again;
// - with a keep-alive delay set, a fragment goes out whenever nothing was
//   sent for that long (Flush);
// - Close ends every event, sends what is left and a final fragment marked
//   last, and checks that the bus accepted the envelope.
//
// Fragment rules: every fragment carries the envelope's ID; the first one cut
// after the event list was frozen carries all event IDs in declaration
// order; each event gets an entry (ID, type, Index 1) in the first fragment
// cut after its declaration, later entries only when they carry items or end
// the event; the entry that ends an event carries its item count and its
// checksum (CRC-32C over the ID's 16 bytes, the type and every item); the
// items of one fragment hold at most max_size bytes in all and at most
// max_items per entry; events earlier in declaration order take from the byte
// budget first. Items are the queued byte buffers themselves, never copied.
//
// Fragments go to the SendEnvelopeFunc given at construction, one at a time,
// under the cutter's lock. The cutter never retries a send. Once the cutter
// is cancelled, or the bus refused the envelope, nothing more of the
// envelope is sent and items added later are dropped; after a refusal
// (IsEnvelopeRefusal) the adding operations and Close return the refusal.
//
// Adding items by type goes to the first event declared with that type;
// the other events of the type are reached by ID (AddEventItems).
//
// Misuse aborts: an undeclared type ("Invalid eventType") or ID ("Invalid
// event id").
//
// Thread safety: every operation may be called from any task; one lock
// guards the cutter, held for each operation, sends included. The keep-alive
// is a timer of the process-wide service that never takes that lock; its
// firing starts a task that takes the lock (waiting for a send under way)
// and sends when a keep-alive is due. Both are stopped and joined by
// SetMaxDelay(0), Cancel, Close and the destructor, never while the lock is
// held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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
#include "base/signal.h"
#include "client/event_type_index.h"
#include "client/item_queue.h"
#include "client/send_envelope_func.h"

namespace tovu {

class LegacyEnvelopeSender;

std::unique_ptr<LegacyEnvelopeSender> NewLegacyEnvelopeSenderWithIDs(
    record::UUID id, const std::vector<std::string>& event_types, const std::vector<record::UUID>& event_ids,
    int64_t max_size, SendEnvelopeFunc send, const base::ContextPtr& parent);

class LegacyEnvelopeSender {
  struct Private {};
  friend std::unique_ptr<LegacyEnvelopeSender> NewLegacyEnvelopeSenderWithIDs(
      record::UUID, const std::vector<std::string>&, const std::vector<record::UUID>&, int64_t, SendEnvelopeFunc,
      const base::ContextPtr&);

 public:
  // Use NewLegacyEnvelopeSenderWithIDs.
  LegacyEnvelopeSender(Private, record::UUID id, int64_t max_size, SendEnvelopeFunc send,
                       const base::ContextPtr& parent);
  // Ends the keep-alive and a send still waiting (see Cancel).
  ~LegacyEnvelopeSender();
  LegacyEnvelopeSender(const LegacyEnvelopeSender&) = delete;
  LegacyEnvelopeSender& operator=(const LegacyEnvelopeSender&) = delete;

  // The keep-alive delay: d > 0 arms (or re-arms) the keep-alive for d; 0
  // ends it.
  void SetMaxDelay(base::Duration d);
  // The item limit of one event entry; 0 or less: no limit per entry, and
  // any queued item makes the automatic cut run.
  void SetMaxItems(int64_t n);

  record::UUID GetID() const { return id_; }

  // No further event may be declared; the next fragment carries the IDs.
  void FreezeEventList();
  // Declares an event under a new random ID.
  base::Result<record::UUID> AddEvent(std::string type);
  // Declares an event; ErrEventListFrozen once the list is frozen.
  base::Error AddEventWithID(record::UUID id, std::string type);

  // Queue items, then cut and send while over a limit; the error of a cut or
  // of a send is returned (the fragment is lost).
  base::Error AddItems(std::string_view type, const std::vector<record::Item>& items);
  base::Error AddEventItems(const record::UUID& id, const std::vector<record::Item>& items);
  // As above, taking the item handles over instead of sharing them anew.
  base::Error AddEventItems(const record::UUID& id, std::vector<record::Item>&& items);

  // Marks the event closed; a non-zero checksum that differs from the
  // event's fails with envelope::ErrCheckum and leaves the event open.
  base::Error CloseEvent(const record::UUID& id, record::Checksum checksum);

  // Sends everything queued now, at least one fragment; does nothing once
  // the envelope was accepted, refused or cancelled. A failure leaves the
  // cutter in the ERROR state, which Close then reports.
  void Flush();
  // Abandons the envelope: a send waiting on the bus is told to stop, the
  // keep-alive ends, and nothing more is sent.
  void Cancel();
  // Ends every event, sends the rest and the final fragment; no error only
  // when the bus accepted the envelope.
  base::Error Close();

 private:
  struct Event {
    record::UUID id;
    std::string type;
    uint64_t index = 0;  // of the last entry cut
    uint64_t item_count = 0;
    record::Checksum checksum;
    ItemQueue queue;
    bool closed = false;
    bool finished = false;  // its ending entry was cut
  };
  struct KeepAlive;

  size_t TypePositionLocked(std::string_view type);
  size_t IDPositionLocked(const record::UUID& id) const;
  bool StoppedLocked() const;
  // Queues items (a const vector is shared, a movable one taken over), then
  // cuts while over a limit.
  template <class Items>
  base::Error AddItemsLocked(size_t pos, Items&& items);
  base::Error AutoFlushLocked();
  // The cut: one fragment; *all_empty tells whether every queue is empty
  // afterwards, *took whether any item went into it.
  base::Error NextFragmentLocked(api::Envelope* fragment, bool* all_empty, bool* took);
  base::Result<api::EnvelopeAck_ReceptionStatus> SendLocked(const api::Envelope& fragment);
  void FlushLocked();
  base::Result<api::Envelope> FlushRestLocked();
  // Stops the keep-alive and hands it over, to be destroyed (joined) once
  // the lock is released.
  std::unique_ptr<KeepAlive> TakeKeepAliveLocked();
  // The flush task, started by the keep-alive's firing: once it has the
  // lock, sends what waits when a keep-alive is due, then re-arms.
  void FlushFromKeepAlive(KeepAlive* keepalive);
  // True when the keep-alive is due now; otherwise re-arms it for when it is
  // due, or leaves it unarmed (ended) when nothing will be sent again.
  bool KeepAliveDueNowLocked(KeepAlive* keepalive);
  // When the keep-alive is due: min_delay_ after quiet_since_.
  base::TimePoint KeepAliveDueLocked() const;

  const record::UUID id_;
  const SendEnvelopeFunc send_;
  base::ContextPtr ctx_;  // handed to every send; ends at Cancel
  base::CancelFunc cancel_;
  base::Signal ctx_done_;  // ctx_->Done(), kept for a cheap test per item

  std::mutex mu_;
  // Guarded by mu_.
  int64_t queues_size_ = 0;
  std::vector<Event> events_;
  std::vector<record::UUID> event_ids_;
  api::EnvelopeAck_ReceptionStatus status_ = api::EnvelopeAck_ReceptionStatus::NOSTATUS;
  int64_t max_size_;
  int64_t max_items_ = 1000;
  base::Duration min_delay_{0};
  base::TimePoint quiet_since_;  // the last send started, or the keep-alive was armed
  bool event_list_complete_ = false;
  bool event_list_sent_ = false;
  bool abandoned_ = false;  // cancelled or refused: nothing more is sent
  base::Error refusal_;     // the bus's refusal, once it came
  EventTypeIndex event_indexes_;
  std::unordered_map<record::UUID, size_t> event_id_indexes_;
  std::unique_ptr<KeepAlive> keepalive_;
};

// A cutter for the envelope `id` (zero: a new random ID). For each type, in
// order, the event with the ID at the same place is declared (a zero or
// missing ID: a new random one); when at least one type is given the list is
// then frozen. Sends get a context that ends with `parent` or at Cancel.
// Aborts when no random ID can be made.
std::unique_ptr<LegacyEnvelopeSender> NewLegacyEnvelopeSenderWithIDs(
    record::UUID id, const std::vector<std::string>& event_types, const std::vector<record::UUID>& event_ids,
    int64_t max_size, SendEnvelopeFunc send, const base::ContextPtr& parent = base::Context::Background());

}  // namespace tovu
