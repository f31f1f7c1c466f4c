// CRC-32C throughput: the table path, the hardware path (three interleaved
// CRC-instruction streams), ISA-L's crc32_iscsi called directly (the
// strongest library at hand), Crc32c (what Checksum uses: the hardware path
// below kCrc32cIsalMin bytes, ISA-L from there) and, as the yardstick, memcpy
// of the same buffer. Targets: Crc32c at most ISA-L's time on large buffers
// and no slower than the hardware path on small ones. Checksums run over every item that is sent or
// received, so the hardware path should stay within a small factor of
// copying the bytes (target: at least half of memcpy at 768000 bytes, the
// envelope fragment limit).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <isa-l/crc.h>

#include "record/checksum.h"

namespace {

std::vector<uint8_t> Buffer(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 17);
  return v;
}

void BM_Crc32cTable(benchmark::State& state) {
  auto buf = Buffer(state.range(0));
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = tovu::record::Crc32cTable(crc, buf.data(), buf.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Crc32cHardware(benchmark::State& state) {
  if (!tovu::record::HasHardwareCrc32c()) state.SkipWithError("no CRC-32C instruction");
  auto buf = Buffer(state.range(0));
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = tovu::record::Crc32cHardware(crc, buf.data(), buf.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Crc32c(benchmark::State& state) {
  auto buf = Buffer(state.range(0));
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = tovu::record::Crc32c(crc, buf.data(), buf.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The library itself, with its own register convention (no inversions).
void BM_IsalCrc32Iscsi(benchmark::State& state) {
  auto buf = Buffer(state.range(0));
  unsigned int crc = 0xFFFFFFFF;
  for (auto _ : state) {
    crc = crc32_iscsi(buf.data(), static_cast<int>(buf.size()), crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
  auto src = Buffer(state.range(0));
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Both over the same buffer, timed in alternation so that they see the same
// machine state; reports the hardware CRC throughput as a fraction of
// memcpy's ("hw_over_memcpy", 1.0 = as fast as copying).
void BM_Crc32cHardwareOverMemcpy(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto src = Buffer(state.range(0));
  std::vector<uint8_t> dst(src.size());
  Clock::duration crc_time{}, copy_time{};
  uint32_t crc = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    crc = tovu::record::Crc32cHardware(crc, src.data(), src.size());
    benchmark::DoNotOptimize(crc);
    auto t1 = Clock::now();
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
    auto t2 = Clock::now();
    crc_time += t1 - t0;
    copy_time += t2 - t1;
  }
  double bytes = double(state.iterations()) * double(state.range(0));
  double crc_s = std::chrono::duration<double>(crc_time).count();
  double copy_s = std::chrono::duration<double>(copy_time).count();
  state.counters["hw_GBps"] = bytes / crc_s / 1e9;
  state.counters["memcpy_GBps"] = bytes / copy_s / 1e9;
  state.counters["hw_over_memcpy"] = copy_s / crc_s;
}

// Crc32c and ISA-L's crc32_iscsi over the same buffer, timed in alternation
// so that a loaded machine slows both alike; "ours_over_isal" is Crc32c's
// time over ISA-L's (at most 1.0 is the target on large buffers).
void BM_Crc32cOverIsal(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto buf = Buffer(state.range(0));
  Clock::duration ours{}, isal{};
  uint32_t a = 0;
  unsigned int b = 0xFFFFFFFF;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < 16; ++i) a = tovu::record::Crc32c(a, buf.data(), buf.size());
    benchmark::DoNotOptimize(a);
    auto t1 = Clock::now();
    for (int i = 0; i < 16; ++i) b = crc32_iscsi(buf.data(), static_cast<int>(buf.size()), b);
    benchmark::DoNotOptimize(b);
    auto t2 = Clock::now();
    ours += t1 - t0;
    isal += t2 - t1;
  }
  state.counters["ours_over_isal"] =
      std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(isal).count();
}

BENCHMARK(BM_Crc32cTable)->Arg(64)->Arg(51200)->Arg(768000);
BENCHMARK(BM_Crc32cHardware)->Arg(64)->Arg(128)->Arg(255)->Arg(256)->Arg(1024)->Arg(51200)->Arg(768000);
BENCHMARK(BM_Crc32c)->Arg(64)->Arg(128)->Arg(255)->Arg(256)->Arg(1024)->Arg(51200)->Arg(768000);
BENCHMARK(BM_IsalCrc32Iscsi)->Arg(64)->Arg(128)->Arg(255)->Arg(256)->Arg(1024)->Arg(51200)->Arg(768000);
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(51200)->Arg(768000);
BENCHMARK(BM_Crc32cHardwareOverMemcpy)->Arg(768000);
BENCHMARK(BM_Crc32cOverIsal)->Arg(64)->Arg(768000);

}  // namespace

BENCHMARK_MAIN();
