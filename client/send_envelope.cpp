#include "client/send_envelope.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/task.h"
#include "client/legacy_envelope_sender.h"
#include "envelope/errors.h"
#include "envelope/iterate.h"

namespace tovu {

namespace {

// The first error of the send. Posting it from the walk or a message task
// cancels the cutter, so that nothing more is sent; posting the context's
// end only keeps it (the cutter's sends end with the context by themselves).
class FirstError {
 public:
  explicit FirstError(LegacyEnvelopeSender& cutter) : cutter_(cutter) {}

  void Post(const base::Error& err) {
    if (Keep(err)) cutter_.Cancel();
  }
  // Keeps err when no error came before it; true when it was kept.
  bool Keep(const base::Error& err) {
    std::lock_guard<std::mutex> lock(mu_);
    if (err_) return false;
    err_ = err;
    return true;
  }
  base::Error Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  LegacyEnvelopeSender& cutter_;
  std::mutex mu_;
  base::Error err_;  // guarded by mu_
};

// What the context's end does, on the thread that ends it: keeps the
// context's error and closes the envelope with it, which ends the walk and
// every message task. Shared with the registration, so that an ending that
// runs while the pump returns finds the envelope gone, not freed.
struct EndWatch {
  std::mutex mu;
  envelope::Envelope* env;  // guarded by mu; null once the pump is over
  FirstError* first;        // guarded by mu
};

// Hands the message's items to the cutter as they arrive, then closes its
// event; every error is posted to `first`.
void PumpMessage(const envelope::MessagePtr& m, const record::UUID& id, LegacyEnvelopeSender& cutter,
                 FirstError& first) {
  // Whatever the producer queued since the last call goes to the cutter at
  // once, its handles moved: one lock and one limit check per batch, not
  // per item.
  base::Error err = envelope::ForEachChunkBatch(
      *m, [&](std::vector<base::Bytes>&& items) { return cutter.AddEventItems(id, std::move(items)); });
  if (err) first.Post(err);
  if (base::Error close_err = cutter.CloseEvent(id, m->Checksum())) first.Post(close_err);
}

// Follows the message list, declaring each event on the cutter; every error
// is posted to `first`. A message gets a task of its own only when another
// message follows it or the list is still open; the last message of a list
// that has ended is pumped on this thread, after the list was frozen, which
// spares a thread start and a hand-off for the common single-event output.
// Returns once every message has been pumped.
void Walk(envelope::Envelope& env, LegacyEnvelopeSender& cutter, FirstError& first) {
  base::TaskGroup messages;
  auto start = [&](envelope::MessagePtr m, record::UUID id) {
    base::Error err = messages.Start([m = std::move(m), id, &cutter, &first] { PumpMessage(m, id, cutter, first); });
    if (err) {
      // Unpumped, the message's items never reach the cutter: the envelope
      // fails, which ends the producer and the other message tasks.
      env.CloseWithError(err);
      first.Post(err);
    }
  };
  envelope::MessagePtr pending;  // declared, not pumped yet
  record::UUID pending_id;
  base::Error err;
  for (;;) {
    // With a message pending, only look whether the list goes on: its items
    // must not wait for the next declaration.
    auto next = env.NextMessage(pending == nullptr);
    if (!next) {
      if (next.error() != envelope::ErrEOF) err = next.error();
      break;
    }
    if (*next == nullptr) {
      start(std::move(pending), pending_id);
      pending = nullptr;
      continue;
    }
    if (pending) start(std::move(pending), pending_id);
    pending = std::move(*next);
    pending_id = pending->ID();
    if (base::Error add_err = cutter.AddEventWithID(pending_id, pending->MsgType())) {
      // Not declared: its items have nowhere to go. The envelope's failure
      // ends the producer and every message task.
      pending = nullptr;
      env.CloseWithError(add_err);
      err = add_err;
      break;
    }
  }
  if (err) first.Post(err);
  cutter.FreezeEventList();
  if (pending) PumpMessage(pending, pending_id, cutter, first);
  messages.JoinAll();
}

}  // namespace

base::Error SendEnvelope(const base::ContextPtr& ctx, envelope::Envelope& env, int64_t max_size,
                         base::Duration max_delay, int64_t max_items, SendEnvelopeFunc send) {
  auto cutter = NewLegacyEnvelopeSenderWithIDs(env.ID(), {}, {}, max_size, std::move(send), ctx);
  cutter->SetMaxDelay(max_delay);
  cutter->SetMaxItems(max_items);
  FirstError first(*cutter);

  // The walk runs on this thread; the context's end reaches it through the
  // envelope.
  auto watch = std::make_shared<EndWatch>();
  watch->env = &env;
  watch->first = &first;
  std::function<bool()> unwatch = base::AfterFunc(ctx, [watch, ctx] {
    std::lock_guard<std::mutex> lock(watch->mu);
    if (watch->env == nullptr) return;
    watch->first->Keep(ctx->Err());
    watch->env->CloseWithError(ctx->Err());
  });

  Walk(env, *cutter, first);

  unwatch();
  {
    std::lock_guard<std::mutex> lock(watch->mu);
    watch->env = nullptr;
    watch->first = nullptr;
  }
  if (base::Error err = first.Get()) {
    cutter->Cancel();
    return err;
  }
  return cutter->Close();
}

}  // namespace tovu
