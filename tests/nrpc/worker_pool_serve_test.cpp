// A pool that receives its requests itself (Serve) at the edges of the NATS
// client: a slow consumer's drops, a connection reset under it, and a pool
// of more than one worker with a queue.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "actor_agent_test_util.h"
#include "base/signal.h"
#include "nrpc/worker_pool.h"
#include "support/rpc_test_env.h"
#include "support/tcp_relay.h"

namespace tovu::nrpc {
namespace {

using namespace std::chrono_literals;

class WorkerPoolServeTest : public testutil::ActorAgentSuite<WorkerPoolServeTest> {};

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
  ConnectOptions o = env_->Options();
  int port = std::stoi(o.url.substr(o.url.rfind(':') + 1));
  auto relay = testsupport::TcpRelay::Start(port);
  ASSERT_TRUE(relay);
  o.url = (*relay)->Url();
  base::Signal lost;
  o.on_disconnected = [&lost](uint64_t) { lost.Close(); };
  auto c = Connect(o);
  ASSERT_TRUE(c) << c.error().Message();
  auto pool = testutil::StartedPool(1, 0, 1s);
  auto sub = (*c)->QueueSubscribeSync("probe.reset", "q");
  ASSERT_TRUE(sub);
  ASSERT_FALSE(pool->Serve(*sub, [&](const Msg&) -> std::shared_ptr<ServedRequest> { return nullptr; }));
  ASSERT_FALSE((*c)->Flush(5s));
  (*relay)->CutAll();
  ASSERT_TRUE(lost.WaitFor(10s));  // the client saw the reset: the connection is closed (no reconnection)
  // Close now only waits for a receiving that has ended by itself.
  sub->reset();
  auto closed = std::async(std::launch::async, [&] { pool->Close(0s); });
  EXPECT_EQ(closed.wait_for(10s), std::future_status::ready);
  closed.wait();
  (*c)->Close();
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

}  // namespace
}  // namespace tovu::nrpc
