// The client end to end against raw NATS requests of the same bytes, on a
// loopback TLS nats-server started by the benchmark.
//
// BM_ProcessOurs: one processing request to a worker actor of a started
// Client whose service returns at once: a raw caller publishes the
// ActorProcessRequest to "tovu.default.actoragent.<id>.process" with an inbox
// of its own and reads the state record and the end record.
// BM_ProcessRaw: natsConnection_Request of the same request bytes, answered
// by a raw responder with the bytes of the state record.
// BM_ProcessFloor: the messages of ours in the same order over raw libnats,
// the floor of the processing protocol: the caller of BM_ProcessOurs
// publishes the request to "bench.floor"; the raw responder subscribes
// "<reply>.heartbeat" (synchronously), publishes the state record,
// unsubscribes the heartbeat subject and publishes the end record (EOS
// counting one record).
//
// BM_ProcessInterleaved: the three requests above in one run, in blocks of
// 32 of each kind taking turns (the order of the kinds rotating from one
// iteration to the next), each request timed on its own; the first two of a
// block are not counted. It reports the medians as "ours ns", "raw ns" and
// "floor ns", and their ratios: the three kinds meet the same load at the
// same moments, so on a shared machine its ratios are much steadier than
// those of three runs made one after the other.
//
// BM_SendOurs/<items>: one output through the Client's envelope sender
// (OpenOutput, AddItems, Close), every fragment acknowledged by a raw
// broker; 10000 items of 7600 bytes (about 100 fragments near 768000
// bytes) and 10000 items of 100 bytes (fragments of 1000 items).
// BM_SendRaw/<items>: natsConnection_Request of the very requests the raw
// broker received for the same output, one after the other, decoded and
// acknowledged by the same broker.
// BM_SendFloor/<items>: the same requests over raw libnats, each reply to a
// fresh inbox subject of its own subscribed one request ahead and limited to
// one message, as ours are (natsConnection_Request's replies share one
// wildcard subscription instead): the floor of sending with a reply subject
// per request.
//
// BM_Reconnect: the time from the restart of the server (on the same port)
// until the supervisor of a started Client holds a new connection; the
// supervisor tries once a second.
//
// Both raw connections have the options of ours (TLS, no reconnection, no
// pings, every publish written at once). The ratios ours/raw are printed at
// the end. The benchmark stops its client and server and removes its
// temporary folders when it ends.
//
// A processing request is a few loopback round trips, each waking idle
// threads, so on a shared machine runs made one after the other meet
// different load. Their ratios are steadier from repetitions in random
// interleaved order (the ratios then use the medians), and steadier still
// in BM_ProcessInterleaved:
//   client_bench --benchmark_filter=Process --benchmark_repetitions=7
//                --benchmark_enable_random_interleaving=true
// The send runs cannot be interleaved so: the raw ones replay the requests
// the broker received from ours.
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/tovu.rec.h"
#include "base/format.h"
#include "client/actor.h"
#include "client/actor_service.h"
#include "client/client.h"
#include "client/envelope_sender.h"
#include "client/persistent_store.h"
#include "logger/discard_logger.h"
#include "record/item.h"
#include "nrpc/encoding.h"
#include "nrpc/nrpc.rec.h"
#include "bench_env.h"
#include "raw_broker.h"
#include "tools/pem.h"

namespace {

using namespace std::chrono_literals;
using namespace tovu;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "client_bench: %s\n", what.c_str());
  std::exit(1);
}

class TrivialService final : public ActorProcessService {
 public:
  base::Error Process(const ActorProcessingContextPtr&) override { return nullptr; }
};

const bool kRegistered = [] {
  RegisterActorService("bench.trivial", [](const ActorPtr&) { return std::make_shared<TrivialService>(); });
  return true;
}();

base::Bytes Encoded(const record::Message& m) {
  auto b = m.Marshal();
  if (!b) Die(b.error().Message());
  return *b;
}

// ---- The raw responders ----

// Answers every request with the bytes given.
struct FixedReply {
  base::Bytes payload;
};

void ReplyFixed(natsConnection* nc, natsSubscription*, natsMsg* m, void* closure) {
  const auto* r = static_cast<const FixedReply*>(closure);
  natsConnection_Publish(nc, natsMsg_GetReply(m), r->payload.data(), static_cast<int>(r->payload.size()));
  natsMsg_Destroy(m);
}

// Answers every request as a processing request is answered: the heartbeat
// subscription, the state record, the heartbeat unsubscription, the end
// record.
struct ProcessingReplies {
  base::Bytes state;
  base::Bytes end;
};

void ReplyAsProcessing(natsConnection* nc, natsSubscription*, natsMsg* m, void* closure) {
  const auto* r = static_cast<const ProcessingReplies*>(closure);
  const char* reply = natsMsg_GetReply(m);
  const std::string heartbeat = std::string(reply) + ".heartbeat";
  natsSubscription* beats = nullptr;
  if (natsConnection_SubscribeSync(&beats, nc, heartbeat.c_str()) == NATS_OK) {
    natsConnection_Publish(nc, reply, r->state.data(), static_cast<int>(r->state.size()));
    natsSubscription_Unsubscribe(beats);
    natsSubscription_Destroy(beats);
    natsConnection_Publish(nc, reply, r->end.data(), static_cast<int>(r->end.size()));
  }
  natsMsg_Destroy(m);
}

// What the benchmarks share: the server, the started Client with its
// worker, the raw caller and the raw responders. Made by main before the
// runs and destroyed after them.
class Env : public bench::BenchEnv {
 public:
  Env() = default;
  ~Env() {
    client.reset();  // joins its tasks while the server still runs
    StopResponder();  // before the broker and the reply go
  }

  base::Error Start() {
    if (base::Error err = StartServer("tovu-bench")) return err;

    actor_id = *record::UUIDV4();
    api::ActorProcessingState state;
    state.Status = api::ActorProcessingState_Status::SUCCESS;
    state.Context.ProcessID = *record::UUIDV4();
    state.Context.NodeID = "node-1";
    state_reply_.payload = Encoded(state);
    api::ActorProcessRequest req;
    req.Context = state.Context;
    process_request = Encoded(req);

    if (base::Error err = Subscribe("bench.process", ReplyFixed, &state_reply_)) return err;
    processing_replies_.state = state_reply_.payload;
    nrpc::Error eos;
    eos.Type = nrpc::Error_Type::EOS;
    eos.MsgCount = 1;
    auto end = nrpc::EncodeErrorReply(nrpc::kProtobufEncoding, eos);
    if (!end) return end.error();
    processing_replies_.end = *end;
    if (base::Error err = Subscribe("bench.floor", ReplyAsProcessing, &processing_replies_)) return err;
    if (base::Error err = broker.Serve(*this)) return err;

    COptions opts;
    opts.Name = "bench";
    opts.Type = api::Account_Type::ACTOR;
    opts.ConnOptions.url = server->Url();
    opts.ConnOptions.connect_timeout = 2s;
    opts.TLS.RootCAs.push_back(tools::DecodePEM(certs->CaPem())->der);
    auto store = NewFilePersistentStore(dir.File("pstore.db"));
    if (!store) return store.error();
    opts.PersistentStore = std::move(*store);
    ActorOptions worker;
    worker.Actor.ID = actor_id;
    worker.Actor.Name = "worker";
    worker.Actor.Kind = api::Actor_Kind::WORKER;
    worker.Service.Type = "bench.trivial";
    opts.ActorList = {worker};
    auto made = NewClient(std::move(opts), std::make_shared<logger::DiscardLogger>());
    if (!made) return made.error();
    client = std::move(*made);
    if (base::Error err = client->Startup(true)) return err;
    actor = client->GetActor(actor_id);
    if (!actor) return base::Error::New("no actor");
    return nullptr;
  }

  bench::RawBroker broker;
  std::unique_ptr<Client> client;
  ActorPtr actor;
  record::UUID actor_id;
  base::Bytes process_request;

 private:
  FixedReply state_reply_;
  ProcessingReplies processing_replies_;
};

Env* g_env = nullptr;  // set by main for the runs

// ---- Processing ----

// The caller of processing requests: publishes each request with an inbox
// of its own and reads replies until the end record, which must be EOS after
// one state record.
class ProcessingCaller {
 public:
  explicit ProcessingCaller(Env& e) : e_(e) {
    natsInbox_Create(&inbox_);
    natsConnection_SubscribeSync(&sub_, e_.raw, inbox_);
    natsConnection_Flush(e_.raw);
  }
  ~ProcessingCaller() {
    natsSubscription_Unsubscribe(sub_);
    natsSubscription_Destroy(sub_);
    natsInbox_Destroy(inbox_);
  }
  ProcessingCaller(const ProcessingCaller&) = delete;
  ProcessingCaller& operator=(const ProcessingCaller&) = delete;

  // One request on `subject`; the failure, if any.
  std::optional<std::string> Call(const std::string& subject) {
    natsConnection_PublishRequest(e_.raw, subject.c_str(), inbox_, e_.process_request.data(),
                                  static_cast<int>(e_.process_request.size()));
    int states = 0;
    std::optional<nrpc::Error> end;
    while (!end) {
      natsMsg* m = nullptr;
      if (natsSubscription_NextMsg(&m, sub_, 5000) != NATS_OK) break;
      const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(m));
      const size_t len = static_cast<size_t>(natsMsg_GetDataLength(m));
      if (len > 1 && data[0] == 0) {
        end.emplace();
        if (base::Error err = end->Unmarshal(base::ByteView(data + 1, len - 1))) end->Message = err.Message();
      } else if (len > 1) {
        ++states;
      }
      natsMsg_Destroy(m);
    }
    if (end && end->Type == nrpc::Error_Type::EOS && states == 1) return std::nullopt;
    return end ? "processing ended with: " + end->Message : "no end of the processing reply";
  }

 private:
  Env& e_;
  natsInbox* inbox_ = nullptr;
  natsSubscription* sub_ = nullptr;
};

// One raw request/reply of the same request bytes; the failure, if any.
std::optional<std::string> CallRaw(Env& e) {
  natsMsg* reply = nullptr;
  natsStatus s = natsConnection_Request(&reply, e.raw, "bench.process", e.process_request.data(),
                                        static_cast<int>(e.process_request.size()), 5000);
  if (s != NATS_OK) return natsStatus_GetText(s);
  natsMsg_Destroy(reply);
  return std::nullopt;
}

std::string OursSubject() { return "tovu.default.actoragent." + g_env->actor_id.String() + ".process"; }

void RunProcessing(benchmark::State& st, const std::string& subject) {
  ProcessingCaller caller(*g_env);
  std::string failure;
  for (auto _ : st) {
    if (auto err = caller.Call(subject)) {
      failure = *err;
      st.SkipWithError(failure.c_str());
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_ProcessOurs(benchmark::State& st) { RunProcessing(st, OursSubject()); }

void BM_ProcessFloor(benchmark::State& st) { RunProcessing(st, "bench.floor"); }

void BM_ProcessRaw(benchmark::State& st) {
  std::string failure;
  for (auto _ : st) {
    if (auto err = CallRaw(*g_env)) {
      failure = *err;
      st.SkipWithError(failure.c_str());
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void BM_ProcessInterleaved(benchmark::State& st) {
  constexpr int kBlock = 32;
  constexpr int kSkipped = 2;  // the first of a block meet the threads the last kind left
  enum Kind { kOurs, kRaw, kFloor, kKinds };
  ProcessingCaller caller(*g_env);
  const std::string ours = OursSubject();
  std::vector<double> ns[kKinds];
  std::string failure;
  int first = 0;
  for (auto _ : st) {
    for (int k = 0; k < kKinds && failure.empty(); ++k) {
      const int kind = (first + k) % kKinds;
      for (int i = 0; i < kBlock; ++i) {
        const auto start = std::chrono::steady_clock::now();
        std::optional<std::string> err = kind == kOurs  ? caller.Call(ours)
                                         : kind == kRaw ? CallRaw(*g_env)
                                                        : caller.Call("bench.floor");
        const auto took = std::chrono::steady_clock::now() - start;
        if (err) {
          failure = *err;
          break;
        }
        if (i >= kSkipped) ns[kind].push_back(std::chrono::duration<double, std::nano>(took).count());
      }
    }
    if (!failure.empty()) {
      st.SkipWithError(failure.c_str());
      return;
    }
    first = (first + 1) % kKinds;
  }
  const double o = Median(ns[kOurs]), r = Median(ns[kRaw]), f = Median(ns[kFloor]);
  st.counters["ours ns"] = o;
  st.counters["raw ns"] = r;
  st.counters["floor ns"] = f;
  st.counters["ours/raw"] = r > 0 ? o / r : 0;
  st.counters["ours/floor"] = f > 0 ? o / f : 0;
}

// ---- Envelope sending ----

constexpr int kItems = 10000;

int ItemSize(int64_t arg) { return static_cast<int>(arg); }

// The requests of the last output the broker received, per item size.
std::map<int, std::vector<base::Bytes>> g_fragments;

void BM_SendOurs(benchmark::State& st) {
  Env& e = *g_env;
  const int size = ItemSize(st.range(0));
  std::vector<record::Item> items;
  items.reserve(kItems);
  const base::Bytes one = base::Bytes::FromString(std::string(static_cast<size_t>(size), 'x'));
  for (int i = 0; i < kItems; ++i) items.push_back(one);
  e.broker.TakeRequests();
  std::vector<base::Bytes> reqs;
  for (auto _ : st) {
    auto out = e.actor->OpenOutput(nullptr, "default", {"t"});
    base::Error err = out->AddItems("t", items);
    if (!err) err = out->Close();
    if (err) {
      st.SkipWithError(err.Message().c_str());
      break;
    }
    reqs = e.broker.TakeRequests();
  }
  bench::CountRequests(st, reqs);
  g_fragments[size] = std::move(reqs);
}

void BM_SendRaw(benchmark::State& st) {
  Env& e = *g_env;
  bench::RunRawRequests(st, e.raw, e.broker, g_fragments[ItemSize(st.range(0))], "run BM_SendOurs first");
}

void BM_SendFloor(benchmark::State& st) {
  Env& e = *g_env;
  bench::RunFloorRequests(st, e.raw, e.broker, g_fragments[ItemSize(st.range(0))], "run BM_SendOurs first");
}

// ---- Reconnection ----

void BM_Reconnect(benchmark::State& st) {
  Env& e = *g_env;
  for (auto _ : st) {
    nrpc::NatsConnPtr before = e.client->GetConn();
    e.server->Stop();
    // The supervisor notices the loss and forgets the connection.
    auto deadline = base::DeadlineAfter(20s);
    while (e.client->GetConn() == before && base::Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (base::Error err = e.server->Restart()) {
      st.SkipWithError(err.Message().c_str());
      return;
    }
    const auto restarted = base::Clock::now();
    deadline = base::DeadlineAfter(20s);
    nrpc::NatsConnPtr now;
    while ((now = e.client->GetConn()) == nullptr && base::Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (now == nullptr) {
      st.SkipWithError("no reconnection");
      return;
    }
    st.SetIterationTime(std::chrono::duration<double>(base::Clock::now() - restarted).count());
  }
}

BENCHMARK(BM_ProcessOurs)->UseRealTime();
BENCHMARK(BM_ProcessRaw)->UseRealTime();
BENCHMARK(BM_ProcessFloor)->UseRealTime();
BENCHMARK(BM_ProcessInterleaved)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendOurs)->Arg(7600)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendRaw)->Arg(7600)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendFloor)->Arg(7600)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reconnect)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return tovu::bench::RunWithEnv(argc, argv, "client_bench", g_env,
                                 {{"BM_ProcessOurs", "BM_ProcessRaw"}, {"BM_ProcessOurs", "BM_ProcessFloor"},
                                  {"BM_ProcessInterleaved.ours", "BM_ProcessInterleaved.raw"},
                                  {"BM_ProcessInterleaved.ours", "BM_ProcessInterleaved.floor"}, {"BM_SendOurs", "BM_SendRaw"}, {"BM_SendOurs", "BM_SendFloor"}});
}
