// Shared set-up of the actor-agent handler and worker-pool tests: a TLS
// nats-server, the client's connection with a handler subscribed for the
// actor "A", a bus peer that calls it, and a scripted ActorAgentServer whose
// calls can be held until the test releases them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/actor_agent_handler.h"
#include "api/rpc_metrics.h"
#include "base/select.h"
#include "base/signal.h"
#include "nrpc/nats_conn.h"
#include "nrpc/worker_pool.h"
#include "support/bus_peer.h"
#include "support/nats_server.h"
#include "support/test_certs.h"
#include "support/thread_states.h"

namespace tovu::testutil {

using namespace std::chrono_literals;

// Long enough that a correct wait never hits it, even on a loaded machine.
inline constexpr base::Duration kPatience = 20s;

// Polls `pred` until it holds or kPatience is over.
template <class Pred>
bool Eventually(Pred pred) {
  base::TimePoint deadline = base::DeadlineAfter(kPatience);
  while (!pred()) {
    if (base::Clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline double ServerRequests(std::string_view method, std::string_view encoding, std::string_view result) {
  return api::serverRequestsForActorAgent().Value({method, encoding, result}).value_or(0);
}
inline uint64_t ServerTimings(std::string_view method) {
  return api::serverHETForActorAgent().Count({method}).value_or(0);
}

// An ActorAgentServer that records its requests and runs a script. Each call
// gets a gate: with `hold` set, Process waits until Release(i) (or its
// context ends, or kPatience passes) before running the script.
class ScriptedServer : public api::ActorAgentServer {
 public:
  using Script = std::function<base::Error(const base::ContextPtr&, const api::ActorProcessRequest&,
                                           const api::ActorProcessReplyFunc&)>;

  explicit ScriptedServer(Script script = nullptr, bool hold = false) : script_(std::move(script)), hold_(hold) {
    for (int i = 0; i < kGates; ++i) {
      started_.emplace_back();
      gates_.emplace_back();
    }
  }

  base::Error Process(const base::ContextPtr& ctx, const api::ActorProcessRequest& req,
                      const api::ActorProcessReplyFunc& reply) override {
    int i;
    {
      std::lock_guard<std::mutex> lock(mu_);
      i = static_cast<int>(requests_.size());
      requests_.push_back(req);
    }
    if (i < kGates) started_[i].Close();
    if (hold_ && i < kGates) {
      base::Select().Closed(gates_[i]).Closed(ctx->Done()).Timeout(kPatience).Wait();
    }
    base::Error err = script_ ? script_(ctx, req, reply) : nullptr;
    finished_.fetch_add(1);
    return err;
  }

  // Waits until call i has started.
  bool WaitStarted(int i) { return started_[i].WaitFor(kPatience); }
  bool Started(int i) const { return started_[i].IsClosed(); }
  void Release(int i) { gates_[i].Close(); }
  int Finished() const { return finished_.load(); }
  std::vector<api::ActorProcessRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  static constexpr int kGates = 16;
  Script script_;
  bool hold_;
  std::vector<base::Signal> started_;
  std::vector<base::Signal> gates_;
  std::atomic<int> finished_{0};
  mutable std::mutex mu_;
  std::vector<api::ActorProcessRequest> requests_;
};

// The server, the client's connection and the peer, shared by the tests of
// one suite (starting a server takes a while).
class ActorAgentEnv {
 public:
  void Start() {
    auto certs = testsupport::TestCerts::Make();
    ASSERT_TRUE(certs) << certs.error().Message();
    certs_ = std::move(*certs);
    auto server = testsupport::NatsServer::Start(*certs_);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }
  void Stop() {
    server_.reset();
    certs_.reset();
  }

  nrpc::ConnectOptions Options() const { return testsupport::PeerOptions(*server_, *certs_); }

  nrpc::NatsConnPtr Connect() const {
    nrpc::ConnectOptions o = Options();
    o.name = "actor-agent-client";
    auto c = nrpc::Connect(o);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }

  std::unique_ptr<testsupport::BusPeer> Peer() const {
    auto p = testsupport::BusPeer::Connect(Options());
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }

 private:
  std::unique_ptr<testsupport::TestCerts> certs_;
  std::unique_ptr<testsupport::NatsServer> server_;
};

// The fixture of a suite over one ActorAgentEnv: a connection and a peer
// per test. Each suite (the Derived class) has its own server.
template <class Derived>
class ActorAgentSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new ActorAgentEnv();
    env_->Start();
  }
  static void TearDownTestSuite() {
    env_->Stop();
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    conn_ = env_->Connect();
    ASSERT_NE(conn_, nullptr);
    peer_ = env_->Peer();
    ASSERT_NE(peer_, nullptr);
  }
  void TearDown() override {
    peer_.reset();
    if (conn_) conn_->Close();
  }

  // Returns once what the peer has sent so far has reached conn_ (the
  // server answers a connection's ping after what it forwarded to it
  // before) and every other thread of the process waits again: a request
  // sent is then taken by the pool, or refused.
  void Settle() {
    ASSERT_FALSE(peer_->Conn()->Flush(5s));
    ASSERT_FALSE(conn_->Flush(5s));
    EXPECT_TRUE(testsupport::WaitOthersAsleep());
  }

  static inline ActorAgentEnv* env_ = nullptr;
  nrpc::NatsConnPtr conn_;
  std::unique_ptr<testsupport::BusPeer> peer_;
};

// How the requests of a served actor reach its pool.
enum class Receiving {
  kDelivery,  // the NATS client's delivery thread calls Handler (QueueRequest)
  kPool,      // the pool receives from a synchronous subscription (Serve), as the actor runtime does
};

inline std::string ReceivingName(Receiving r) { return r == Receiving::kPool ? "PoolReceives" : "DeliveryThread"; }

// One actor "A" served by a handler over a pool: queue subscription on
// "tovu.default.actoragent.A.>" with queue group "A", received by the pool
// itself as the actor runtime sets it up, or by the delivery thread.
class ServedActor {
 public:
  ServedActor(nrpc::NatsConnPtr conn, std::shared_ptr<api::ActorAgentServer> server,
              std::shared_ptr<nrpc::WorkerPool> pool, Receiving receiving = Receiving::kDelivery)
      : conn_(std::move(conn)), pool_(std::move(pool)) {
    handler_ = api::NewActorAgentConcurrentHandler(pool_, conn_, std::move(server));
    auto h = handler_;
    if (receiving == Receiving::kPool) {
      auto sub = conn_->QueueSubscribeSync("tovu.default.actoragent.A.>", "A");
      EXPECT_TRUE(sub) << sub.error().Message();
      if (sub) {
        sub_ = *sub;
        EXPECT_FALSE(pool_->Serve(sub_, [h](const nrpc::Msg& m) { return h->Take(m); }));
      }
    } else {
      auto sub = conn_->QueueSubscribe("tovu.default.actoragent.A.>", "A", [h](nrpc::Msg m) { h->Handler(m); });
      EXPECT_TRUE(sub) << sub.error().Message();
      if (sub) sub_ = *sub;
    }
    EXPECT_FALSE(conn_->Flush(5s));
  }
  ~ServedActor() {
    if (sub_ != nullptr) sub_->Unsubscribe();
    pool_->Close(1s);
  }
  nrpc::WorkerPool& Pool() { return *pool_; }

 private:
  nrpc::NatsConnPtr conn_;
  std::shared_ptr<nrpc::WorkerPool> pool_;
  std::shared_ptr<api::ActorAgentHandler> handler_;
  nrpc::SubscriptionPtr sub_;
};

// A pool for a test, which has threads to spare: a pool that cannot start
// ends the test program.
inline std::shared_ptr<nrpc::WorkerPool> StartedPool(uint64_t size, uint64_t max_pending, base::Duration wait) {
  auto pool = nrpc::WorkerPool::New(base::Context::Background(), size, max_pending, wait);
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().Message().c_str());
    std::abort();
  }
  return std::move(*pool);
}

// The program's pool: one worker, nothing queued, 1 s wait.
inline std::shared_ptr<nrpc::WorkerPool> ProgramPool() { return StartedPool(1, 0, 1s); }

inline api::ActorProcessRequest SampleRequest(const std::string& node = "node-1") {
  api::ActorProcessRequest req;
  req.Context.emplace();
  req.Context->ProcessID = *record::UUIDFromString("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  req.Context->NodeID = node;
  api::ActorProcessRequest_Input in;
  in.Name = "in";
  req.Inputs.push_back(in);
  return req;
}

inline api::ActorProcessingState State(api::ActorProcessingState_Status status, const std::string& node) {
  api::ActorProcessingState st;
  st.Context.ProcessID = *record::UUIDFromString("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  st.Context.NodeID = node;
  st.Status = status;
  return st;
}

}  // namespace tovu::testutil
