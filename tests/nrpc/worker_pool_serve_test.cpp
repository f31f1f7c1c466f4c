// A pool that receives its requests itself (Serve) at the edges of the NATS
// client and of Close: a slow consumer's drops, a connection reset or frozen
// under it, a pool of more than one worker with a queue, and Close (or the
// destructor) meeting a request that is being taken, one that runs on the
// thread that received it, a second closer, a receiving thread still busy.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "actor_agent_test_util.h"
#include "base/select.h"
#include "base/signal.h"
#include "nrpc/encoding.h"
#include "nrpc/worker_pool.h"
#include "support/rpc_test_env.h"
#include "support/tcp_relay.h"
#include "support/thread_states.h"

namespace tovu::nrpc {
namespace {

using namespace std::chrono_literals;

class WorkerPoolServeTest : public testutil::ActorAgentSuite<WorkerPoolServeTest> {
 protected:
  // A connection of its own to the server through a new relay (in
  // `relay`), whose loss closes `lost` when one is given; null when either
  // could not be made.
  static NatsConnPtr ConnectThroughRelay(std::unique_ptr<testsupport::TcpRelay>* relay,
                                         std::optional<base::Signal> lost = std::nullopt) {
    ConnectOptions o = env_->Options();
    auto started = testsupport::TcpRelay::Start(std::stoi(o.url.substr(o.url.rfind(':') + 1)));
    EXPECT_TRUE(started) << started.error().Message();
    if (!started) return nullptr;
    *relay = std::move(*started);
    o.url = (*relay)->Url();
    if (lost.has_value()) o.on_disconnected = [lost = *lost](uint64_t) { lost.Close(); };
    auto c = Connect(o);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }
};

// Requests that need no decoding, for a pool that receives: a message whose
// payload is a digit i becomes request i, whose handler notes the thread it
// runs on, waits until the test releases it or its context ends, and notes
// whether that context had ended. It answers with an empty reply.
class HeldRequests {
 public:
  static constexpr int kCount = 4;

  std::shared_ptr<ServedRequest> Make(const WorkerPool& pool, const NatsConnPtr& conn, const Msg& m) {
    if (m.data.size() != 1 || m.data[0] < '0' || m.data[0] >= '0' + kCount) return nullptr;
    const int i = m.data[0] - '0';
    take_tid_[i] = testsupport::ThisThread();
    auto req = ServedRequest::New(pool.Context(), conn, m, base::Clock::now());
    if (!req) return nullptr;
    (*req)->SetMethod("held", {});
    (*req)->SetEncoding(std::string(kProtobufEncoding));
    (*req)->SetHandler([this, i](const base::ContextPtr& ctx,
                                 ServedRequest&) -> base::Result<std::unique_ptr<record::Message>> {
      run_tid_[i] = testsupport::ThisThread();
      if (after_close_.load()) ran_after_close_ = true;
      started_[i].Close();
      // Twice the patience: a test that waits for a cut never mistakes this
      // bound for one.
      base::Select().Closed(release_[i]).Closed(ctx->Done()).Timeout(2 * testutil::kPatience).Wait();
      cut_[i] = ctx->Err() != nullptr;
      finished_[i].Close();
      return nullptr;
    });
    return *req;
  }

  bool WaitStarted(int i) const { return started_[i].WaitFor(testutil::kPatience); }
  bool WaitFinished(int i) const { return finished_[i].WaitFor(testutil::kPatience); }
  bool Finished(int i) const { return finished_[i].IsClosed(); }
  void Release(int i) const { release_[i].Close(); }
  bool Cut(int i) const { return cut_[i].load(); }
  // The thread that took request i from its message, and the one that ran it.
  pid_t TakenOn(int i) const { return take_tid_[i].load(); }
  pid_t RanOn(int i) const { return run_tid_[i].load(); }
  // Marks the pool closed: a handler that starts afterwards is noted.
  void Closed() { after_close_ = true; }
  bool RanAfterClose() const { return ran_after_close_.load(); }

 private:
  std::array<base::Signal, kCount> started_, finished_, release_;
  std::array<std::atomic<bool>, kCount> cut_{};
  std::array<std::atomic<pid_t>, kCount> take_tid_{}, run_tid_{};
  std::atomic<bool> after_close_{false}, ran_after_close_{false};
};

// Sends request i on `subject` with the inbox of `answers` as reply subject.
void SendHeld(NatsConn& conn, const std::string& subject, const Subscription& answers, int i) {
  const std::string payload(1, static_cast<char>('0' + i));
  ASSERT_FALSE(conn.PublishRequest(subject, answers.Subject(), rpctest::View(payload)));
  ASSERT_FALSE(conn.Flush(5s));
}

// Has `pool` serve the queue subscription of `conn` to `subject` with the
// requests of `held`, answered on `conn`; the subscription, null when it
// could not be made or served.
SubscriptionPtr ServeHeld(WorkerPool& pool, const NatsConnPtr& conn, const std::string& subject,
                          HeldRequests& held) {
  auto sub = conn->QueueSubscribeSync(subject, "q");
  EXPECT_TRUE(sub) << sub.error().Message();
  if (!sub) return nullptr;
  base::Error err = pool.Serve(*sub, [&pool, conn, &held](const Msg& m) { return held.Make(pool, conn, m); });
  EXPECT_FALSE(err) << err.Message();
  if (err) return nullptr;
  EXPECT_FALSE(conn->Flush(5s));
  return *sub;
}

// The answers that have come to `answers`, once what was sent so far has
// been flushed through `conn`.
int AnswersCame(NatsConn& conn, Subscription& answers) {
  EXPECT_FALSE(conn.Flush(5s));
  auto n = answers.PendingMsgs();
  return n ? *n : -1;
}

// Messages dropped while the receiving thread is busy are reported once by
// NextMsg; the receiving goes on.
TEST_F(WorkerPoolServeTest, SlowConsumerDoesNotEndTheReceiving) {
  auto pool = testutil::StartedPool(1, 0, 1s);
  auto sub = conn_->SubscribeSync("probe.slow");
  ASSERT_TRUE(sub);
  ASSERT_FALSE((*sub)->SetPendingLimits(1, -1));
  base::Signal took_first, release, saw_after, took_kept;
  std::atomic<int> seen{0};
  ASSERT_FALSE(pool->Serve(*sub, [&](const Msg& m) -> std::shared_ptr<ServedRequest> {
    if (seen.fetch_add(1) == 0) {
      took_first.Close();
      release.WaitFor(20s);
    }
    if (m.data.view().size() == 5) saw_after.Close();
    else if (seen.load() == 2) took_kept.Close();
    return nullptr;
  }));
  ASSERT_FALSE(conn_->Publish("probe.slow", rpctest::View("x")));
  ASSERT_TRUE(took_first.WaitFor(10s));
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(conn_->Publish("probe.slow", rpctest::View("x")));
  ASSERT_FALSE(conn_->Flush(5s));
  release.Close();
  // The one message kept (limit 1) is taken first, leaving room for the next.
  ASSERT_TRUE(took_kept.WaitFor(10s));
  ASSERT_FALSE(conn_->Publish("probe.slow", rpctest::View("after")));
  EXPECT_TRUE(saw_after.WaitFor(10s)) << "seen " << seen.load();
  EXPECT_LT(seen.load(), 8);  // some were dropped
  pool->Close(0s);
}

// A reset under the connection closes it; the receiving ends by itself and
// Close does not wait for anything more.
TEST_F(WorkerPoolServeTest, ResetPathEndsTheReceiving) {
  std::unique_ptr<testsupport::TcpRelay> relay;
  base::Signal lost;
  NatsConnPtr c = ConnectThroughRelay(&relay, lost);
  ASSERT_NE(c, nullptr);
  auto pool = testutil::StartedPool(1, 0, 1s);
  auto sub = c->QueueSubscribeSync("probe.reset", "q");
  ASSERT_TRUE(sub);
  ASSERT_FALSE(pool->Serve(*sub, [&](const Msg&) -> std::shared_ptr<ServedRequest> { return nullptr; }));
  ASSERT_FALSE(c->Flush(5s));
  relay->CutAll();
  ASSERT_TRUE(lost.WaitFor(10s));  // the client saw the reset: the connection is closed (no reconnection)
  // Close now only waits for a receiving that has ended by itself.
  sub->reset();
  auto closed = std::async(std::launch::async, [&] { pool->Close(0s); });
  EXPECT_EQ(closed.wait_for(10s), std::future_status::ready);
  closed.wait();
  c->Close();
}

// The path stops carrying (neither end closes it) while the receiving
// thread waits for a message: Close still ends the receiving at once and
// returns; the unsubscription need not reach the server.
TEST_F(WorkerPoolServeTest, CloseOnAPathThatCarriesNothingEndsTheReceiving) {
  std::unique_ptr<testsupport::TcpRelay> relay;
  NatsConnPtr c = ConnectThroughRelay(&relay);
  ASSERT_NE(c, nullptr);
  auto pool = testutil::StartedPool(1, 0, 1s);
  auto sub = c->QueueSubscribeSync("probe.frozen", "q");
  ASSERT_TRUE(sub);
  ASSERT_FALSE(pool->Serve(*sub, [&](const Msg&) -> std::shared_ptr<ServedRequest> { return nullptr; }));
  ASSERT_FALSE(c->Flush(5s));
  relay->Freeze();
  auto closed = std::async(std::launch::async, [&] { pool->Close(0s); });
  EXPECT_EQ(closed.wait_for(testutil::kPatience), std::future_status::ready);
  closed.wait();
  EXPECT_FALSE((*sub)->IsValid());
  relay->Thaw();
  sub->reset();
  c->Close();
}

// Two workers and one place in the queue: six requests held in a row give
// two running, one offered, one queued and two refused; never more than two
// handlers at once, although three threads take turns receiving.
TEST_F(WorkerPoolServeTest, TwoWorkersOnePlaceUnderServe) {
  std::atomic<int> running{0}, most{0};
  auto server = std::make_shared<testutil::ScriptedServer>(nullptr, /*hold=*/true);
  struct Counting : api::ActorAgentServer {
    std::shared_ptr<testutil::ScriptedServer> inner;
    std::atomic<int>* running;
    std::atomic<int>* most;
    base::Error Process(const base::ContextPtr& ctx, const api::ActorProcessRequest& r,
                        const api::ActorProcessReplyFunc& f) override {
      int now = running->fetch_add(1) + 1;
      int m = most->load();
      while (now > m && !most->compare_exchange_weak(m, now)) {}
      base::Error e = inner->Process(ctx, r, f);
      running->fetch_sub(1);
      return e;
    }
  };
  auto counting = std::make_shared<Counting>();
  counting->inner = server;
  counting->running = &running;
  counting->most = &most;
  auto pool = testutil::StartedPool(2, 1, 30s);
  testutil::ServedActor actor(conn_, counting, pool, testutil::Receiving::kPool);
  std::vector<std::unique_ptr<testsupport::StreamedCall>> calls;
  for (int i = 0; i < 6; ++i) {
    auto c = peer_->CallProcess("A", testutil::SampleRequest("n" + std::to_string(i)));
    ASSERT_TRUE(c);
    calls.push_back(std::move(*c));
    Settle();
  }
  EXPECT_EQ(running.load(), 2);
  int refused = 0;
  for (int i = 4; i < 6; ++i) {
    ASSERT_TRUE(calls[i]->Wait(testutil::kPatience));
    auto end = calls[i]->End();
    ASSERT_TRUE(end.has_value());
    if (end->Type == Error_Type::SERVERTOOBUSY) ++refused;
  }
  EXPECT_EQ(refused, 2);
  for (int i = 0; i < 4; ++i) server->Release(i);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(calls[i]->Wait(testutil::kPatience));
    EXPECT_EQ(calls[i]->End()->Type, Error_Type::EOS) << i;
  }
  EXPECT_EQ(most.load(), 2);
}

// Close begins (it has unsubscribed) while the receiving thread is taking a
// request from its message, before it has queued it: with the worker idle
// the request is handed on and runs on the thread that received it; with the
// worker busy it goes to the scheduler. Either way it runs, or is refused,
// and is answered before Close returns, and no handler starts after that.
TEST_F(WorkerPoolServeTest, CloseRacingATakenRequestAnswersItOnceBeforeReturning) {
  struct Case {
    const char* name;
    bool worker_busy;
  };
  for (const Case& c : {Case{"worker idle", false}, Case{"worker busy", true}}) {
    SCOPED_TRACE(c.name);
    auto answers = conn_->SubscribeSync(NewInbox());
    ASSERT_TRUE(answers);
    HeldRequests held;
    auto pool = testutil::StartedPool(1, 0, 2s);
    auto sub = conn_->QueueSubscribeSync("probe.race", "q");
    ASSERT_TRUE(sub);
    SubscriptionPtr served = *sub;
    base::Signal taking;
    ASSERT_FALSE(pool->Serve(served, [&, p = pool.get()](const Msg& m) {
      if (m.data.size() == 1 && m.data[0] == '1') {
        taking.Close();
        // Until Close has unsubscribed (a state with a deadline).
        testutil::Eventually([&] { return !served->IsValid(); });
      }
      return held.Make(*p, conn_, m);
    }));
    ASSERT_FALSE(conn_->Flush(5s));
    if (c.worker_busy) {
      ASSERT_NO_FATAL_FAILURE(SendHeld(*conn_, "probe.race", **answers, 0));
      ASSERT_TRUE(held.WaitStarted(0));
    }
    held.Release(1);
    ASSERT_NO_FATAL_FAILURE(SendHeld(*conn_, "probe.race", **answers, 1));
    ASSERT_TRUE(taking.WaitFor(testutil::kPatience));
    std::thread closer([&] {
      pool->Close(testutil::kPatience);
      held.Closed();
    });
    if (c.worker_busy) {
      ASSERT_TRUE(testutil::Eventually([&] { return !served->IsValid(); }));
      held.Release(0);
    }
    closer.join();
    EXPECT_FALSE(held.RanAfterClose());
    if (c.worker_busy) {
      EXPECT_TRUE(held.Finished(0));
    } else {
      EXPECT_TRUE(held.Finished(1));
      EXPECT_EQ(held.RanOn(1), held.TakenOn(1));  // on the thread that received it
    }
    // One answer for each request: its reply, or a refusal.
    EXPECT_EQ(AnswersCame(*conn_, **answers), c.worker_busy ? 2 : 1);
    sub->reset();
  }
}

// Close's grace bounds the request in progress also while the receiving
// thread is still busy with a message of its own (taking it apart, or
// answering it itself, which may wait on the connection): once the grace
// has passed, the running request's context is cancelled.
TEST_F(WorkerPoolServeTest, CloseCutsTheRunningRequestAtItsGraceWhileTheReceivingThreadIsBusy) {
  auto answers = conn_->SubscribeSync(NewInbox());
  ASSERT_TRUE(answers);
  HeldRequests held;
  auto pool = testutil::StartedPool(1, 0, 2s);
  auto sub = conn_->QueueSubscribeSync("probe.grace", "q");
  ASSERT_TRUE(sub);
  base::Signal taking, let_take;
  ASSERT_FALSE(pool->Serve(*sub, [&, p = pool.get()](const Msg& m) -> std::shared_ptr<ServedRequest> {
    if (m.data.view().size() == 5) {  // "stuck"
      taking.Close();
      let_take.WaitFor(2 * testutil::kPatience);
      return nullptr;
    }
    return held.Make(*p, conn_, m);
  }));
  ASSERT_FALSE(conn_->Flush(5s));
  ASSERT_NO_FATAL_FAILURE(SendHeld(*conn_, "probe.grace", **answers, 0));
  ASSERT_TRUE(held.WaitStarted(0));
  ASSERT_FALSE(conn_->PublishRequest("probe.grace", (*answers)->Subject(), rpctest::View("stuck")));
  ASSERT_TRUE(taking.WaitFor(testutil::kPatience));

  std::thread closer([&] { pool->Close(100ms); });
  // The grace is short; the patience is long.
  EXPECT_TRUE(held.WaitFinished(0));
  EXPECT_TRUE(held.Cut(0));
  EXPECT_FALSE(let_take.IsClosed());
  let_take.Close();
  closer.join();
  EXPECT_TRUE(held.Finished(0));
  sub->reset();
}

// Two threads close the pool at once while a request runs on the thread
// that received it: neither returns before the request has ended.
TEST_F(WorkerPoolServeTest, TwoClosersBothWaitForTheRequestRunningOnTheReceivingThread) {
  auto answers = conn_->SubscribeSync(NewInbox());
  ASSERT_TRUE(answers);
  HeldRequests held;
  auto pool = testutil::StartedPool(1, 0, 1s);
  SubscriptionPtr sub = ServeHeld(*pool, conn_, "probe.twice", held);
  ASSERT_NE(sub, nullptr);
  ASSERT_NO_FATAL_FAILURE(SendHeld(*conn_, "probe.twice", **answers, 0));
  ASSERT_TRUE(held.WaitStarted(0));
  EXPECT_EQ(held.RanOn(0), held.TakenOn(0));

  std::atomic<int> returned_early{0};
  testsupport::ThreadMark first, second;
  auto close = [&](testsupport::ThreadMark* mark) {
    mark->Here();
    pool->Close(testutil::kPatience);
    if (!held.Finished(0)) ++returned_early;
  };
  std::thread a(close, &first), b(close, &second);
  EXPECT_TRUE(first.WaitAsleep());
  EXPECT_TRUE(second.WaitAsleep());
  held.Release(0);
  a.join();
  b.join();
  EXPECT_EQ(returned_early.load(), 0);
  EXPECT_FALSE(held.Cut(0));
  EXPECT_EQ(AnswersCame(*conn_, **answers), 1);
}

// The path is reset while a request runs on the thread that received it:
// the receiving ends by itself, the request ends on its release (its answer
// is lost with the connection), and the pool closes without waiting for
// anything more. The pool is let go without Close: its destructor closes it.
TEST_F(WorkerPoolServeTest, ResetUnderARequestRunningOnTheReceivingThread) {
  std::unique_ptr<testsupport::TcpRelay> relay;
  base::Signal lost;
  NatsConnPtr c = ConnectThroughRelay(&relay, lost);
  ASSERT_NE(c, nullptr);
  auto answers = conn_->SubscribeSync(NewInbox());
  ASSERT_TRUE(answers);
  ASSERT_FALSE(conn_->Flush(5s));
  HeldRequests held;
  auto pool = testutil::StartedPool(1, 0, 1s);
  SubscriptionPtr sub = ServeHeld(*pool, c, "probe.reset.run", held);
  ASSERT_NE(sub, nullptr);
  ASSERT_NO_FATAL_FAILURE(SendHeld(*conn_, "probe.reset.run", **answers, 0));
  ASSERT_TRUE(held.WaitStarted(0));
  relay->CutAll();
  ASSERT_TRUE(lost.WaitFor(testutil::kPatience));
  ASSERT_TRUE(testutil::Eventually([&] { return !sub->IsValid(); }));
  held.Release(0);
  ASSERT_TRUE(held.WaitFinished(0));
  sub.reset();
  auto destroyed = std::async(std::launch::async, [&] { pool.reset(); });
  EXPECT_EQ(destroyed.wait_for(testutil::kPatience), std::future_status::ready);
  destroyed.wait();
  EXPECT_FALSE(held.Cut(0));
  EXPECT_EQ(AnswersCame(*conn_, **answers), 0);
  c->Close();
}

// A pool that serves is let go without Close while a request runs on the
// thread that received it: the destructor cuts that request at once, waits
// for it, and joins every thread.
TEST_F(WorkerPoolServeTest, DestroyingAServingPoolCutsAndJoinsTheRequestRunningHere) {
  auto answers = conn_->SubscribeSync(NewInbox());
  ASSERT_TRUE(answers);
  HeldRequests held;
  auto pool = testutil::StartedPool(1, 0, 1s);
  SubscriptionPtr sub = ServeHeld(*pool, conn_, "probe.destroy", held);
  ASSERT_NE(sub, nullptr);
  std::weak_ptr<Subscription> served = sub;
  sub.reset();
  ASSERT_NO_FATAL_FAILURE(SendHeld(*conn_, "probe.destroy", **answers, 0));
  ASSERT_TRUE(held.WaitStarted(0));
  pool.reset();
  EXPECT_TRUE(held.Finished(0));
  EXPECT_TRUE(held.Cut(0));
  EXPECT_TRUE(served.expired());
  EXPECT_EQ(AnswersCame(*conn_, **answers), 1);
}

}  // namespace
}  // namespace tovu::nrpc
