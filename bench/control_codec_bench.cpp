// Binary codec speed of the control schema's largest record: a
// PMProcessQueryReply of 20 process-manager entries, each with its process
// and 10 log entries, against libprotobuf's generated class of the same
// schema, on the same bytes, in the same run.
//
// Marshal writes a new buffer on both sides; Unmarshal decodes into one
// reused record on both sides (libprotobuf's on an arena, reset per
// iteration). After the run the ratio libprotobuf time / our time is printed
// per direction (above 1.0: ours is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <google/protobuf/arena.h>

#include "api/control/control.rec.h"
#include "tovu/control.pb.h"
#include "bench_support.h"

namespace {

using namespace tovu;

record::UUID MakeID(uint32_t seed) {
  record::UUID id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(seed * 31 + static_cast<uint32_t>(i));
  return id;
}

api::control::PMProcessQueryReply MakeReply() {
  api::control::PMProcessQueryReply reply;
  for (uint32_t p = 0; p < 20; ++p) {
    api::PMProcess& pm = reply.PMProcessList.emplace_back();
    pm.Process.ID = MakeID(p);
    pm.Process.TriggerEmitterID = MakeID(p + 100);
    pm.Process.TriggerEnvelopeID = MakeID(p + 200);
    pm.Process.PipelineID = MakeID(7);
    pm.Process.Status = api::Process_Status::RUNNING;
    pm.Process.State = "{\"node\":\"transform\",\"step\":" + std::to_string(p) + "}";
    pm.Process.CreatedAt = base::Time::Unix(1765800000 + p, 123456789);
    pm.Level = api::LogLevel::WARNING;
    pm.Status = api::PMProcess_Status::OPENED;
    pm.Comment = "retried after a broker restart";
    for (uint32_t l = 0; l < 10; ++l) {
      api::LogEntry& e = pm.Logs.emplace_back();
      e.EnvelopeID = MakeID(p * 10 + l + 300);
      e.ActorID = MakeID(l);
      e.ProcessID = pm.Process.ID;
      e.NodeID = "node-" + std::to_string(l);
      e.Message.Time = base::Time::Unix(1765800100 + l, 5000 * l);
      e.Message.Level = l % 3 == 0 ? api::LogLevel::ERROR : api::LogLevel::NOTICE;
      e.Message.Text = "worker " + std::to_string(l) + " processed the fragment in 12 ms";
    }
  }
  return reply;
}

struct Data {
  api::control::PMProcessQueryReply ours = MakeReply();
  ::tovu::control::PMProcessQueryReply ref;
  std::string bytes;
  Data() {
    bytes.assign(ours.Marshal()->str());
    ref.ParseFromString(bytes);
    std::string again;
    ref.SerializeToString(&again);
    if (again != bytes) std::fprintf(stderr, "warning: the reference encodes the record differently\n");
  }
};

Data& TheData() {
  static Data d;
  return d;
}

void BM_Marshal_ours(benchmark::State& st) {
  const Data& d = TheData();
  for (auto _ : st) {
    auto b = d.ours.Marshal();
    benchmark::DoNotOptimize(b);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(d.bytes.size()));
}

void BM_Marshal_libprotobuf(benchmark::State& st) {
  const Data& d = TheData();
  for (auto _ : st) {
    std::string out;
    d.ref.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(d.bytes.size()));
}

void BM_Unmarshal_ours(benchmark::State& st) {
  const Data& d = TheData();
  const base::ByteView in(reinterpret_cast<const uint8_t*>(d.bytes.data()), d.bytes.size());
  api::control::PMProcessQueryReply m;
  for (auto _ : st) {
    m.Reset();
    auto err = m.Unmarshal(in);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(m);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(d.bytes.size()));
}

void BM_Unmarshal_libprotobuf(benchmark::State& st) {
  const Data& d = TheData();
  google::protobuf::Arena arena;
  auto* m = google::protobuf::Arena::Create<::tovu::control::PMProcessQueryReply>(&arena);
  for (auto _ : st) {
    bool ok = m->ParseFromString(d.bytes);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(d.bytes.size()));
}

BENCHMARK(BM_Marshal_ours);
BENCHMARK(BM_Marshal_libprotobuf);
BENCHMARK(BM_Unmarshal_ours);
BENCHMARK(BM_Unmarshal_libprotobuf);

void PrintRatios(const bench::Times& times) {
  std::printf("\nPMProcessQueryReply (%zu bytes): libprotobuf time / our time (above 1.0: ours is faster)\n",
              TheData().bytes.size());
  for (const char* op : {"Marshal", "Unmarshal"}) {
    auto ours = times.find(std::string("BM_") + op + "_ours");
    auto ref = times.find(std::string("BM_") + op + "_libprotobuf");
    if (ours == times.end() || ref == times.end() || ours->second <= 0) continue;
    std::printf("  %-10s %6.2f\n", op, ref->second / ours->second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return bench::RunBenchmarks(argc, argv, PrintRatios);
}
