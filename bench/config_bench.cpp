// Reading configuration files: ReadInConfig over files of many keys at one
// level (10,000 and 40,000 keys: the time per key should stay flat, since
// reading is linear in the file's size) and over a file holding one key of
// 20,000 dotted parts (refused at once), in each of the five formats.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "tools/config_store.h"

namespace {

const char* const kFormats[] = {"json", "toml", "yaml", "properties", "hcl"};

// A scratch directory for the files, removed at exit.
const std::string& Dir() {
  static const std::string dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "tovu-config-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    static std::string removed = templ;
    std::atexit([] { std::filesystem::remove_all(removed); });
    return templ;
  }();
  return dir;
}

std::string WideText(const std::string& format, int keys) {
  std::string out = format == "json" ? "{" : "";
  for (int i = 0; i < keys; ++i) {
    const std::string k = "setting-number-" + std::to_string(i);
    const std::string v = std::to_string(i);
    if (format == "json") out += (i ? ",\"" : "\"") + k + "\":" + v;
    if (format == "toml" || format == "hcl") out += k + " = " + v + "\n";
    if (format == "yaml") out += k + ": " + v + "\n";
    if (format == "properties") out += k + "=" + v + "\n";
  }
  if (format == "json") out += "}";
  return out;
}

std::string DeepText(const std::string& format, int parts) {
  std::string key;
  for (int i = 0; i < parts; ++i) key += i ? ".p" : "p";
  if (format == "json") return "{\"" + key + "\": 1}";
  if (format == "yaml") return key + ": 1\n";
  if (format == "properties") return key + "=1\n";
  return key + " = 1\n";
}

std::string WriteFile(const std::string& name, const std::string& text) {
  const std::string path = Dir() + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return path;
}

void BM_ReadWideFile(benchmark::State& state, const char* format) {
  const int keys = static_cast<int>(state.range(0));
  const std::string path = WriteFile("wide-" + std::to_string(keys) + "." + format, WideText(format, keys));
  const long faults = tovu::bench::MinorFaults();
  for (auto _ : state) {
    tovu::tools::ConfigStore store;
    store.SetConfigFile(path);
    if (store.ReadInConfig()) state.SkipWithError("the file does not read");
    benchmark::DoNotOptimize(store);
  }
  tovu::bench::SetFaultsPerIteration(state, faults);
  state.counters["ns_per_key"] = benchmark::Counter(static_cast<double>(keys),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(path)));
}

void BM_RefuseDeepKey(benchmark::State& state, const char* format) {
  const std::string path = WriteFile(std::string("deep.") + format, DeepText(format, 20000));
  for (auto _ : state) {
    tovu::tools::ConfigStore store;
    store.SetConfigFile(path);
    if (!store.ReadInConfig()) state.SkipWithError("the deep key was read");
  }
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  state.counters["max_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void Register() {
  // The deep files first: max_rss_mb is the peak of the process so far.
  for (const char* f : kFormats) {
    benchmark::RegisterBenchmark((std::string("ReadInConfig/deep20000/") + f).c_str(), BM_RefuseDeepKey, f)
        ->Unit(benchmark::kMicrosecond);
  }
  for (const char* f : kFormats) {
    benchmark::RegisterBenchmark((std::string("ReadInConfig/wide/") + f).c_str(), BM_ReadWideFile, f)
        ->Arg(10000)
        ->Arg(40000)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
