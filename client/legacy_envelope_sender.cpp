#include "client/legacy_envelope_sender.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/format.h"
#include "client/errors.h"
#include "client/misuse.h"
#include "envelope/errors.h"
#include "nrpc/timed_work.h"
#include "record/wire.h"

namespace tovu {

using api::EnvelopeAck_ReceptionStatus;

// The keep-alive, a TimedWork (nrpc/timed_work.h): its timer only makes the
// flush task due, so its firing never waits for the cutter's lock (which a
// slow send holds). The flush task takes the lock, waiting for a send under
// way, sends when a keep-alive is due and arms the timer for the next. An
// output that ends before its keep-alive is due (nearly all of them) never
// starts a thread for it. Destroying it stops the timer and joins the task.
struct LegacyEnvelopeSender::KeepAlive {
  explicit KeepAlive(LegacyEnvelopeSender* owner)
      : work([] { return true; }, [owner, this] { owner->FlushFromKeepAlive(this); }, "envelope keep-alive") {}

  nrpc::TimedWork work;
};

namespace {

record::UUID MustNewUUID() {
  auto id = record::UUIDV4();
  if (!id) AbortMisuse(id.error().Message().c_str());
  return *id;
}

bool FinalStatus(EnvelopeAck_ReceptionStatus s) {
  return s == EnvelopeAck_ReceptionStatus::ACCEPTED || s == EnvelopeAck_ReceptionStatus::ERROR;
}

// Encoded sizes, as the records Envelope and Event are written
// (record/wire.h): an identifier takes its key, its length and 16 bytes;
// a number its key and its varint, nothing when it is 0.
constexpr int64_t kIDWire = 18;
// The envelope's identifier and the last mark, counted on every fragment:
// a cut does not know whether its fragment goes out as the last.
constexpr int64_t kFragmentFixedWire = kIDWire + 2;

int64_t VarintWire(uint64_t v) { return static_cast<int64_t>(record::wire::VarintSize(v)); }
int64_t NumberWire(uint64_t v) { return v == 0 ? 0 : 1 + VarintWire(v); }

}  // namespace

LegacyEnvelopeSender::LegacyEnvelopeSender(Private, record::UUID id, int64_t max_size, SendEnvelopeFunc send,
                                           const base::ContextPtr& parent)
    : id_(id), send_(std::move(send)), max_size_(max_size) {
  std::tie(ctx_, cancel_) = base::WithCancel(parent);
  ctx_done_ = ctx_->Done();
}

LegacyEnvelopeSender::~LegacyEnvelopeSender() {
  cancel_();
  std::unique_ptr<KeepAlive> stopped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped = TakeKeepAliveLocked();
  }
  // `stopped` is joined here, after the lock was released.
}

std::unique_ptr<LegacyEnvelopeSender::KeepAlive> LegacyEnvelopeSender::TakeKeepAliveLocked() {
  if (keepalive_) keepalive_->work.Disarm();
  return std::move(keepalive_);
}

void LegacyEnvelopeSender::SetMaxDelay(base::Duration d) {
  std::unique_ptr<KeepAlive> stopped;
  std::lock_guard<std::mutex> lock(mu_);
  if (d <= base::Duration::zero()) {
    min_delay_ = base::Duration::zero();
    stopped = TakeKeepAliveLocked();
    return;
  }
  min_delay_ = d;
  quiet_since_ = base::Clock::now();
  if (!keepalive_) keepalive_ = std::make_unique<KeepAlive>(this);
  keepalive_->work.ArmAt(KeepAliveDueLocked());
}

void LegacyEnvelopeSender::FlushFromKeepAlive(KeepAlive* keepalive) {
  std::lock_guard<std::mutex> lock(mu_);
  if (keepalive_.get() != keepalive) return;  // stopped meanwhile
  if (!KeepAliveDueNowLocked(keepalive)) return;
  FlushLocked();
  if (FinalStatus(status_) || StoppedLocked()) return;  // not armed again: the keep-alive ends
  keepalive->work.ArmAt(KeepAliveDueLocked());
}

bool LegacyEnvelopeSender::KeepAliveDueNowLocked(KeepAlive* keepalive) {
  // Nothing will ever be sent again: not armed again, the keep-alive ends.
  if (FinalStatus(status_) || StoppedLocked()) return false;
  // Sends do not re-arm the timer (that would wake its thread for every
  // fragment): a firing that finds a send since it was armed only moves on.
  if (base::TimePoint due = KeepAliveDueLocked(); due > base::Clock::now()) {
    keepalive->work.ArmAt(due);
    return false;
  }
  return true;
}

base::TimePoint LegacyEnvelopeSender::KeepAliveDueLocked() const {
  if (min_delay_ >= base::TimePoint::max() - quiet_since_) return base::TimePoint::max();
  return quiet_since_ + min_delay_;
}

void LegacyEnvelopeSender::SetMaxItems(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  max_items_ = n;
  for (Event& e : events_) NoteQueueLocked(e);
}

void LegacyEnvelopeSender::NoteQueueLocked(Event& e) {
  const size_t limit = max_items_ > 0 ? static_cast<size_t>(max_items_) : 0;
  const bool over = e.queue.Len() > limit;
  if (over == e.over_items) return;
  e.over_items = over;
  if (over) {
    ++over_items_events_;
  } else {
    --over_items_events_;
  }
}

void LegacyEnvelopeSender::SetFragmentBound(FragmentBoundFunc bound) {
  std::lock_guard<std::mutex> lock(mu_);
  bound_ = std::move(bound);
  if (bound_) max_encoded_ = std::max<int64_t>(bound_(), 0);
}

[[gnu::always_inline]] inline int64_t LegacyEnvelopeSender::EntryWire(const Event& e, uint64_t index, bool ending,
                                                                      int64_t items_wire) {
  int64_t body = e.head_wire + NumberWire(index) + items_wire;
  if (ending) body += NumberWire(e.item_count) + NumberWire(e.checksum.Value());
  return 1 + VarintWire(static_cast<uint64_t>(body)) + body;
}

[[gnu::always_inline]] inline int64_t LegacyEnvelopeSender::DueWire(const Event& e) {
  if (e.finished || !(e.closed || !e.queue.Empty() || e.index == 0)) return 0;
  const int64_t body = e.next_head + e.queued_wire;
  return 1 + VarintWire(static_cast<uint64_t>(body)) + body;
}

[[gnu::always_inline]] inline void LegacyEnvelopeSender::RecountItemsLocked(Event& e) {
  const int64_t due = DueWire(e);
  pending_wire_ += due - e.pending;
  e.pending = due;
}

void LegacyEnvelopeSender::RecountLocked(Event& e) {
  e.next_head = e.head_wire + NumberWire(e.index + 1);
  // The ending fields are counted for a closed event whether or not its
  // next entry ends it: the items it takes decide that.
  if (e.closed) e.next_head += NumberWire(e.item_count) + NumberWire(e.checksum.Value());
  RecountItemsLocked(e);
}

[[gnu::always_inline]] inline int64_t LegacyEnvelopeSender::FragmentWireLocked() const {
  int64_t n = kFragmentFixedWire + pending_wire_;
  if (event_list_complete_ && !event_list_sent_) n += kIDWire * static_cast<int64_t>(event_ids_.size());
  return n;
}

int64_t LegacyEnvelopeSender::ItemRoom(const Event& e, int64_t wire_budget) {
  const int64_t head = e.next_head;
  if (1 + VarintWire(static_cast<uint64_t>(head)) + head > wire_budget) return -1;
  // The entry's length takes at most the varint of what is left.
  return std::max<int64_t>(wire_budget - 1 - VarintWire(static_cast<uint64_t>(wire_budget)) - head, 0);
}

void LegacyEnvelopeSender::FreezeEventList() {
  std::lock_guard<std::mutex> lock(mu_);
  event_list_complete_ = true;
}

base::Result<record::UUID> LegacyEnvelopeSender::AddEvent(std::string type) {
  auto id = record::UUIDV4();
  if (!id) return base::Fail(id.error());
  if (base::Error err = AddEventWithID(*id, std::move(type))) return base::Fail(err);
  return *id;
}

base::Error LegacyEnvelopeSender::AddEventWithID(record::UUID id, std::string type) {
  std::lock_guard<std::mutex> lock(mu_);
  if (event_list_complete_) return ErrEventListFrozen;
  size_t pos = events_.size();
  event_indexes_.Add(type, pos);
  event_id_indexes_[id] = pos;  // a repeated ID: the later event takes it over
  event_ids_.push_back(id);
  Event e;
  e.id = id;
  e.checksum = record::Checksum(0).Update(base::ByteView(id.bytes.data(), id.bytes.size())).Update(type);
  e.head_wire = kIDWire;
  if (!type.empty()) e.head_wire += 1 + static_cast<int64_t>(record::wire::LengthDelimitedSize(type.size()));
  e.type = std::move(type);
  events_.push_back(std::move(e));
  RecountLocked(events_.back());
  return nullptr;
}

size_t LegacyEnvelopeSender::TypePositionLocked(std::string_view type) {
  std::optional<size_t> pos = event_indexes_.Find(type);
  if (!pos) AbortMisuse("Invalid eventType");
  return *pos;
}

size_t LegacyEnvelopeSender::IDPositionLocked(const record::UUID& id) const {
  auto it = event_id_indexes_.find(id);
  if (it == event_id_indexes_.end()) AbortMisuse("Invalid event id");
  return it->second;
}

bool LegacyEnvelopeSender::StoppedLocked() const { return abandoned_ || ctx_done_.IsClosed(); }

template <class Items>
base::Error LegacyEnvelopeSender::AddItemsLocked(size_t pos, Items&& items) {
  // An abandoned envelope is never sent: keeping its items would only hold
  // their memory until the producer ends. A refused one says why.
  if (StoppedLocked()) return refusal_;
  Event& e = events_[pos];
  e.item_count += items.size();
  for (const record::Item& item : items) {
    e.checksum = e.checksum.Update(item.view());
    queues_size_ += static_cast<int64_t>(item.size());
    e.queued_wire += ItemQueue::WireSize(item.size());
  }
  queued_items_ += items.size();
  e.queue.Add(std::forward<Items>(items));
  NoteQueueLocked(e);
  // A closed event's ending fields grew with its count and checksum.
  if (e.closed) {
    RecountLocked(e);
  } else {
    RecountItemsLocked(e);
  }
  return AutoFlushLocked();
}

base::Error LegacyEnvelopeSender::AddItems(std::string_view type, const std::vector<record::Item>& items) {
  std::lock_guard<std::mutex> lock(mu_);
  return AddItemsLocked(TypePositionLocked(type), items);
}

base::Error LegacyEnvelopeSender::AddEventItems(const record::UUID& id, const std::vector<record::Item>& items) {
  std::lock_guard<std::mutex> lock(mu_);
  return AddItemsLocked(IDPositionLocked(id), items);
}

base::Error LegacyEnvelopeSender::AddEventItems(const record::UUID& id, std::vector<record::Item>&& items) {
  std::lock_guard<std::mutex> lock(mu_);
  return AddItemsLocked(IDPositionLocked(id), std::move(items));
}

base::Error LegacyEnvelopeSender::AutoFlushLocked() {
  for (;;) {
    if (StoppedLocked()) return nullptr;
    const bool over_items = over_items_events_ > 0;
    const bool over_bytes = queues_size_ > max_size_;
    const bool over_wire = queued_items_ > 0 && max_encoded_ > 0 && FragmentWireLocked() > max_encoded_;
    if (!over_items && !over_bytes && !over_wire) return nullptr;
    api::Envelope fragment;
    bool all_empty = false;
    bool progress = false;
    if (base::Error err = NextFragmentLocked(&fragment, &all_empty, &progress)) return err;
    // Only items that can never be sent (queued after their event ended)
    // are left: cutting again would never get below the limits.
    if (!progress) return nullptr;
    auto status = SendLocked(fragment);
    if (!status) return status.error();
    status_ = *status;
  }
}

base::Error LegacyEnvelopeSender::NextFragmentLocked(api::Envelope* fragment, bool* all_empty, bool* progress) {
  if (bound_) {
    if (const int64_t bound = bound_(); bound > 0) max_encoded_ = bound;
  }
  const bool bounded = max_encoded_ > 0;
  const bool with_list = event_list_complete_ && !event_list_sent_;
  // What a fragment has for entries, past its identifier, last mark and
  // event list.
  int64_t wire_budget = bounded ? max_encoded_ - kFragmentFixedWire : INT64_MAX;
  // Decide before changing anything whether the cut can go on, so that a
  // failed cut leaves indexes and flags as they were.
  if (with_list && bounded) {
    const int64_t list_wire = kIDWire * static_cast<int64_t>(event_ids_.size());
    if (list_wire > wire_budget) {
      return base::Errorf("nextFragment cannot cut a fragment of at most %d bytes: the event list of %d events "
                          "alone takes %d",
                          max_encoded_, event_ids_.size(), kFragmentFixedWire + list_wire);
    }
  }
  if (queues_size_ > 0) {
    // An item that can go out at all: within the item bytes of a fragment,
    // and, alone in a fragment without the event list, within the bound.
    const Event* too_big = nullptr;
    bool can_take = false;
    for (const Event& e : events_) {
      if (e.finished || e.queue.Empty()) continue;
      const size_t len = e.queue.Front().size();
      if (static_cast<int64_t>(len) > max_size_) continue;
      if (!bounded || ItemRoom(e, wire_budget) >= ItemQueue::WireSize(len)) {
        can_take = true;
        break;
      }
      if (too_big == nullptr) too_big = &e;
    }
    if (!can_take && too_big != nullptr) {
      return base::Errorf("nextFragment cannot cut an item of %d bytes into a fragment of at most %d bytes",
                          too_big->queue.Front().size(), max_encoded_);
    }
    if (!can_take) {
      return base::Errorf("nextFragment produced an empty envelope but queuesize (%d) is not zero", queues_size_);
    }
  }
  *progress = false;
  fragment->ID = id_;
  if (with_list) {
    fragment->EventIDs = event_ids_;
    event_list_sent_ = true;
    *progress = true;
    if (bounded) wire_budget -= kIDWire * static_cast<int64_t>(event_ids_.size());
  }
  int64_t budget = max_size_;
  for (Event& e : events_) {
    if (e.finished || e.pending == 0) continue;  // no entry due
    int64_t room = INT64_MAX;
    if (bounded) {
      room = ItemRoom(e, wire_budget);
      if (room < 0) continue;  // the entry goes into a later fragment
    }
    std::vector<record::Item> taken;
    int64_t items_wire = 0;
    if (!e.queue.Empty()) {
      auto [items, size] = e.queue.RemoveNS(max_items_, budget, room, &items_wire);
      queues_size_ -= size;
      budget -= size;
      e.queued_wire -= items_wire;
      queued_items_ -= items.size();
      taken = std::move(items);
      NoteQueueLocked(e);
    }
    if (!e.closed && taken.empty() && e.index != 0) continue;
    api::Event entry;
    entry.ID = e.id;
    entry.Type = e.type;
    entry.Index = ++e.index;
    const bool ending = e.closed && e.queue.Empty();
    if (ending) {
      entry.ItemCount = e.item_count;
      entry.Checksum = e.checksum;
      e.finished = true;
    }
    if (bounded) wire_budget -= EntryWire(e, entry.Index, ending, items_wire);
    *progress = *progress || !taken.empty() || entry.Index == 1 || ending;
    entry.Items = std::move(taken);
    fragment->Events.push_back(std::move(entry));
    RecountLocked(e);
  }
  fragment->Last = false;
  // Counted in entries due, not bytes: empty items weigh nothing but still
  // wait.
  *all_empty = pending_wire_ == 0;
  if (!*progress && !*all_empty) {
    // Only entries that carry nothing new fit (the ones of closed events
    // whose items cannot go yet), crowding out what is left: no cut ever
    // will do better. The entries cut moved their indexes, so nothing more
    // of the envelope may go out.
    abandoned_ = true;
    status_ = EnvelopeAck_ReceptionStatus::ERROR;
    if (!refusal_) {
      refusal_ = base::Errorf(
          "nextFragment cannot fit what is left of the envelope into a fragment of at most %d bytes", max_encoded_);
    }
    return refusal_;
  }
  return nullptr;
}

base::Result<EnvelopeAck_ReceptionStatus> LegacyEnvelopeSender::SendLocked(const api::Envelope& fragment) {
  if (StoppedLocked()) return base::Fail(ctx_->Err() ? ctx_->Err() : base::ErrCanceled);
  quiet_since_ = base::Clock::now();
  auto status = send_(ctx_, &fragment);
  bool refused = status ? *status == EnvelopeAck_ReceptionStatus::ERROR : IsEnvelopeRefusal(status.error());
  if (refused) {
    abandoned_ = true;
    status_ = EnvelopeAck_ReceptionStatus::ERROR;
    if (!status && !refusal_) refusal_ = status.error();
  }
  return status;
}

void LegacyEnvelopeSender::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  FlushLocked();
}

void LegacyEnvelopeSender::FlushLocked() {
  if (FinalStatus(status_) || StoppedLocked()) return;
  for (;;) {
    api::Envelope fragment;
    bool all_empty = false;
    bool progress = false;
    if (NextFragmentLocked(&fragment, &all_empty, &progress)) {
      status_ = EnvelopeAck_ReceptionStatus::ERROR;
      return;
    }
    auto status = SendLocked(fragment);
    if (!status) {
      status_ = EnvelopeAck_ReceptionStatus::ERROR;
      return;
    }
    status_ = *status;
    if (all_empty) return;
  }
}

base::Result<api::Envelope> LegacyEnvelopeSender::FlushRestLocked() {
  if (refusal_) return base::Fail(refusal_);
  if (FinalStatus(status_) || abandoned_) return base::Fail(base::Errorf("invalid state, cannot flush"));
  for (;;) {
    api::Envelope fragment;
    bool all_empty = false;
    bool progress = false;
    if (base::Error err = NextFragmentLocked(&fragment, &all_empty, &progress)) return base::Fail(err);
    if (all_empty) return fragment;
    auto status = SendLocked(fragment);
    if (!status) return base::Fail(status.error());
    status_ = *status;
    if (status_ != EnvelopeAck_ReceptionStatus::RECEIVING) {
      return base::Fail(base::Errorf("invalid state, cannot continue to flush"));
    }
  }
}

void LegacyEnvelopeSender::Cancel() {
  // First, outside the lock: a send waiting out a busy broker holds the lock
  // and stops waiting when its context ends.
  cancel_();
  std::unique_ptr<KeepAlive> stopped;
  std::lock_guard<std::mutex> lock(mu_);
  stopped = TakeKeepAliveLocked();
  status_ = EnvelopeAck_ReceptionStatus::ERROR;
  abandoned_ = true;
}

base::Error LegacyEnvelopeSender::Close() {
  std::unique_ptr<KeepAlive> stopped;
  std::lock_guard<std::mutex> lock(mu_);
  stopped = TakeKeepAliveLocked();
  event_list_complete_ = true;
  for (Event& e : events_) {
    e.closed = true;
    RecountLocked(e);
  }
  auto last = FlushRestLocked();
  if (!last) return last.error();
  last->Last = true;
  auto status = SendLocked(*last);
  if (!status) return status.error();
  status_ = *status;
  if (status_ != EnvelopeAck_ReceptionStatus::ACCEPTED) {
    return base::Errorf("legacy sender expects final status to be 'ACCEPTED', got '%s'", status_);
  }
  return nullptr;
}

base::Error LegacyEnvelopeSender::CloseEvent(const record::UUID& id, record::Checksum checksum) {
  std::lock_guard<std::mutex> lock(mu_);
  Event& e = events_[IDPositionLocked(id)];
  if (checksum != record::Checksum(0) && checksum != e.checksum) return envelope::ErrCheckum;
  e.closed = true;
  RecountLocked(e);
  return nullptr;
}

std::unique_ptr<LegacyEnvelopeSender> NewLegacyEnvelopeSenderWithIDs(record::UUID id,
                                                                     const std::vector<std::string>& event_types,
                                                                     const std::vector<record::UUID>& event_ids,
                                                                     int64_t max_size, SendEnvelopeFunc send,
                                                                     const base::ContextPtr& parent) {
  if (id.IsZero()) id = MustNewUUID();
  auto sender = std::make_unique<LegacyEnvelopeSender>(LegacyEnvelopeSender::Private{}, id, max_size,
                                                       std::move(send), parent);
  for (size_t i = 0; i < event_types.size(); ++i) {
    record::UUID event_id = i < event_ids.size() ? event_ids[i] : record::UUID();
    if (event_id.IsZero()) event_id = MustNewUUID();
    sender->AddEventWithID(event_id, event_types[i]);
  }
  if (!event_types.empty()) sender->FreezeEventList();
  return sender;
}

}  // namespace tovu
