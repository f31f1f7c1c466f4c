// Logging throughput and the cost of error reporting for the caller.
//
// BM_FileLogger vs BM_SnprintfWrite: lines per second through the file
// back-end (formatting, label, process ID, one write(2)) against snprintf of
// the same line into a buffer on the stack and write(2) of it, the lines
// byte for byte those of the logger, with 1 and 8 threads on one file opened
// for appending; BM_FileLoggerWithTime and BM_SnprintfWriteWithTime add the
// local date and time to each line (the zone's offset looked up once a
// second, as the logger does). BM_RawWrite writes one line formatted
// beforehand: the floor of both.
//
// BM_ErrorfReporting*: the time an Errorf caller spends when its lines are
// also reported to an error-reporting endpoint that answers after 2 s, while
// the reports still fit the queue and once the queue is full (dropped and
// logged), next to BM_ErrorfPlain without reporting.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.h"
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

int SharedFd(const char* name) {
  std::string path = BenchFile(name);
  std::filesystem::remove(path);
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
}

// The logger's line, formatted with snprintf and written with one write(2).
void BM_SnprintfWrite(benchmark::State& state) {
  static const int fd = SharedFd("snprintf.log");
  if (state.thread_index() == 0) std::filesystem::resize_file(BenchFile("snprintf.log"), 0);
  const int pid = static_cast<int>(::getpid());
  const std::string actor = "counter";
  int i = 0;
  char buf[256];
  for (auto _ : state) {
    int n = std::snprintf(buf, sizeof buf, "[%d] [INF] request %d of actor %s handled in %d ms\n", pid, i++,
                          actor.c_str(), 12);
    benchmark::DoNotOptimize(::write(fd, buf, static_cast<size_t>(n)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnprintfWrite)->Threads(1)->Threads(8)->UseRealTime();

// The same with the local date and time, "2006/01/02 15:04:05.000000 ".
void BM_SnprintfWriteWithTime(benchmark::State& state) {
  static const int fd = SharedFd("snprintf-timed.log");
  if (state.thread_index() == 0) std::filesystem::resize_file(BenchFile("snprintf-timed.log"), 0);
  const int pid = static_cast<int>(::getpid());
  const std::string actor = "counter";
  int i = 0;
  char buf[256];
  time_t second = -1;
  struct tm local {};
  for (auto _ : state) {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != second) {
      ::localtime_r(&ts.tv_sec, &local);
      second = ts.tv_sec;
    }
    int n = std::snprintf(buf, sizeof buf,
                          "[%d] %04d/%02d/%02d %02d:%02d:%02d.%06ld [INF] request %d of actor %s handled in %d ms\n",
                          pid, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          local.tm_sec, ts.tv_nsec / 1000, i++, actor.c_str(), 12);
    benchmark::DoNotOptimize(::write(fd, buf, static_cast<size_t>(n)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnprintfWriteWithTime)->Threads(1)->Threads(8)->UseRealTime();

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

int main(int argc, char** argv) {
  return tovu::bench::RunBenchmarks(argc, argv, [](const tovu::bench::Times& times) {
    tovu::bench::PrintOursOverRaw(times, {{"BM_FileLogger/", "BM_SnprintfWrite/"},
                                          {"BM_FileLoggerWithTime/", "BM_SnprintfWriteWithTime/"}});
  });
}
