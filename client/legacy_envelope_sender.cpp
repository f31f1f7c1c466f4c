#include "client/legacy_envelope_sender.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "client/errors.h"
#include "client/misuse.h"
#include "envelope/errors.h"
#include "nrpc/timed_work.h"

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
  e.type = std::move(type);
  events_.push_back(std::move(e));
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
  }
  e.queue.Add(std::forward<Items>(items));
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
    size_t longest = 0;
    for (const Event& e : events_) longest = std::max(longest, e.queue.Len());
    if (longest == 0) return nullptr;
    bool over_items = max_items_ <= 0 || static_cast<int64_t>(longest) > max_items_;
    if (!over_items && queues_size_ <= max_size_) return nullptr;
    api::Envelope fragment;
    bool all_empty = false;
    bool took = false;
    if (base::Error err = NextFragmentLocked(&fragment, &all_empty, &took)) return err;
    // Only items that can never be sent (queued after their event ended)
    // are left: cutting again would never get below the limits.
    if (!took) return nullptr;
    auto status = SendLocked(fragment);
    if (!status) return status.error();
    status_ = *status;
  }
}

base::Error LegacyEnvelopeSender::NextFragmentLocked(api::Envelope* fragment, bool* all_empty, bool* took) {
  // Decide before changing anything whether the cut can take an item, so
  // that a failed cut leaves indexes and flags as they were.
  if (queues_size_ > 0) {
    bool can_take = std::any_of(events_.begin(), events_.end(), [this](const Event& e) {
      return !e.finished && !e.queue.Empty() && static_cast<int64_t>(e.queue.Front().size()) <= max_size_;
    });
    if (!can_take) {
      return base::Errorf("nextFragment produced an empty envelope but queuesize (%d) is not zero", queues_size_);
    }
  }
  *took = false;
  fragment->ID = id_;
  if (event_list_complete_ && !event_list_sent_) {
    fragment->EventIDs = event_ids_;
    event_list_sent_ = true;
  }
  int64_t budget = max_size_;
  for (Event& e : events_) {
    if (e.finished) continue;
    std::vector<record::Item> taken;
    if (!e.queue.Empty()) {
      auto [items, size] = e.queue.RemoveNS(max_items_, budget);
      queues_size_ -= size;
      budget -= size;
      taken = std::move(items);
    }
    if (!e.closed && taken.empty() && e.index != 0) continue;
    *took = *took || !taken.empty();
    api::Event entry;
    entry.ID = e.id;
    entry.Type = e.type;
    entry.Index = ++e.index;
    entry.Items = std::move(taken);
    if (e.closed && e.queue.Empty()) {
      entry.ItemCount = e.item_count;
      entry.Checksum = e.checksum;
      e.finished = true;
    }
    fragment->Events.push_back(std::move(entry));
  }
  fragment->Last = false;
  // Counted in items, not bytes: empty items weigh nothing but still wait.
  *all_empty = true;
  for (const Event& e : events_) {
    if (!e.finished && !e.queue.Empty()) *all_empty = false;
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
    bool took = false;
    if (NextFragmentLocked(&fragment, &all_empty, &took)) {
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
    bool took = false;
    if (base::Error err = NextFragmentLocked(&fragment, &all_empty, &took)) return base::Fail(err);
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
  for (Event& e : events_) e.closed = true;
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
