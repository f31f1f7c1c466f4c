// The worker pool's refusals and timings, with real requests sent by the bus
// test peer through a TLS nats-server to the actor-agent handler. Requests
// are held by the server until the test releases them, so outcomes and
// their order are asserted, not durations (except loose lower bounds). The
// pool's start and close where no thread can be made run in death tests'
// children, with a request that needs no connection.

#include "nrpc/worker_pool.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "actor_agent_test_util.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/thread_cache.h"
#include "base/timer.h"
#include "nrpc/errors.h"
#include "support/thread_limit.h"

namespace tovu::nrpc {
namespace {

using namespace std::chrono_literals;
using testsupport::StreamedCall;
using testutil::ScriptedServer;
using testutil::ServedActor;

// Each case runs with the requests received by the NATS client's delivery
// thread (QueueRequest) and by the pool itself (Serve, as the program does).
class WorkerPoolTest : public testutil::ActorAgentSuite<WorkerPoolTest>,
                       public ::testing::WithParamInterface<testutil::Receiving> {
 protected:
  testutil::Receiving Receiving() const { return GetParam(); }

  std::unique_ptr<StreamedCall> Call(const std::string& node) {
    auto c = peer_->CallProcess("A", testutil::SampleRequest(node));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // Waits for the end of a call and returns its final record's type and
  // text ("EOS" for a regular end).
  static std::string Outcome(StreamedCall& c) {
    if (!c.Wait(testutil::kPatience)) return "still running";
    auto end = c.End();
    if (!end.has_value()) return "no final record";
    if (end->Type == Error_Type::EOS) return "EOS";
    return ErrorTypeName(end->Type) + ": " + end->Message;
  }
};

TEST_P(WorkerPoolTest, OneRunsOneWaitsTheRestIsRefused) {
  auto server = std::make_shared<ScriptedServer>(nullptr, /*hold=*/true);
  // The program's pool, but with a wait that c's refusal below always
  // reaches the peer within, however late a loaded machine runs it.
  constexpr base::Duration kWait = 5s;
  ServedActor actor(conn_, server, testutil::StartedPool(1, 0, kWait), Receiving());

  auto a = Call("a");
  ASSERT_TRUE(server->WaitStarted(0));
  Settle();  // the scheduler is waiting again
  base::TimePoint b_sent = base::Clock::now();
  auto b = Call("b");
  Settle();  // b is held by the scheduler
  auto c = Call("c");

  // c is refused at once, from the delivery thread, while b still waits.
  EXPECT_EQ(Outcome(*c), "SERVERTOOBUSY: too many pending requests");
  EXPECT_FALSE(b->Wait(0s));
  EXPECT_EQ(Outcome(*b), "SERVERTOOBUSY: No worker available");
  EXPECT_GE(base::Clock::now() - b_sent, kWait - 200ms);  // held for the pool's wait
  EXPECT_FALSE(a->Wait(0s));                               // a still runs meanwhile
  server->Release(0);
  EXPECT_EQ(Outcome(*a), "EOS");
  EXPECT_EQ(server->Requests().size(), 1u);
}

TEST_P(WorkerPoolTest, HeldRequestRunsWhenTheWorkerFreesInTime) {
  auto server = std::make_shared<ScriptedServer>(nullptr, /*hold=*/true);
  // A pending time that the release below always falls within, however
  // late a loaded machine runs the worker and the scheduler.
  ServedActor actor(conn_, server, testutil::StartedPool(1, 0, 30s), Receiving());
  auto a = Call("a");
  ASSERT_TRUE(server->WaitStarted(0));
  Settle();
  auto b = Call("b");
  Settle();  // b is held by the scheduler
  server->Release(0);
  server->Release(1);
  EXPECT_EQ(Outcome(*a), "EOS");
  EXPECT_EQ(Outcome(*b), "EOS");
  ASSERT_EQ(server->Requests().size(), 2u);
  EXPECT_EQ(server->Requests()[1].Context->NodeID, "b");
}

// A caller that sends each request only after the previous answer never
// finds the pool busy, however late the scheduler comes back from handing
// the previous request to the worker. (The pending time is long so that a
// starved machine cannot let a held request run out of it.)
TEST_P(WorkerPoolTest, BackToBackRequestsAreNeverRefused) {
  auto server = std::make_shared<ScriptedServer>();
  ServedActor actor(conn_, server, testutil::StartedPool(1, 0, 30s), Receiving());
  constexpr int kRounds = 500;
  for (int i = 0; i < kRounds; ++i) {
    auto c = Call("n");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(Outcome(*c), "EOS") << "round " << i;
  }
  EXPECT_EQ(server->Requests().size(), static_cast<size_t>(kRounds));
}

TEST_P(WorkerPoolTest, CloseWaitsForTheRunningRequest) {
  std::atomic<bool> cut{false};  // the request's context had ended when it was released
  auto server = std::make_shared<ScriptedServer>(
      [&cut](const base::ContextPtr& ctx, const api::ActorProcessRequest&, const api::ActorProcessReplyFunc&) {
        cut = ctx->Err() != nullptr;
        return base::Error();
      },
      /*hold=*/true);
  auto pool = testutil::ProgramPool();
  ServedActor actor(conn_, server, pool, Receiving());
  auto a = Call("a");
  ASSERT_TRUE(server->WaitStarted(0));

  std::atomic<bool> closed{false};
  std::atomic<int> finished_when_closed{-1};
  testsupport::ThreadMark closing;
  std::thread closer([&] {
    closing.Here();
    // A time-out that the release below always falls within.
    pool->Close(testutil::kPatience);
    finished_when_closed = server->Finished();
    closed = true;
  });
  EXPECT_TRUE(closing.WaitAsleep());
  EXPECT_FALSE(closed.load());  // held by the running request
  server->Release(0);
  closer.join();
  EXPECT_EQ(finished_when_closed.load(), 1);  // the request ended before Close returned
  EXPECT_EQ(Outcome(*a), "EOS");
  EXPECT_FALSE(cut.load());  // ended within the time-out: not cut
  EXPECT_EQ(pool->Context()->Err(), base::ErrCanceled);  // ended with the closed pool

  // A closed pool refuses everything it is given; one that received itself
  // has unsubscribed and is given nothing more.
  if (Receiving() == testutil::Receiving::kDelivery) {
    auto late = Call("late");
    EXPECT_EQ(Outcome(*late), "SERVERTOOBUSY: too many pending requests");
  }
  EXPECT_EQ(server->Requests().size(), 1u);
}

// Close cuts a request in progress that waits on its context once the
// time-out has passed since Close began, and it ends that context off the
// process-wide timer thread: an ending of the request's context (a streamed
// call's last heartbeat, an unsubscription) may wait on the connection, and
// the timers of the process keep firing meanwhile.
TEST_P(WorkerPoolTest, CloseCutsARequestThatWaitsOnItsContextOffTheTimerThread) {
  base::Signal ending_runs;  // an ending of the request's context has begun
  base::Signal unblock;      // lets that ending return
  std::atomic<bool> cut{false};
  auto server = std::make_shared<ScriptedServer>(
      [&](const base::ContextPtr& ctx, const api::ActorProcessRequest&, const api::ActorProcessReplyFunc&) {
        std::function<bool()> unhook = base::AfterFunc(ctx, [&] {
          ending_runs.Close();
          unblock.WaitFor(testutil::kPatience);
        });
        base::Select().Closed(ctx->Done()).Timeout(testutil::kPatience).Wait();
        cut = ctx->Err() != nullptr;
        unhook();
        return base::Error();
      });
  auto pool = testutil::ProgramPool();
  ServedActor actor(conn_, server, pool, Receiving());
  auto a = Call("a");
  ASSERT_TRUE(server->WaitStarted(0));

  std::thread closer([&] { pool->Close(100ms); });
  EXPECT_TRUE(ending_runs.WaitFor(testutil::kPatience));
  base::Signal fired;
  base::Timer probe([fired] { fired.Close(); });
  probe.Reset(10ms);
  EXPECT_TRUE(fired.WaitFor(10s));  // the timer thread is not held by the ending
  unblock.Close();
  closer.join();
  EXPECT_TRUE(cut.load());
  EXPECT_EQ(Outcome(*a), "EOS");
}

// Closing the pool while an ordinary request runs, one that watches its
// context and takes 3 s: with the program's grace the request is not cut.
// It finishes, still answers (a state, then EOS), and Close returns after
// it.
TEST_P(WorkerPoolTest, CloseLetsAnOrdinaryRequestInProgressFinish) {
  std::atomic<bool> cut{false};
  auto server = std::make_shared<ScriptedServer>(
      [&cut](const base::ContextPtr& ctx, const api::ActorProcessRequest&, const api::ActorProcessReplyFunc& reply) {
        base::Select().Closed(ctx->Done()).Timeout(3s).Wait();
        cut = ctx->Err() != nullptr;
        reply(testutil::State(api::ActorProcessingState_Status::SUCCESS, "a"));
        return base::Error();
      });
  auto pool = testutil::ProgramPool();
  ServedActor actor(conn_, server, pool, Receiving());
  auto a = Call("a");
  ASSERT_TRUE(server->WaitStarted(0));
  pool->Close(WorkerPool::kCloseGrace);
  EXPECT_EQ(server->Finished(), 1);  // Close returned after the request
  EXPECT_FALSE(cut.load());
  EXPECT_EQ(Outcome(*a), "EOS");
  EXPECT_EQ(a->Decoded<api::ActorProcessingState>().size(), 1u);
  EXPECT_EQ(pool->Context()->Err(), base::ErrCanceled);  // ended with the closed pool
}

// A request that waits on its context for ever holds Close for the grace
// (the test's, short), not longer: then its context is cancelled, it
// returns and answers, and Close returns.
TEST_P(WorkerPoolTest, CloseCutsARequestThatNeverEndsOnceTheGraceHasPassed) {
  constexpr base::Duration kGrace = 300ms;
  std::atomic<bool> cut{false};
  auto server = std::make_shared<ScriptedServer>(
      [&cut](const base::ContextPtr& ctx, const api::ActorProcessRequest&, const api::ActorProcessReplyFunc&) {
        // kPatience stands for ever: only a cut ends the wait before it.
        base::Select().Closed(ctx->Done()).Timeout(testutil::kPatience).Wait();
        cut = ctx->Err() == base::ErrCanceled;
        return base::Error();
      });
  auto pool = testutil::ProgramPool();
  ServedActor actor(conn_, server, pool, Receiving());
  auto a = Call("a");
  ASSERT_TRUE(server->WaitStarted(0));
  const base::TimePoint begun = base::Clock::now();
  pool->Close(kGrace);
  EXPECT_GE(base::Clock::now() - begun, kGrace);  // not cut before the grace
  EXPECT_EQ(server->Finished(), 1);
  EXPECT_TRUE(cut.load());
  EXPECT_EQ(Outcome(*a), "EOS");
}

TEST_P(WorkerPoolTest, CloseAnswersWhatIsStillQueued) {
  // One worker, two places in the queue, a long wait: a runs, b is offered
  // by the scheduler, c and d are queued. Closing waits for a; the worker
  // then takes b (offered before the stop signal) and stops; the scheduler
  // has meanwhile taken c, and d is left in the queue. The scheduler offers
  // c until its deadline; Close cancels the pool's context as it ends. (A
  // Close time-out that ran out first would cut b's hold and let the worker
  // stop before the scheduler has taken c.)
  auto server = std::make_shared<ScriptedServer>(nullptr, /*hold=*/true);
  auto pool = testutil::StartedPool(1, 2, 10s);
  ServedActor actor(conn_, server, pool, Receiving());
  auto a = Call("a");
  ASSERT_TRUE(server->WaitStarted(0));
  Settle();
  auto b = Call("b");
  Settle();  // b is offered by the scheduler
  auto c = Call("c");
  auto d = Call("d");
  Settle();  // c and d are queued

  std::thread closer([&] { pool->Close(testutil::kPatience); });
  EXPECT_TRUE(testsupport::WaitOthersAsleep());  // Close waits to stop the worker
  server->Release(0);
  ASSERT_TRUE(server->WaitStarted(1));
  EXPECT_TRUE(testsupport::WaitOthersAsleep());  // the scheduler has taken c
  server->Release(1);

  EXPECT_EQ(Outcome(*a), "EOS");
  EXPECT_EQ(Outcome(*b), "EOS");
  EXPECT_EQ(Outcome(*d), "SERVERTOOBUSY: Worker pool shutting down");
  EXPECT_FALSE(c->Wait(0s));  // still offered, until its deadline
  EXPECT_EQ(Outcome(*c), "SERVERTOOBUSY: No worker available");
  closer.join();
  EXPECT_EQ(pool->Context()->Err(), base::ErrCanceled);
  ASSERT_EQ(server->Requests().size(), 2u);
  EXPECT_EQ(server->Requests()[1].Context->NodeID, "b");
}

TEST_P(WorkerPoolTest, DestroyingAnOpenPoolJoinsItsTasks) {
  auto pool = testutil::StartedPool(3, 4, 1s);
  EXPECT_FALSE(pool->Context()->Err());
  std::weak_ptr<Subscription> served;
  if (Receiving() == testutil::Receiving::kPool) {
    // A pool that receives lets go of its subscription, unsubscribed.
    auto sub = conn_->QueueSubscribeSync("tovu.default.actoragent.A.>", "A");
    ASSERT_TRUE(sub) << sub.error().Message();
    ASSERT_FALSE(pool->Serve(*sub, [](const Msg&) { return std::shared_ptr<ServedRequest>(); }));
    served = *sub;
    sub->reset();
  }
  pool.reset();  // must return, with every task joined
  EXPECT_TRUE(served.expired());
}

// The connection closes while a request runs (on the thread that received
// it, when the pool receives): the receiving ends by itself, and the pool
// closes once the request is done, without waiting for more.
TEST_P(WorkerPoolTest, ALostConnectionEndsTheReceivingAndCloseReturns) {
  auto server = std::make_shared<ScriptedServer>(nullptr, /*hold=*/true);
  auto pool = testutil::StartedPool(1, 0, 1s);
  std::optional<ServedActor> actor(std::in_place, conn_, server, pool, Receiving());
  auto a = Call("a");
  ASSERT_TRUE(server->WaitStarted(0));
  conn_->Close();
  server->Release(0);
  pool->Close(1s);  // returns: nothing receives any more, the worker is free
  actor.reset();
  EXPECT_EQ(server->Requests().size(), 1u);
}

// ---- Without threads ----

// Where thread creation fails (a limit on the number of processes): the
// start of the scheduler, of a worker after the scheduler has started, of
// Serve's receiving once the pool has started, or nothing of the pool's
// start but its close, by Close or by the destructor, with a request in
// progress that waits on its context.
enum class NoThreadFor { kScheduler, kWorker, kServe, kClose, kDestructor };

// A request that needs no connection (nothing is published for it): its
// handler closes `running`, waits on its context (for ever, but for the
// test's patience) and notes whether that context was cancelled.
std::shared_ptr<ServedRequest> ContextWatcher(const WorkerPool& pool, base::Signal running,
                                              std::atomic<bool>* cut) {
  auto req = ServedRequest::New(pool.Context(), nullptr, Msg{"test.watch", "", {}}, base::Clock::now(),
                                /*no_reply=*/true);
  if (!req) return nullptr;
  (*req)->SetMethod("watch", {});
  (*req)->SetHandler([running, cut](const base::ContextPtr& ctx,
                                    ServedRequest&) -> base::Result<std::unique_ptr<record::Message>> {
    running.Close();
    base::Select().Closed(ctx->Done()).Timeout(testutil::kPatience).Wait();
    *cut = ctx->Err() == base::ErrCanceled;
    return nullptr;
  });
  return *req;
}

// In a death test's child. Exits 0 when the pool's start failed with an
// error (printed) or its close ended with the request cut; another code
// tells which step failed; a hang ends by the alarm.
[[noreturn]] void RunWithoutThreads(NoThreadFor where) {
  alarm(60);
  base::Task([] {}).Join();  // a first thread (a sanitizer's own starts with it)
  base::ThreadCache::Default().EndIdle();
  if (where == NoThreadFor::kScheduler || where == NoThreadFor::kWorker) {
    if (where == NoThreadFor::kWorker) {
      // One idle thread, which the scheduler takes; the worker finds none.
      base::Task([] {}).Join();
      if (base::ThreadCache::Default().Idle() != 1) _exit(2);
    }
    auto limit = testsupport::ThreadLimit::Impose();
    if (!limit) _exit(3);
    auto pool = WorkerPool::New(base::Context::Background(), 1, 0, 1s);
    if (pool) _exit(4);
    // The scheduler that did start was stopped and joined: its thread is
    // idle again.
    if (where == NoThreadFor::kWorker && base::ThreadCache::Default().Idle() != 1) _exit(5);
    std::fprintf(stderr, "%s\n", pool.error().Message().c_str());
    _exit(0);
  }
  auto pool = WorkerPool::New(base::Context::Background(), 1, 0, 1s);
  if (!pool) _exit(6);
  if (where == NoThreadFor::kServe) {
    base::ThreadCache::Default().EndIdle();
    auto limit = testsupport::ThreadLimit::Impose();
    if (!limit) _exit(3);
    // No subscription: a child that limits its threads cannot reach a
    // server, and no thread can start to read one.
    base::Error err = (*pool)->Serve(nullptr, [](const Msg&) { return std::shared_ptr<ServedRequest>(); });
    if (!err) _exit(10);
    (*pool)->Close(0s);  // returns, with nothing received
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    _exit(0);
  }
  base::Signal running;
  std::atomic<bool> cut{false};
  auto req = ContextWatcher(**pool, running, &cut);
  if (req == nullptr || (*pool)->QueueRequest(req)) _exit(7);
  if (!running.WaitFor(testutil::kPatience)) _exit(8);
  req.reset();
  base::ThreadCache::Default().EndIdle();  // no idle thread for a task of the close
  auto limit = testsupport::ThreadLimit::Impose();
  if (!limit) _exit(3);
  if (where == NoThreadFor::kClose) {
    (*pool)->Close(100ms);
  } else {
    pool->reset();  // the destructor closes it with no grace
  }
  if (!cut.load()) _exit(9);
  _exit(0);
}

TEST(WorkerPoolDeathTest, WithoutThreadsStartAndCloseEndWithoutHangOrAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    NoThreadFor where;
    const char* output;
  };
  const char* failed = "cannot start the worker pool: cannot start a thread: ";
  for (const Case& c : {Case{"scheduler", NoThreadFor::kScheduler, failed},
                        Case{"worker after the scheduler", NoThreadFor::kWorker, failed},
                        Case{"Serve", NoThreadFor::kServe, "cannot start the worker pool's receiving: cannot start a thread: "},
                        Case{"Close", NoThreadFor::kClose, ""},
                        Case{"destructor", NoThreadFor::kDestructor, ""}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(RunWithoutThreads(c.where), testing::ExitedWithCode(0), c.output);
  }
}

INSTANTIATE_TEST_SUITE_P(Receiving, WorkerPoolTest,
                         ::testing::Values(testutil::Receiving::kDelivery, testutil::Receiving::kPool),
                         [](const ::testing::TestParamInfo<testutil::Receiving>& info) {
                           return testutil::ReceivingName(info.param);
                         });

}  // namespace
}  // namespace tovu::nrpc
