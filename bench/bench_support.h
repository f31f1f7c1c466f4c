// What every benchmark program's main shares: a console reporter that keeps
// the real time per iteration of every run for the ratios printed after the
// runs, the printing of ours / raw for pairs of runs, and the main that runs
// the benchmarks named on the command line and then prints the ratios.
//
//   return tovu::bench::RunBenchmarks(argc, argv, [](const tovu::bench::Times& t) { ... print ratios ... });
//
// Thread safety: used by the benchmark's main thread only.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovu::bench {

// Real time per iteration by run name ("BM_SendOurs/100").
using Times = std::map<std::string, double>;

// The suffix of the counters in which a run reports the times of parts of
// its own, in nanoseconds: the counter "ours ns" of the run "BM_X" is kept
// as the time "BM_X.ours".
inline constexpr std::string_view kPartTimeSuffix = " ns";

// Console output as usual, plus the real time per iteration of every run
// that did not fail, by run name, and the part times its counters hold (see
// kPartTimeSuffix). With repetitions the time kept is the median of the
// repetitions (also when only the aggregates are reported).
class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations <= 0) continue;
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median") {
        const std::string name = r.run_name.str();
        times_[name] = r.GetAdjustedRealTime();
        for (const auto& [counter, value] : r.counters) {
          if (counter.size() <= kPartTimeSuffix.size() || !counter.ends_with(kPartTimeSuffix)) continue;
          times_[name + "." + counter.substr(0, counter.size() - kPartTimeSuffix.size())] = value.value;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  const Times& times() const { return times_; }

 private:
  Times times_;
};

// For each pair (ours, raw) of name prefixes: every run named ours followed
// by a suffix ("/1024") against the run named raw with the same suffix.
inline void PrintOursOverRaw(const Times& times, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::printf("\nours / raw (real time per iteration):\n");
  for (const auto& [name, ours] : times) {
    for (const auto& [mine, raw] : pairs) {
      if (name.rfind(mine, 0) != 0) continue;
      auto it = times.find(raw + name.substr(mine.size()));
      if (it == times.end() || it->second <= 0) continue;
      std::printf("  %-32s / %-28s %6.2fx\n", name.c_str(), raw.c_str(), ours / it->second);
    }
  }
}

// The minor page faults of the process so far: a run's count after minus
// before, over its iterations, is the pages it touched afresh per iteration
// (memory the allocator gave back to the system and took again).
inline long MinorFaults() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// Sets the counter "faults" of a run that began with `before` =
// MinorFaults(): page faults per iteration.
inline void SetFaultsPerIteration(benchmark::State& state, long before) {
  state.counters["faults"] = benchmark::Counter(static_cast<double>(MinorFaults() - before),
                                                benchmark::Counter::kAvgIterations);
}

// Reads the benchmark flags of the command line; false when it holds others
// (they are printed).
inline bool InitBenchmarks(int& argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  return !benchmark::ReportUnrecognizedArguments(argc, argv);
}

// Runs the benchmarks the flags name with a TimesReporter, then calls
// print_ratios with the times kept.
template <class PrintRatios>
void RunAndPrint(PrintRatios print_ratios) {
  TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter.times());
}

// The main of a benchmark program without an environment.
template <class PrintRatios>
int RunBenchmarks(int argc, char** argv, PrintRatios print_ratios) {
  if (!InitBenchmarks(argc, argv)) return 1;
  RunAndPrint(print_ratios);
  benchmark::Shutdown();
  return 0;
}

}  // namespace tovu::bench
