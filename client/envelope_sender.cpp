/*
 * Collects a producer's items in stream messages of a local envelope while a background task sends
 * them. Each declared event gets a position in writers_, and writes look that position up by type
 * or by ID. The first write starts the pump with a snapshot of the settings; Close or Cancel then
 * joins it and keeps its outcome in result_. Cancel has to interrupt a Close that is holding mu_,
 * so it acts on the envelope and the contexts first and uses close_mu_ to reach a close request.
 */
#include "client/envelope_sender.h"

#include <utility>

#include "client/errors.h"
#include "client/misuse.h"
#include "client/send_envelope.h"
#include "envelope/errors.h"

namespace tovu {

// id_ is declared before builder_, so it reads the parameter before the move. The context derives
// from Background: no caller's context ends the send, only ctx_cancel_ does.
EnvelopeSender::EnvelopeSender(Private, std::shared_ptr<envelope::Builder> builder, int64_t max_size,
                               SendEnvelopeFunc send)
    : id_(builder->ID()),
      send_(std::move(send)),
      builder_(std::move(builder)),
      max_size_(max_size),
      max_items_(DefaultMaxChunksByFragment) {
  std::tie(ctx_, ctx_cancel_) = base::WithCancel(base::Context::Background());
}

EnvelopeSender::~EnvelopeSender() {
  std::lock_guard<std::mutex> lock(mu_);
  // Ending the envelope and the context has to come before the join, or the pump could go on
  // waiting for items that no producer will write.
  if (pump_.Joinable()) builder_->CloseWithError(ErrEmissionCanceled);
  ctx_cancel_();
  pump_.Join();
}

void EnvelopeSender::SetMaxDelay(base::Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  max_delay_ = d;
}

void EnvelopeSender::SetFragmentBound(FragmentBoundFunc bound) {
  std::lock_guard<std::mutex> lock(mu_);
  bound_ = std::move(bound);
}

void EnvelopeSender::FreezeEventList() { builder_->Close(); }

base::Result<record::UUID> EnvelopeSender::AddEvent(std::string type) {
  auto id = record::UUIDV4();
  if (!id) return base::Fail(id.error());
  if (base::Error err = AddEventWithID(*id, std::move(type))) return base::Fail(err);
  return *id;
}

base::Error EnvelopeSender::AddEventWithID(record::UUID id, std::string type) {
  std::lock_guard<std::mutex> lock(mu_);
  auto message = envelope::NewStreamMessage(id, type);
  if (base::Error err = builder_->Add(message)) return err;
  // Taken before the push, so the tables agree on one position: the third event gets 2. A refusal
  // by the builder returned earlier and left them untouched.
  size_t pos = writers_.size();
  event_indexes_.Add(type, pos);
  event_id_indexes_[id] = pos;
  event_ids_.push_back(id);
  writers_.push_back(std::move(message));
  return nullptr;
}

std::vector<record::UUID> EnvelopeSender::EventIDs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return event_ids_;
}

size_t EnvelopeSender::IDPositionLocked(const record::UUID& id) const {
  auto it = event_id_indexes_.find(id);
  if (it == event_id_indexes_.end()) AbortMisuse("Invalid event id");
  return it->second;
}

base::Error EnvelopeSender::AddItems(std::string_view type, const std::vector<record::Item>& items) {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<size_t> pos = event_indexes_.Find(type);
  if (!pos) AbortMisuse("Invalid eventType");
  return WriteLocked(*pos, items);
}

base::Error EnvelopeSender::AddEventItems(const record::UUID& id, const std::vector<record::Item>& items) {
  std::lock_guard<std::mutex> lock(mu_);
  return WriteLocked(IDPositionLocked(id), items);
}

base::Error EnvelopeSender::WriteLocked(size_t pos, const std::vector<record::Item>& items) {
  // Comes before the closed check and ignores whether items is empty, so any first write starts
  // the pump. After Cancel, ended_ prevents a late start.
  if (no_items_ && !ended_) StartLocked();
  const auto& message = writers_[pos];
  if (!message) return envelope::ErrClosedMessage;
  // The message queues the buffers themselves: no item byte is copied.
  return message->AddChunks(items);
}

void EnvelopeSender::StartLocked() {
  no_items_ = false;
  // The settings are copied, so later setter calls do not race with the task. It uses this only to
  // store pump_result_, which is why the handle must join it before it goes away.
  pump_ = base::Task([this, ctx = ctx_, builder = builder_, max_size = max_size_, max_delay = max_delay_,
                      max_items = max_items_, send = send_, bound = bound_] {
    pump_result_ = SendEnvelope(ctx, *builder, max_size, max_delay, max_items, send, bound);
  });
}

base::Error EnvelopeSender::CloseEvent(const record::UUID& id, record::Checksum) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& message = writers_[IDPositionLocked(id)];
  // Closing an event twice is no error. If the end mark fails, the slot is kept, and later writes
  // still get the message's own error.
  if (!message) return nullptr;
  if (base::Error err = message->AddEndMark()) return err;
  message = nullptr;
  return nullptr;
}

void EnvelopeSender::Cancel() {
  // First, outside the lock: the envelope's messages end with
  // ErrEmissionCanceled, then a send waiting on the broker is told to stop.
  builder_->CloseWithError(ErrEmissionCanceled);
  ctx_cancel_();
  {
    std::lock_guard<std::mutex> l(close_mu_);
    // Covers both moments at which Close may hold mu_: a request already running is cancelled
    // through close_cancel_, and one about to start sees the count and cancels its own context.
    // Both sides use close_mu_, so no request slips between.
    ++cancels_pending_;
    if (close_cancel_) close_cancel_();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    // Without a pump result_ stays empty, so a later Close still sends its close request.
    if (!no_items_ && !result_) {
      pump_.Join();
      result_ = pump_result_;
    }
  }
  std::lock_guard<std::mutex> l(close_mu_);
  --cancels_pending_;
}

base::Result<api::EnvelopeAck_ReceptionStatus> EnvelopeSender::SendCloseRequestLocked() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  {
    std::lock_guard<std::mutex> l(close_mu_);
    if (cancels_pending_ > 0) cancel();
    close_cancel_ = cancel;
  }
  auto status = send_(ctx, nullptr);
  {
    std::lock_guard<std::mutex> l(close_mu_);
    // Cleared so that a later Cancel does not call the function of a finished request.
    close_cancel_ = nullptr;
  }
  cancel();
  return status;
}

base::Error EnvelopeSender::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (result_) return *result_;
  ended_ = true;
  builder_->Close();
  // The pump follows each message to its end, so every open one needs its end mark before the join
  // below. Emptying the slots makes later writes return ErrClosedMessage.
  for (auto& message : writers_) {
    if (message) message->AddEndMark();
    message = nullptr;
  }
  if (no_items_) {
    auto status = SendCloseRequestLocked();
    if (!status) {
      status_ = api::EnvelopeAck_ReceptionStatus::ERROR;
      result_ = status.error();
    } else {
      status_ = *status;
      // Stores a null error rather than leaving the optional empty, so a second Close returns at
      // once and sends no further request.
      result_ = base::Error();
    }
    return *result_;
  }
  pump_.Join();
  result_ = pump_result_;
  ctx_cancel_();
  return *result_;
}

std::unique_ptr<EnvelopeSender> NewEnvelopeSender(const std::vector<std::string>& event_types, int64_t max_size,
                                                  SendEnvelopeFunc send) {
  auto builder = envelope::NewOpenedEnvelope();
  if (!builder) AbortMisuse(builder.error().Message().c_str());
  auto sender =
      std::make_unique<EnvelopeSender>(EnvelopeSender::Private{}, std::move(*builder), max_size, std::move(send));
  // Repeated types each get their own event: for {"a", "a"} there are two, and AddItems("a")
  // reaches only position 0.
  for (const std::string& type : event_types) {
    auto id = sender->AddEvent(type);
    if (!id) AbortMisuse(id.error().Message().c_str());
  }
  return sender;
}

}  // namespace tovu
