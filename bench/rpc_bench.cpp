// The RPC conventions against raw NATS requests, on a loopback TLS
// nats-server started by the benchmark.
//
// BM_UnaryOurs / BM_UnaryRaw: one request/reply round trip through
// nrpc::Call (encode, subscribe a fresh reply subject, publish, wait, decode)
// against natsConnection_Request with the same payload bytes, for payloads of
// 0 B, 1 KiB and 768000 B. One raw responder echoes every request.
// BM_UnaryAdapter: nrpc::Call through the program's reply-subject adapter.
//
// BM_StreamOurs / BM_StreamRaw: a streamed call of N records of 1 KiB and
// its end record, through nrpc::StreamCall and Next, against a raw inbox
// subscription read with natsSubscription_NextMsg. One raw publisher answers
// each request with the N records and the end record.
//
// Both raw connections write each publish at once, as ours do. The ratios
// ours/raw are printed at the end (target: within 1.3x). The benchmark stops
// its server and removes its temporary folders when it ends.
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "api/tovu.rec.h"
#include "base/context.h"
#include "base/format.h"
#include "nrpc/call.h"
#include "nrpc/encoding.h"
#include "nrpc/nats_conn.h"
#include "bench_env.h"
#include "tools/inbox_adapters.h"

namespace {

using namespace std::chrono_literals;
using namespace tovu;

constexpr int kStreamRecordSize = 1024;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "rpc_bench: %s\n", what.c_str());
  std::exit(1);
}

// A record whose binary form is exactly `size` bytes (0: the empty record).
api::StringReply RecordOfSize(int size) {
  api::StringReply r;
  if (size == 0) return r;
  for (int n = size - 2; n > 0; --n) {
    r.Value.assign(static_cast<size_t>(n), 'x');
    if (r.Size() == size) return r;
  }
  Die("no record of that size");
}

// The number of records the publisher streams for each request.
std::atomic<int> g_stream_count{0};

void Echo(natsConnection* nc, natsSubscription*, natsMsg* m, void*) {
  natsConnection_Publish(nc, natsMsg_GetReply(m), natsMsg_GetData(m), natsMsg_GetDataLength(m));
  natsMsg_Destroy(m);
}

void StreamRecords(natsConnection* nc, natsSubscription*, natsMsg* m, void*) {
  static const base::Bytes record = *RecordOfSize(kStreamRecordSize).Marshal();
  const int n = g_stream_count.load();
  const char* reply = natsMsg_GetReply(m);
  for (int i = 0; i < n; ++i) {
    natsConnection_Publish(nc, reply, record.data(), static_cast<int>(record.size()));
  }
  nrpc::Error eos;
  eos.Type = nrpc::Error_Type::EOS;
  eos.MsgCount = static_cast<uint32_t>(n);
  auto end = *nrpc::EncodeErrorReply("protobuf", eos);
  natsConnection_Publish(nc, reply, end.data(), static_cast<int>(end.size()));
  natsMsg_Destroy(m);
}

// What the benchmarks share: the server, our connection (plain and through
// the reply-subject adapter), the raw caller and the raw responder. Made by
// main before the runs and destroyed after them, which closes every
// connection, stops the server and removes its temporary folders.
class Env : public bench::BenchEnv {
 public:
  Env() = default;
  ~Env() {
    adapter.reset();
    if (ours != nullptr) ours->Close();
  }

  base::Error Start() {
    if (base::Error err = StartServer("tovu-rpc-bench")) return err;

    nrpc::ConnectOptions o;
    o.url = server->Url();
    o.name = "bench-ours";
    o.root_ca_pems = {certs->CaPem()};
    auto conn = nrpc::Connect(o);
    if (!conn) return conn.error();
    ours = *conn;
    auto adapted = tools::NewClientConn(ours, "bench-account");
    if (!adapted) return adapted.error();
    adapter = *adapted;
    tools::InstallReplyInboxRule();

    if (base::Error err = Subscribe("bench.echo", Echo, nullptr)) return err;
    return Subscribe("bench.stream", StreamRecords, nullptr);
  }

  nrpc::NatsConnPtr ours;
  std::shared_ptr<tools::CustomInboxPrefixConn> adapter;
};

Env* g_env = nullptr;  // set by main for the runs

void UnaryOurs(benchmark::State& st, nrpc::NatsConn& conn) {
  const api::StringReply req = RecordOfSize(static_cast<int>(st.range(0)));
  api::StringReply reply;
  for (auto _ : st) {
    if (base::Error err = nrpc::Call(req, &reply, conn, "bench.echo", "protobuf", 5s)) {
      st.SkipWithError(err.Message().c_str());
      break;
    }
  }
  st.SetBytesProcessed(st.iterations() * st.range(0) * 2);
}

void BM_UnaryOurs(benchmark::State& st) { UnaryOurs(st, *g_env->ours); }
void BM_UnaryAdapter(benchmark::State& st) { UnaryOurs(st, *g_env->adapter); }

void BM_UnaryRaw(benchmark::State& st) {
  Env& e = *g_env;
  const base::Bytes payload = *RecordOfSize(static_cast<int>(st.range(0))).Marshal();
  for (auto _ : st) {
    natsMsg* reply = nullptr;
    natsStatus s = natsConnection_Request(&reply, e.raw, "bench.echo", payload.data(),
                                          static_cast<int>(payload.size()), 5000);
    if (s != NATS_OK) {
      st.SkipWithError(natsStatus_GetText(s));
      break;
    }
    benchmark::DoNotOptimize(natsMsg_GetData(reply));
    natsMsg_Destroy(reply);
  }
  st.SetBytesProcessed(st.iterations() * st.range(0) * 2);
}

void BM_StreamOurs(benchmark::State& st) {
  Env& e = *g_env;
  const int n = static_cast<int>(st.range(0));
  g_stream_count = n;
  const nrpc::Void req;
  api::StringReply rec;
  for (auto _ : st) {
    auto s = nrpc::StreamCall(base::Context::Background(), e.ours, "bench.stream", req, "protobuf", 5s);
    if (!s) {
      st.SkipWithError(s.error().Message().c_str());
      break;
    }
    int got = 0;
    base::Error err;
    while (!(err = (*s)->Next(&rec))) ++got;
    if (err != nrpc::ErrEndOfStream || got != n) {
      st.SkipWithError(err.Message().c_str());
      break;
    }
  }
  st.SetItemsProcessed(st.iterations() * n);
}

void BM_StreamRaw(benchmark::State& st) {
  Env& e = *g_env;
  const int n = static_cast<int>(st.range(0));
  g_stream_count = n;
  for (auto _ : st) {
    natsInbox* inbox = nullptr;
    natsInbox_Create(&inbox);
    natsSubscription* sub = nullptr;
    natsConnection_SubscribeSync(&sub, e.raw, inbox);
    natsSubscription_SetPendingLimits(sub, 256, -1);
    natsConnection_PublishRequest(e.raw, "bench.stream", inbox, nullptr, 0);
    int got = 0;
    bool ended = false;
    while (!ended) {
      natsMsg* m = nullptr;
      if (natsSubscription_NextMsg(&m, sub, 5000) != NATS_OK) break;
      if (natsMsg_GetDataLength(m) > 0 && natsMsg_GetData(m)[0] == 0) {
        ended = true;
      } else {
        ++got;
      }
      natsMsg_Destroy(m);
    }
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
    natsInbox_Destroy(inbox);
    if (!ended || got != n) {
      st.SkipWithError("raw stream incomplete");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations() * n);
}

BENCHMARK(BM_UnaryOurs)->Arg(0)->Arg(1024)->Arg(768000)->UseRealTime();
BENCHMARK(BM_UnaryRaw)->Arg(0)->Arg(1024)->Arg(768000)->UseRealTime();
BENCHMARK(BM_UnaryAdapter)->Arg(0)->Arg(1024)->Arg(768000)->UseRealTime();
BENCHMARK(BM_StreamOurs)->Arg(10)->Arg(200)->UseRealTime();
BENCHMARK(BM_StreamRaw)->Arg(10)->Arg(200)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return tovu::bench::RunWithEnv(argc, argv, "rpc_bench", g_env,
                                 {{"BM_UnaryOurs", "BM_UnaryRaw"}, {"BM_UnaryAdapter", "BM_UnaryRaw"}, {"BM_StreamOurs", "BM_StreamRaw"}});
}
