// Cost of recording RPC metrics: a counter increment and a summary
// observation on an existing series, alone and from several threads at once.
// Every call and served request records two or three of them, so each should
// stay well below a microsecond (target: under 200 ns single-threaded).
#include <benchmark/benchmark.h>

#include "api/rpc_metrics.h"

namespace {

void BM_CounterInc(benchmark::State& state) {
  auto& v = tovu::api::clientCallsForBroker();
  for (auto _ : state) v.Inc({"Output", "protobuf", "success"});
}
BENCHMARK(BM_CounterInc)->ThreadRange(1, 8);

void BM_SummaryObserve(benchmark::State& state) {
  auto& v = tovu::api::clientRCTForBroker();
  double x = 0.001;
  for (auto _ : state) {
    v.Observe({"Output"}, x);
    x = x * 1.0001 + 1e-6;
    if (x > 10) x = 0.001;
  }
}
BENCHMARK(BM_SummaryObserve)->ThreadRange(1, 8);

}  // namespace

BENCHMARK_MAIN();
