// Requests and their replies (nats_conn.h): one synchronous subscription per
// request, limited to one message, on a reply subject nobody else knows.
//
// A request made on behalf of a context waits on that subscription and on
// the context: the context's end has a task remove the subscription (never
// the thread that ends the context, which may be the timer's), and the
// waiting NextMsg returns.
#include <memory>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/task.h"
#include "logger/standard_log.h"
#include "nrpc/nats_conn.h"
#include "nrpc/nats_errors.h"

namespace tovu::nrpc {

namespace {

// Null for a context that never ends: nothing to wait on besides the reply.
base::ContextPtr Ending(const base::ContextPtr& ctx) {
  return ctx == base::Context::Background() ? nullptr : ctx;
}

// Subscribes `reply` for the one message of a request.
base::Result<SubscriptionPtr> SubscribeReply(NatsConn& conn, const std::string& reply) {
  auto sub = conn.SubscribeSync(reply);
  if (!sub) return base::Fail(sub.error());
  // Only one message is ever wanted; keep the client from queueing more.
  (*sub)->SetPendingLimits(8, -1);
  if (base::Error err = (*sub)->AutoUnsubscribe(1)) return base::Fail(err);
  return sub;
}

// What a request shares with its context's hook, which may run on another
// thread while (or after) the request returns.
struct Waiting {
  explicit Waiting(SubscriptionPtr s) : sub(std::move(s)) {}

  // Called by the hook, on the thread that ends the context (the timer's,
  // for a deadline): wakes the wait unless it is over. The removal of the
  // subscription, which may wait on the connection, runs on a task of its
  // own; without a thread the wait runs to its time-out.
  void Cancel() {
    base::Error failed;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (over || waker.Joinable()) return;
      auto task = base::Task::Start([s = sub] { s->Unsubscribe(); });
      if (task) {
        waker = std::move(*task);
      } else {
        failed = task.error();
      }
    }
    if (failed) logger::StandardLogf("nrpc: cannot end a request with its context: %s", failed);
  }
  // Called by the request once its wait has returned: a later end of the
  // context leaves the subscription alone, and a removal under way is
  // waited for.
  void Finish() {
    base::Task removal;
    {
      std::lock_guard<std::mutex> lock(mu);
      over = true;
      removal = std::move(waker);
    }
    removal.Join();
  }

  const SubscriptionPtr sub;
  std::mutex mu;
  // Guarded by mu.
  bool over = false;
  base::Task waker;  // removes the subscription; joined by Finish
};

// Publishes the request with the subject of `sub` as its reply subject, runs
// `published` (if any) and waits at most `timeout` from the publish for the
// reply; on behalf of ctx when it is not null. The subscription is gone when
// this returns.
base::Result<Msg> PublishAndAwait(const base::ContextPtr& ctx, NatsConn& conn, const SubscriptionPtr& sub,
                                  const std::string& subject, base::ByteView data, std::chrono::nanoseconds timeout,
                                  const std::function<void()>& published) {
  std::shared_ptr<Waiting> waiting;
  std::function<bool()> drop_hook;
  base::Error err;
  if (ctx != nullptr) {
    waiting = std::make_shared<Waiting>(sub);
    // Runs at once, on this thread, when ctx has ended meanwhile.
    drop_hook = base::AfterFunc(ctx, [waiting] { waiting->Cancel(); });
    err = ctx->Err();  // nothing is sent for a context that has ended
  }
  if (!err) err = conn.PublishRequest(subject, sub->Subject(), data);
  base::Result<Msg> msg = err ? base::Result<Msg>(base::Fail(err)) : [&] {
    const base::TimePoint deadline = base::DeadlineAfter(timeout);
    if (published) published();
    return sub->NextMsg(deadline - base::Clock::now());
  }();
  if (waiting) {
    waiting->Finish();
    drop_hook();
  }
  sub->Unsubscribe();  // already gone after the one message: the failure means nothing
  // A reply that was taken before the end of the context counts; a wait
  // that the end cut short (or a publish it came before) fails with it.
  if (!msg && ctx != nullptr) {
    if (base::Error ended = ctx->Err()) return base::Fail(ended);
  }
  return msg;
}

}  // namespace

base::Result<Msg> RequestWithReply(NatsConn& conn, const std::string& subject, const std::string& reply,
                                   base::ByteView data, std::chrono::nanoseconds timeout) {
  return RequestWithReply(nullptr, conn, subject, reply, data, timeout);
}

base::Result<Msg> RequestWithReply(const base::ContextPtr& context, NatsConn& conn, const std::string& subject,
                                   const std::string& reply, base::ByteView data, std::chrono::nanoseconds timeout) {
  const base::ContextPtr ctx = Ending(context);
  if (ctx != nullptr) {
    if (base::Error err = ctx->Err()) return base::Fail(err);
  }
  auto sub = SubscribeReply(conn, reply);
  if (!sub) return base::Fail(sub.error());
  return PublishAndAwait(ctx, conn, *sub, subject, data, timeout, nullptr);
}

base::Result<SubscriptionPtr> RepliesAhead::Prepare(NatsConn& conn) {
  auto reply = new_subject_();
  if (!reply) return base::Fail(reply.error());
  return SubscribeReply(conn, *reply);
}

void RepliesAhead::PrepareNext(NatsConn& conn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (next_ != nullptr || preparing_) return;
    preparing_ = true;
  }
  auto sub = Prepare(conn);  // a failure is met again by the next request
  std::lock_guard<std::mutex> lock(mu_);
  preparing_ = false;
  if (sub) next_ = std::move(*sub);
}

base::Result<Msg> RepliesAhead::Request(const base::ContextPtr& context, NatsConn& conn, const std::string& subject,
                                        base::ByteView data, std::chrono::nanoseconds timeout) {
  const base::ContextPtr ctx = Ending(context);
  if (ctx != nullptr) {
    if (base::Error err = ctx->Err()) return base::Fail(err);
  }
  SubscriptionPtr sub;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sub = std::move(next_);
    next_ = nullptr;
  }
  // One that ended meanwhile (its connection closed) is not used.
  if (sub == nullptr || !sub->IsValid()) {
    auto fresh = Prepare(conn);
    if (!fresh) return base::Fail(fresh.error());
    sub = std::move(*fresh);
  }
  return PublishAndAwait(ctx, conn, sub, subject, data, timeout, [this, &conn] { PrepareNext(conn); });
}

}  // namespace tovu::nrpc
