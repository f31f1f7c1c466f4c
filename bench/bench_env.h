// What the benchmarks against raw NATS start: test certificates, a loopback
// TLS nats-server, a raw caller and a raw responder connected with the
// options of ours, the responder's subscriptions and a temporary folder; and
// the main that runs the benchmarks over such an environment.
//
//   class Env : public bench::BenchEnv {
//    public:
//     base::Error Start() {
//       if (base::Error err = StartServer("tovu-bench")) return err;
//       return Subscribe("bench.echo", Echo, nullptr);
//     }
//   };
//   Env* g_env = nullptr;
//   int main(int argc, char** argv) { return bench::RunWithEnv(argc, argv, "x_bench", g_env, {{"BM_Ours", "BM_Raw"}}); }
//
// Destroying the environment destroys the subscriptions, closes the raw
// connections, stops the server and removes the server's, the
// certificates' and the environment's folders. A derived environment's own
// members (a client, a connection of ours) go first, while the server still
// runs; one whose responder's handlers use its members stops the responder
// first (StopResponder).
//
// Thread safety: made, started and destroyed by the benchmark's main
// thread; the raw connections are libnats connections, usable from any
// thread.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "bench_support.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace tovu::bench {

// A raw connection to `url` with the options of nrpc::Connect: TLS trusting
// `ca_pem` with the server's name checked as 127.0.0.1, no reconnection, no
// pings, no "no responders", and every publish written at once instead of
// waiting for the client's flusher.
inline base::Error RawConnect(const std::string& url, const std::string& ca_pem, natsConnection** out) {
  natsOptions* o = nullptr;
  natsOptions_Create(&o);
  natsOptions_SetURL(o, url.c_str());
  natsOptions_SetSecure(o, true);
  natsOptions_SetExpectedHostname(o, "127.0.0.1");
  natsOptions_SetCATrustedCertificates(o, ca_pem.c_str());
  natsOptions_SetAllowReconnect(o, false);
  natsOptions_SetPingInterval(o, 0);
  natsOptions_DisableNoResponders(o, true);
  natsOptions_SetSendAsap(o, true);
  natsStatus s = natsConnection_Connect(out, o);
  natsOptions_Destroy(o);
  if (s != NATS_OK) return base::Errorf("raw connect: %s", natsStatus_GetText(s));
  return nullptr;
}

class BenchEnv {
 public:
  BenchEnv() = default;
  BenchEnv(const BenchEnv&) = delete;
  BenchEnv& operator=(const BenchEnv&) = delete;
  ~BenchEnv() {
    StopResponder();
    if (raw != nullptr) {
      natsConnection_Close(raw);
      natsConnection_Destroy(raw);
    }
    server.reset();
    certs.reset();
  }

  std::unique_ptr<testsupport::TestCerts> certs;
  std::unique_ptr<testsupport::NatsServer> server;
  testsupport::TempDir dir;       // the environment's own folder
  natsConnection* raw = nullptr;  // the raw caller

 protected:
  // Makes the certificates, starts the server, makes the folder (its name
  // begins with `dir_prefix`) and connects the raw caller and responder.
  base::Error StartServer(const std::string& dir_prefix) {
    auto made_certs = testsupport::TestCerts::Make();
    if (!made_certs) return made_certs.error();
    certs = std::move(*made_certs);
    auto made_server = testsupport::NatsServer::Start(*certs);
    if (!made_server) return made_server.error();
    server = std::move(*made_server);
    auto made_dir = testsupport::TempDir::Make(dir_prefix);
    if (!made_dir) return made_dir.error();
    dir = std::move(*made_dir);
    if (base::Error err = RawConnect(server->Url(), certs->CaPem(), &raw)) return err;
    return RawConnect(server->Url(), certs->CaPem(), &responder_);
  }

 public:
  // Subscribes the raw responder to `subject` with `handler` (on libnats's
  // delivery thread) and waits until the subscription is in place on the
  // server. It lasts until the environment goes.
  base::Error Subscribe(const char* subject, natsMsgHandler handler, void* closure) {
    natsSubscription* sub = nullptr;
    if (natsConnection_Subscribe(&sub, responder_, subject, handler, closure) != NATS_OK) {
      return base::Errorf("raw responder: cannot subscribe to %s", subject);
    }
    subs_.push_back(sub);
    if (natsSubscription_SetOnCompleteCB(sub, &BenchEnv::HandlerDone, &done_) != NATS_OK) {
      return base::Errorf("raw responder: cannot follow the subscription to %s", subject);
    }
    ++done_.expected;
    if (natsConnection_Flush(responder_) != NATS_OK) return base::Error::New("raw responder: cannot flush");
    return nullptr;
  }

  // Unsubscribes the responder, waits (at most 10 s) until the handlers'
  // delivery threads have ended, destroys the subscriptions and closes the
  // responder: no handler runs after it returns. An environment whose
  // handlers use its own members calls it first in its destructor; the
  // base's destructor calls it too.
  void StopResponder() {
    for (natsSubscription* s : subs_) natsSubscription_Unsubscribe(s);
    {
      std::unique_lock<std::mutex> lock(done_.mu);
      done_.cv.wait_for(lock, std::chrono::seconds(10), [this] { return done_.ended >= done_.expected; });
    }
    for (natsSubscription* s : subs_) natsSubscription_Destroy(s);
    subs_.clear();
    if (responder_ == nullptr) return;
    natsConnection_Close(responder_);
    natsConnection_Destroy(responder_);
    responder_ = nullptr;
  }

 private:
  // The subscriptions followed and those whose delivery thread has ended.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    int expected = 0;  // the main thread's only
    int ended = 0;     // guarded by mu
  };

  static void HandlerDone(void* closure) {
    auto* done = static_cast<Done*>(closure);
    std::lock_guard<std::mutex> lock(done->mu);
    ++done->ended;
    done->cv.notify_all();
  }

  natsConnection* responder_ = nullptr;
  std::vector<natsSubscription*> subs_;
  Done done_;
};

// The main of a benchmark over an environment: starts `Env` (its Start
// returns an error; `program` names the failure), publishes it in `global`
// for the runs, runs the benchmarks and prints ours / raw for `pairs`, then
// destroys the environment, which cleans up what it started.
template <class Env>
int RunWithEnv(int argc, char** argv, const char* program, Env*& global,
               const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (!InitBenchmarks(argc, argv)) return 1;
  auto env = std::make_unique<Env>();
  if (base::Error err = env->Start()) {
    std::fprintf(stderr, "%s: %s\n", program, err.Message().c_str());
    return 1;  // env's destructor cleans up what was started
  }
  global = env.get();
  RunAndPrint([&pairs](const Times& times) { PrintOursOverRaw(times, pairs); });
  global = nullptr;
  env.reset();
  benchmark::Shutdown();
  return 0;
}

}  // namespace tovu::bench
