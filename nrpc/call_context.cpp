// The request/reply call made on behalf of a context (call.h).
//
// The reply is awaited on a synchronous subscription of our own, so that the
// context's end can wake the wait: its hook removes the subscription, and the
// waiting NextMsg returns at once.
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/format.h"
#include "logger/standard_log.h"
#include "nrpc/call.h"
#include "nrpc/reply_inbox.h"

namespace tovu::nrpc::detail {

namespace {

// What the call shares with the context's hook, which may run on another
// thread while (or after) the call returns.
struct Waiting {
  explicit Waiting(SubscriptionPtr s) : sub(std::move(s)) {}

  // Called by the hook: wakes the wait unless it is over.
  void Cancel() {
    std::lock_guard<std::mutex> lock(mu);
    if (over) return;
    canceled = true;
    sub->Unsubscribe();
  }
  // Called by the call once its wait has returned; true when the context's
  // end cut it short.
  bool Finish() {
    std::lock_guard<std::mutex> lock(mu);
    over = true;
    return canceled;
  }

  const SubscriptionPtr sub;
  std::mutex mu;
  // Guarded by mu.
  bool over = false;
  bool canceled = false;
};

}  // namespace

base::Error CallImpl(const base::ContextPtr& ctx, const record::Message& request, record::Message* reply,
                     bool no_reply, NatsConn& conn, std::string_view subject, std::string_view encoding,
                     base::Duration timeout) {
  if (ctx == nullptr || ctx == base::Context::Background()) {
    return CallImpl(request, reply, no_reply, conn, subject, encoding, timeout);
  }
  if (base::Error err = ctx->Err()) return err;
  if (no_reply) return CallImpl(request, reply, no_reply, conn, subject, encoding, timeout);
  if (reply == nullptr) return base::Error::New("nrpc: a call that expects a reply needs a reply record");

  auto payload = Encode(encoding, request);
  if (!payload) {
    logger::StandardLogf("nrpc: inner request marshal failed: %v", payload.error());
    return payload.error();
  }
  const std::string full = SubjectWithEncoding(subject, encoding);

  base::Result<Msg> msg = base::Fail(ErrTimeout);
  bool canceled = false;
  {
    auto inbox = NewReplyInbox(conn);
    if (!inbox) return inbox.error();
    auto sub = conn.SubscribeSync(*inbox);
    if (!sub) {
      logger::StandardLogf("nrpc: nats request failed: %v", sub.error());
      return sub.error();
    }
    // Only one message is ever wanted; keep the client from queueing more.
    (*sub)->SetPendingLimits(8, -1);
    auto waiting = std::make_shared<Waiting>(*sub);
    // Runs at once, on this thread, when ctx has ended meanwhile.
    std::function<bool()> drop_hook = base::AfterFunc(ctx, [waiting] { waiting->Cancel(); });
    base::Error err = waiting->sub->AutoUnsubscribe(1);
    if (!err) err = conn.PublishRequest(full, *inbox, payload->view());
    if (!err) msg = waiting->sub->NextMsg(timeout);
    canceled = waiting->Finish();
    drop_hook();
    waiting->sub->Unsubscribe();  // gone already after the one message: the failure means nothing
    if (err && !canceled) {
      logger::StandardLogf("nrpc: nats request failed: %v", err);
      return err;
    }
  }
  // A reply that was taken before the end of the context counts.
  if (!msg) {
    if (canceled) return ctx->Err();
    logger::StandardLogf("nrpc: nats request failed: %v", msg.error());
    return msg.error();
  }
  base::Error err = DecodeReply(encoding, msg->data, reply);
  if (err && AsRPCError(err) == nullptr) logger::StandardLogf("nrpc: response unmarshal failed: %v", err);
  return err;
}

}  // namespace tovu::nrpc::detail
