// Logging throughput and the cost of error reporting for the caller.
//
// BM_FileLogger vs BM_RawWrite: lines per second through the file back-end
// (formatting, label, process ID, one write(2) under the logger's lock)
// against write(2) of the same lines formatted beforehand, with 1 and 8
// threads on one file opened for appending; BM_FileLoggerWithTime adds the
// date and time to each line.
//
// BM_ErrorfReporting*: the time an Errorf caller spends when its lines are
// also reported to an error-reporting endpoint that answers after 2 s, while
// the reports still fit the queue and once the queue is full (dropped and
// logged), next to BM_ErrorfPlain without reporting.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "client/error_reporting_logger.h"
#include "logger/line_logger.h"
#include "tests/support/http_test_server.h"

namespace {

using namespace std::chrono_literals;

std::string BenchFile(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string("tovu-bench-") + name)).string();
}

// One shared file logger; the file is emptied when a run starts.
std::shared_ptr<tovu::logger::LineLogger> SharedFileLogger() {
  static std::shared_ptr<tovu::logger::LineLogger> log = [] {
    std::string path = BenchFile("logger.log");
    std::filesystem::remove(path);
    return *tovu::logger::NewFileLogger(path, false, false, false, true);
  }();
  return log;
}

int SharedRawFd() {
  static int fd = [] {
    std::string path = BenchFile("raw.log");
    std::filesystem::remove(path);
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  }();
  return fd;
}

void TruncateBoth() {
  std::filesystem::resize_file(BenchFile("logger.log"), 0);
  std::filesystem::resize_file(BenchFile("raw.log"), 0);
}

void BM_FileLogger(benchmark::State& state) {
  auto log = SharedFileLogger();
  SharedRawFd();
  if (state.thread_index() == 0) TruncateBoth();
  int i = 0;
  for (auto _ : state) log->Noticef("request %d of actor %s handled in %d ms", i++, std::string("counter"), 12);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileLogger)->Threads(1)->Threads(8)->UseRealTime();

// The same with date and time on each line (the stamp is part of the cost).
void BM_FileLoggerWithTime(benchmark::State& state) {
  static std::shared_ptr<tovu::logger::LineLogger> log = [] {
    std::string path = BenchFile("timed.log");
    std::filesystem::remove(path);
    return *tovu::logger::NewFileLogger(path, true, false, false, true);
  }();
  if (state.thread_index() == 0) std::filesystem::resize_file(BenchFile("timed.log"), 0);
  int i = 0;
  for (auto _ : state) log->Noticef("request %d of actor %s handled in %d ms", i++, std::string("counter"), 12);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileLoggerWithTime)->Threads(1)->Threads(8)->UseRealTime();

void BM_RawWrite(benchmark::State& state) {
  SharedFileLogger();
  int fd = SharedRawFd();
  if (state.thread_index() == 0) TruncateBoth();
  // The line the logger writes, formatted once.
  const std::string line = "[" + std::to_string(::getpid()) + "] [INF] request 1234 of actor counter handled in 12 ms\n";
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWrite)->Threads(1)->Threads(8)->UseRealTime();

struct ReportingSetup {
  explicit ReportingSetup(size_t capacity)
      : server(tovu::testsupport::HttpReply{200, "OK", {}, "{}", 2000ms}) {
    tovu::logger::ErrorReportClientOptions options;
    options.queue_capacity = capacity;
    auto made = tovu::logger::ErrorReportClient::New(
        "http://pub@127.0.0.1:" + std::to_string(server.port()) + "/1", options);
    client = std::shared_ptr<tovu::logger::ErrorReportClient>(std::move(*made));
    std::string path = BenchFile("reporting.log");
    std::filesystem::remove(path);
    log = tovu::NewErrorReportingLogger(client, *tovu::logger::NewFileLogger(path, false, false, false, true));
  }
  tovu::testsupport::HttpTestServer server;  // destroyed last
  std::shared_ptr<tovu::logger::ErrorReportClient> client;
  std::shared_ptr<tovu::ErrorReportingLogger> log;
};

// Every report is queued: the caller formats, writes its line and queues.
void BM_ErrorfReportingQueued(benchmark::State& state) {
  ReportingSetup setup(100000);
  int i = 0;
  for (auto _ : state) setup.log->Errorf("Could not process %s: %d", std::string("envelope"), i++);
  state.SetItemsProcessed(state.iterations());
  state.counters["dropped"] = static_cast<double>(setup.client->Dropped());
}
BENCHMARK(BM_ErrorfReportingQueued)->Iterations(20000);

// The queue is full: each report is dropped and a failure line is logged.
void BM_ErrorfReportingQueueFull(benchmark::State& state) {
  ReportingSetup setup(10);
  for (int i = 0; i < 20; ++i) setup.log->Errorf("fill %d", i);
  int i = 0;
  for (auto _ : state) setup.log->Errorf("Could not process %s: %d", std::string("envelope"), i++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ErrorfReportingQueueFull);

void BM_ErrorfPlain(benchmark::State& state) {
  std::string path = BenchFile("plain.log");
  std::filesystem::remove(path);
  auto log = *tovu::logger::NewFileLogger(path, false, false, false, true);
  int i = 0;
  for (auto _ : state) log->Errorf("Could not process %s: %d", std::string("envelope"), i++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ErrorfPlain);

}  // namespace

BENCHMARK_MAIN();
