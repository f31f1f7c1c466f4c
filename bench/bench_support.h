// What the benchmarks against raw NATS share: a raw libnats connection with
// the options of ours, a console reporter that keeps the real time per
// iteration of every run and prints the ratios ours / raw, and the main that
// runs them over an environment.
//
// Thread safety: used by the benchmark's main thread only.
#pragma once

#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"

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

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (!r.error_occurred && r.iterations > 0) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // For each pair (ours, raw) of name prefixes: every run named ours
  // followed by a suffix ("/1024") against the run named raw with the same
  // suffix.
  void PrintRatios(const std::vector<std::pair<std::string, std::string>>& pairs) const {
    std::printf("\nours / raw (real time per iteration):\n");
    for (const auto& [name, ours] : times_) {
      for (const auto& [mine, raw] : pairs) {
        if (name.rfind(mine, 0) != 0) continue;
        auto it = times_.find(raw + name.substr(mine.size()));
        if (it == times_.end() || it->second <= 0) continue;
        std::printf("  %-32s %6.2fx\n", name.c_str(), ours / it->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

// The main of a benchmark over an environment: starts `Env` (its Start
// returns an error; `program` names the failure), publishes it in `global`
// for the runs, runs the benchmarks with a RatioReporter printing `pairs`,
// then destroys the environment, which cleans up what it started.
template <class Env>
int RunWithEnv(int argc, char** argv, const char* program, Env*& global,
               const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto env = std::make_unique<Env>();
  if (base::Error err = env->Start()) {
    std::fprintf(stderr, "%s: %s\n", program, err.Message().c_str());
    return 1;  // env's destructor cleans up what was started
  }
  global = env.get();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(pairs);
  global = nullptr;
  env.reset();
  benchmark::Shutdown();
  return 0;
}

}  // namespace tovu::bench
