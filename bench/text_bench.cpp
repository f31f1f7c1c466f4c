// Equality and one-line text form of an envelope fragment at the byte limit
// (1 event x 1000 items x 768 bytes = 768000 item bytes), ours against the
// strongest fair baselines on the same data:
//   - Equal against memcmp of the same item bytes (the floor of any
//     comparison) and against libprotobuf's MessageDifferencer::Equals on its
//     generated classes;
//   - String against libprotobuf's ShortDebugString, at 500 and 1000 items to
//     show linear growth.
// The two records compared are equal and hold their bytes in separate
// buffers, so every byte is read.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include <google/protobuf/util/message_differencer.h>

#include "api/tovu.rec.h"
#include "bench_support.h"
#include "tovu/tovu.pb.h"

namespace {

using namespace tovu;

constexpr size_t kItemSize = 768;

api::Envelope MakeEnvelope(int items) {
  api::Envelope env;
  env.ID.bytes[0] = 1;
  api::Event& ev = env.Events.emplace_back();
  ev.ID.bytes[0] = 2;
  env.EventIDs.push_back(ev.ID);
  ev.Type = "bench.event";
  ev.Index = 1;
  ev.ItemCount = static_cast<uint64_t>(items);
  ev.Checksum = record::Checksum(0x12345678u);
  for (int i = 0; i < items; ++i) {
    std::string payload(kItemSize, static_cast<char>('a' + (i % 26)));
    payload[i % kItemSize] = static_cast<char>(i);
    ev.Items.push_back(record::Item::FromString(payload));
  }
  env.Last = true;
  return env;
}

::tovu::Envelope Reference(const api::Envelope& env) {
  ::tovu::Envelope ref;
  auto bytes = env.Marshal();
  if (!bytes || !ref.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) std::abort();
  return ref;
}

void SetBytes(benchmark::State& state, int items) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * items * static_cast<int64_t>(kItemSize));
}

void BM_Equal_Ours(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const api::Envelope a = MakeEnvelope(n), b = MakeEnvelope(n);
  for (auto _ : state) {
    bool eq = a.Equal(b);
    benchmark::DoNotOptimize(eq);
    if (!eq) state.SkipWithError("not equal");
  }
  SetBytes(state, n);
}

void BM_Equal_Memcmp(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const api::Envelope a = MakeEnvelope(n), b = MakeEnvelope(n);
  const auto& x = a.Events[0].Items;
  const auto& y = b.Events[0].Items;
  for (auto _ : state) {
    bool eq = true;
    for (size_t i = 0; i < x.size(); ++i) eq &= std::memcmp(x[i].data(), y[i].data(), kItemSize) == 0;
    benchmark::DoNotOptimize(eq);
  }
  SetBytes(state, n);
}

void BM_Equal_LibprotobufDifferencer(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const ::tovu::Envelope a = Reference(MakeEnvelope(n)), b = Reference(MakeEnvelope(n));
  for (auto _ : state) {
    bool eq = google::protobuf::util::MessageDifferencer::Equals(a, b);
    benchmark::DoNotOptimize(eq);
    if (!eq) state.SkipWithError("not equal");
  }
  SetBytes(state, n);
}

void BM_String_Ours(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const api::Envelope a = MakeEnvelope(n);
  size_t len = 0;
  const long faults = bench::MinorFaults();
  for (auto _ : state) {
    std::string s = a.String();
    len = s.size();
    benchmark::DoNotOptimize(s);
  }
  bench::SetFaultsPerIteration(state, faults);
  state.counters["text_bytes"] = static_cast<double>(len);
  SetBytes(state, n);
}

void BM_String_LibprotobufShortDebugString(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const ::tovu::Envelope a = Reference(MakeEnvelope(n));
  size_t len = 0;
  const long faults = bench::MinorFaults();
  for (auto _ : state) {
    std::string s = a.ShortDebugString();
    len = s.size();
    benchmark::DoNotOptimize(s);
  }
  bench::SetFaultsPerIteration(state, faults);
  state.counters["text_bytes"] = static_cast<double>(len);
  SetBytes(state, n);
}

BENCHMARK(BM_Equal_Ours)->Arg(1000);
BENCHMARK(BM_Equal_Memcmp)->Arg(1000);
BENCHMARK(BM_Equal_LibprotobufDifferencer)->Arg(1000);
BENCHMARK(BM_String_Ours)->Arg(500)->Arg(1000);
BENCHMARK(BM_String_LibprotobufShortDebugString)->Arg(500)->Arg(1000);

}  // namespace

int main(int argc, char** argv) {
  return tovu::bench::RunBenchmarks(argc, argv, [](const tovu::bench::Times& times) {
    tovu::bench::PrintOursOverRaw(times, {{"BM_Equal_Ours", "BM_Equal_LibprotobufDifferencer"},
                                          {"BM_String_Ours", "BM_String_LibprotobufShortDebugString"}});
  });
}
