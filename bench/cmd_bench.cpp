// The built tovu-client program end to end, on a loopback TLS nats-server
// started by the benchmark.
//
// BM_EmitOurs: one run of `tovu-client emit emitter -` with an envelope of
// one event of 10000 text items of 10000 bytes (100 MB of items, about 130
// fragments) on standard input, from the start of the process to its end:
// reading the JSON, connecting, sending every fragment through the
// emitter's output and waiting for each acknowledgement of a raw broker.
// Its counter peak_rss/input is the program's peak resident size over the
// size of its input.
// The emitter's account is not registered: the program connects
// anonymously, which asks nothing of the bus before the output is sent.
// BM_EmitRaw: natsConnection_Request of the very requests the raw broker
// received from the last run of the program, one after the other, decoded
// and acknowledged by the same broker. BM_EmitRawProgram: the same from a
// program of its own (bench/raw_emit.cpp), timed like BM_EmitOurs from the
// start of its process to its end. All count the bytes of those requests.
//
// BM_ServeReady: the time from starting `tovu-client serve` with one worker
// (service "demo.hello") until the sentinel receives its ActorReady; the
// account was registered beforehand with `tovu-client register`, and the
// bus peer program plays identity, the actor list and the sentinel. Each
// run is then stopped with SIGTERM once it logged "Now Running" and must end
// with status 0 (not timed).
//
// The raw connections have the options of ours (TLS, no reconnection, no
// pings, every publish written at once). The ratio ours/raw of emit is
// printed at the end. The benchmark stops its programs and its server and
// removes its temporary folder when it ends.
#include <benchmark/benchmark.h>
#include <nats/nats.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/tovu.rec.h"
#include "base/clock.h"
#include "base/format.h"
#include "record/uuid.h"
#include "bench_env.h"
#include "raw_broker.h"
#include "serve_config.h"
#include "support/process.h"
#include "support/temp_dir.h"

#ifndef TOVU_CLIENT_BIN
#error "TOVU_CLIENT_BIN must name the built program"
#endif
#ifndef TOVU_RAW_EMIT_BIN
#error "TOVU_RAW_EMIT_BIN must name the built raw emit program"
#endif
#ifndef TOVU_BUS_PEER_BIN
#error "TOVU_BUS_PEER_BIN must name the built peer program"
#endif

namespace {

using namespace std::chrono_literals;
using namespace tovu;
using testsupport::ChildProcess;

constexpr size_t kItems = 10000;
constexpr size_t kItemSize = 10000;

// The envelope of BM_EmitOurs in its JSON form.
std::string EnvelopeJSON() {
  const std::string item(kItemSize, 'x');
  std::string out;
  out.reserve(kItems * (kItemSize + 3) + 100);
  out += R"({"events": [{"type": "bench.blob", "encoding": "text", "items": [)";
  for (size_t i = 0; i < kItems; ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += item;
    out += '"';
  }
  out += "]}]}\n";
  return out;
}

// The bytes of the items that the requests carry.
size_t ItemBytes(const std::vector<base::Bytes>& reqs) {
  size_t n = 0;
  for (const base::Bytes& r : reqs) {
    api::OutputRequest req;
    if (req.UnmarshalShared(r) || !req.Envelope) continue;
    for (const api::Event& e : req.Envelope->Events) {
      for (const record::Item& item : e.Items) n += item.size();
    }
  }
  return n;
}

// What the benchmarks share: the server, the raw caller, the raw broker and
// the folder of the programs' configurations. Made by main before the runs
// and destroyed after them.
class Env : public bench::BenchEnv {
 public:
  Env() = default;
  ~Env() { StopResponder(); }  // before the broker goes

  base::Error Start() {
    if (base::Error err = StartServer("tovu-cmd-bench")) return err;
    if (base::Error err = broker.Serve(*this)) return err;

    emit_config = dir.File("emit.yaml");
    if (base::Error err = dir.Write("emit.yaml", base::Sprintf("account-name: bench-emit\n"
                                                               "nats-url: %s\n"
                                                               "actors:\n"
                                                               "  emitter:\n"
                                                               "    id: %s\n"
                                                               "    kind: emitter\n",
                                                               server->Url(), record::UUIDV4()->String()))) {
      return err;
    }
    if (base::Error err = dir.Write("bench-emit.certs", testsupport::RootCaCertsFile(certs->CaPem()))) return err;
    envelope_file = dir.File("envelope.json");
    return dir.Write("envelope.json", EnvelopeJSON());
  }

  bench::RawBroker broker;
  std::string emit_config;
  std::string envelope_file;
};

Env* g_env = nullptr;  // set by main for the runs

// ---- emit ----

// The requests of the last run of the program.
std::vector<base::Bytes> g_fragments;

void BM_EmitOurs(benchmark::State& st) {
  Env& e = *g_env;
  const std::string log = e.dir.File("emit.log");
  e.broker.TakeRequests();
  std::vector<base::Bytes> reqs;
  std::string failure;
  for (auto _ : st) {
    std::filesystem::remove(log);
    base::Error err = testsupport::RunProgram({TOVU_CLIENT_BIN, "--config", e.emit_config, "emit", "emitter", "-"},
                                              log, 300s, e.envelope_file);
    reqs = e.broker.TakeRequests();
    if (err) {
      failure = err.Message();
      break;
    }
  }
  if (failure.empty() && ItemBytes(reqs) != kItems * kItemSize) {
    failure = base::Sprintf("the broker received %d bytes of items instead of %d", ItemBytes(reqs), kItems * kItemSize);
  }
  if (!failure.empty()) {
    st.SkipWithError(failure.c_str());
    return;
  }
  bench::CountRequests(st, reqs);
  // The largest peak resident size of the programs waited for so far: the
  // runs of the program, far larger than the certificate tools run before.
  struct rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  st.counters["peak_rss/input"] =
      static_cast<double>(ru.ru_maxrss) * 1024.0 / static_cast<double>(std::filesystem::file_size(e.envelope_file));
  g_fragments = std::move(reqs);
}

void BM_EmitRaw(benchmark::State& st) {
  Env& e = *g_env;
  bench::RunRawRequests(st, e.raw, e.broker, g_fragments, "run BM_EmitOurs first");
}

// BM_EmitRawProgram: the same requests sent by the raw-emit program, timed
// like BM_EmitOurs from the start of its process to its end (reading its
// input of requests, connecting with TLS, each request answered).
void BM_EmitRawProgram(benchmark::State& st) {
  Env& e = *g_env;
  if (g_fragments.empty()) {
    st.SkipWithError("run BM_EmitOurs first");
    return;
  }
  const std::string requests = e.dir.File("requests.bin");
  {
    std::string framed;
    for (const base::Bytes& r : g_fragments) {
      const uint64_t n = r.size();
      framed.append(reinterpret_cast<const char*>(&n), 8);
      framed.append(r.str());
    }
    if (base::Error err = e.dir.Write("requests.bin", framed)) {
      st.SkipWithError(err.Message().c_str());
      return;
    }
  }
  const std::string log = e.dir.File("raw-emit.log");
  e.broker.TakeRequests();
  std::string failure;
  for (auto _ : st) {
    base::Error err =
        testsupport::RunProgram({TOVU_RAW_EMIT_BIN, e.server->Url(), e.certs->CaFile()}, log, 300s, requests);
    std::vector<base::Bytes> reqs = e.broker.TakeRequests();
    if (err) {
      failure = err.Message();
      break;
    }
  }
  if (!failure.empty()) {
    st.SkipWithError(failure.c_str());
    return;
  }
  bench::CountRequests(st, g_fragments);
}

// ---- serve ----

// The bus of BM_ServeReady: the bus peer program knowing the account and
// its worker, and the account registered by the program. Stops the peer
// when destroyed.
struct ServeBus {
  std::string config;
  std::string worker_id;
  ChildProcess peer;

  base::Error Start(const Env& e) {
    worker_id = record::UUIDV4()->String();
    const std::string account_id = record::UUIDV4()->String();
    auto written = bench::WriteHelloServeConfig(e.dir, "bench-serve", e.server->Url(), worker_id, e.certs->CaPem());
    if (!written) return written.error();
    config = *written;
    const std::string ready = e.dir.File("peer.ready");
    std::filesystem::remove(ready);
    auto proc = ChildProcess::Spawn({TOVU_BUS_PEER_BIN, "--url", e.server->Url(), "--ca", e.certs->CaFile(),
                                     "--ca-key", e.certs->Ca().key_file, "--account-id", account_id, "--actor",
                                     worker_id + ":worker:hello", "--ready", ready},
                                    e.dir.File("peer.log"));
    if (!proc) return proc.error();
    peer = std::move(*proc);
    const auto deadline = base::DeadlineAfter(30s);
    while (!std::filesystem::exists(ready)) {
      if (!peer.Running() || base::Clock::now() >= deadline) {
        return base::Errorf("the bus peer did not start: %s",
                            testsupport::ReadFile(e.dir.File("peer.log")).value_or(""));
      }
      std::this_thread::sleep_for(10ms);
    }
    return testsupport::RunProgram({TOVU_CLIENT_BIN, "--config", config, "register"}, e.dir.File("register.log"));
  }
};

// A sync subscription of the raw observer to one subject, in place on the
// server; unsubscribed when destroyed.
class Observer {
 public:
  Observer(natsConnection* nc, const std::string& subject) {
    if (natsConnection_SubscribeSync(&sub_, nc, subject.c_str()) == NATS_OK && natsConnection_Flush(nc) == NATS_OK) {
      return;
    }
    if (sub_ != nullptr) natsSubscription_Destroy(sub_);
    sub_ = nullptr;
  }
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;
  ~Observer() {
    if (sub_ == nullptr) return;
    natsSubscription_Unsubscribe(sub_);
    natsSubscription_Destroy(sub_);
  }

  bool Ok() const { return sub_ != nullptr; }
  // Waits at most `timeout_ms` for the next message; true when one came.
  bool Next(int64_t timeout_ms) {
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, sub_, timeout_ms) != NATS_OK) return false;
    natsMsg_Destroy(m);
    return true;
  }

 private:
  natsSubscription* sub_ = nullptr;
};

void BM_ServeReady(benchmark::State& st) {
  Env& e = *g_env;
  ServeBus bus;
  if (base::Error err = bus.Start(e)) {
    st.SkipWithError(err.Message().c_str());
    return;
  }
  const std::string ready = "tovu.default.sentinel.actorready." + bus.worker_id;
  const std::string log = e.dir.File("serve.log");
  std::string failure;
  for (auto _ : st) {
    std::filesystem::remove(log);
    // A new subscription each run: no message of an earlier process counts.
    Observer sentinel(e.raw, ready);
    if (!sentinel.Ok()) {
      failure = "cannot observe " + ready;
      break;
    }
    const auto start = base::Clock::now();
    auto proc = ChildProcess::Spawn({TOVU_CLIENT_BIN, "--config", bus.config, "serve"}, log);
    if (!proc) {
      failure = proc.error().Message();
      break;
    }
    const bool announced = sentinel.Next(30000);
    const auto end = base::Clock::now();
    if (!announced) {
      failure = "no ActorReady within 30 s: " + testsupport::ReadFile(log).value_or("");
      break;  // proc's destructor stops it
    }
    st.SetIterationTime(std::chrono::duration<double>(end - start).count());
    // The stop signals are caught from "Now Running" on; a SIGTERM before
    // would end the process unannounced.
    const auto deadline = base::DeadlineAfter(30s);
    while (testsupport::ReadFile(log).value_or("").find("[INF] Now Running\n") == std::string::npos &&
           base::Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    kill(proc->Pid(), SIGTERM);
    if (!proc->WaitFor(30s) || !WIFEXITED(proc->Status()) || WEXITSTATUS(proc->Status()) != 0) {
      failure = "serve did not end in order on SIGTERM: " + testsupport::ReadFile(log).value_or("");
      break;
    }
  }
  if (!failure.empty()) st.SkipWithError(failure.c_str());
}

BENCHMARK(BM_EmitOurs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmitRaw)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmitRawProgram)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServeReady)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return tovu::bench::RunWithEnv(argc, argv, "cmd_bench", g_env, {{"BM_EmitOurs", "BM_EmitRaw"}, {"BM_EmitOurs", "BM_EmitRawProgram"}});
}
