// Binary codec speed: our generated records against libprotobuf's generated
// classes of the same schema, on the same data, in the same run.
//
// Cases: envelope fragments (1 event x 1000 items x 768 bytes; 50 events x 20
// items x 64 bytes), an ActorProcessRequest with two inputs, a small
// EnvelopeAck. Per case and direction, the libprotobuf side runs in each of
// its usual forms, so that ours is compared with the strongest of them:
//   Marshal:    a new buffer per call (ours: Marshal; libprotobuf:
//               SerializeToString into a new string);
//   MarshalTo:  both write into one preallocated buffer;
//   Unmarshal:  ours into a new record from borrowed bytes ("ours", one copy
//               of the input for the items) and from a shared buffer
//               ("ours_shared", the items share it); libprotobuf into
//               a new message ("new"), into one message reused across calls
//               ("reused"), and into a message on an arena that is reset
//               after each call ("arena").
// After the run, our time / libprotobuf's time is printed for every pair
// (below 1.0: ours is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <google/protobuf/arena.h>

#include "api/tovu.rec.h"
#include "tovu/tovu.pb.h"
#include "bench_support.h"

namespace {

using namespace tovu;

record::UUID MakeID(uint8_t seed) {
  record::UUID id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(seed * 31 + i);
  return id;
}

api::Envelope MakeEnvelope(int events, int items, size_t item_size, uint8_t seed) {
  api::Envelope env;
  env.ID = MakeID(seed);
  for (int e = 0; e < events; ++e) {
    api::Event& ev = env.Events.emplace_back();
    ev.ID = MakeID(static_cast<uint8_t>(seed + e + 1));
    env.EventIDs.push_back(ev.ID);
    ev.Type = "bench.event";
    ev.Index = 1;
    ev.ItemCount = static_cast<uint64_t>(items);
    ev.Checksum = record::Checksum(0x12345678u + static_cast<uint32_t>(e));
    for (int i = 0; i < items; ++i) {
      std::string payload(item_size, static_cast<char>('a' + (i % 26)));
      ev.Items.push_back(record::Item::FromString(payload));
    }
  }
  env.Last = true;
  return env;
}

api::ActorProcessRequest MakeProcessRequest() {
  api::ActorProcessRequest req;
  req.Context.emplace();
  req.Context->ProcessID = MakeID(7);
  req.Context->NodeID = "node-1";
  for (int i = 0; i < 2; ++i) {
    api::ActorProcessRequest_Input& in = req.Inputs.emplace_back();
    in.Name = i == 0 ? "input" : "config";
    in.Envelope = MakeEnvelope(4, 25, 256, static_cast<uint8_t>(40 + i));
    in.Position.emplace();
    in.Position->EnvelopeID = in.Envelope->ID;
    for (const api::Event& ev : in.Envelope->Events) {
      api::EventPosition& p = in.Position->EventPositions.emplace_back();
      p.EventID = ev.ID;
      p.Index = 1;
      p.ItemCount = ev.ItemCount;
    }
  }
  return req;
}

api::EnvelopeAck MakeAck() {
  api::EnvelopeAck ack;
  ack.ID = MakeID(3);
  ack.Status = api::EnvelopeAck_ReceptionStatus::RECEIVING;
  return ack;
}

template <class Ours, class Ref>
struct Case {
  Ours ours;
  Ref ref;
  std::string bytes;

  explicit Case(Ours m) : ours(std::move(m)) {
    auto b = ours.Marshal();
    bytes.assign(b->str());
    ref.ParseFromString(bytes);
    std::string again;
    ref.SerializeToString(&again);
    if (again != bytes) std::fprintf(stderr, "warning: the reference encodes %s differently\n", Ours::kFullName.data());
  }
};

template <class Ours, class Ref>
void Register(const std::string& name, Case<Ours, Ref>* c) {
  const int64_t size = static_cast<int64_t>(c->bytes.size());
  auto reg = [&](const std::string& what, auto fn) {
    benchmark::RegisterBenchmark((name + "/" + what).c_str(), [fn, size](benchmark::State& st) {
      fn(st);
      st.SetBytesProcessed(st.iterations() * size);
    });
  };

  reg("Marshal/ours", [c](benchmark::State& st) {
    for (auto _ : st) {
      auto b = c->ours.Marshal();
      benchmark::DoNotOptimize(b);
    }
  });
  reg("Marshal/libprotobuf", [c](benchmark::State& st) {
    for (auto _ : st) {
      std::string out;
      c->ref.SerializeToString(&out);
      benchmark::DoNotOptimize(out);
    }
  });
  reg("MarshalTo/ours", [c](benchmark::State& st) {
    std::vector<uint8_t> buf(c->bytes.size());
    for (auto _ : st) {
      auto n = c->ours.MarshalTo(buf.data(), buf.size());
      benchmark::DoNotOptimize(n);
      benchmark::ClobberMemory();
    }
  });
  reg("MarshalTo/libprotobuf", [c](benchmark::State& st) {
    std::vector<uint8_t> buf(c->bytes.size());
    for (auto _ : st) {
      bool ok = c->ref.SerializeToArray(buf.data(), static_cast<int>(buf.size()));
      benchmark::DoNotOptimize(ok);
      benchmark::ClobberMemory();
    }
  });

  reg("Unmarshal/ours", [c](benchmark::State& st) {
    const tovu::base::ByteView in(reinterpret_cast<const uint8_t*>(c->bytes.data()), c->bytes.size());
    for (auto _ : st) {
      Ours m;
      auto err = m.Unmarshal(in);
      benchmark::DoNotOptimize(err);
      benchmark::DoNotOptimize(m);
    }
  });
  reg("Unmarshal/ours_shared", [c](benchmark::State& st) {
    // The input as a received message holds it: the items share it.
    const tovu::base::Bytes in = tovu::base::Bytes::FromString(c->bytes);
    for (auto _ : st) {
      Ours m;
      auto err = m.UnmarshalShared(in);
      benchmark::DoNotOptimize(err);
      benchmark::DoNotOptimize(m);
    }
  });
  reg("Unmarshal/libprotobuf_new", [c](benchmark::State& st) {
    for (auto _ : st) {
      Ref m;
      bool ok = m.ParseFromString(c->bytes);
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(m);
    }
  });
  reg("Unmarshal/libprotobuf_reused", [c](benchmark::State& st) {
    Ref m;
    for (auto _ : st) {
      bool ok = m.ParseFromString(c->bytes);  // clears first, keeps the allocations
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(m);
    }
  });
  reg("Unmarshal/libprotobuf_arena", [c](benchmark::State& st) {
    // One arena whose first block holds a whole decoded message, reset after
    // each call: the decoding allocates nothing from the heap but strings.
    std::vector<char> block(4 * c->bytes.size() + (64 << 10));
    google::protobuf::ArenaOptions opts;
    opts.initial_block = block.data();
    opts.initial_block_size = block.size();
    google::protobuf::Arena arena(opts);
    for (auto _ : st) {
      Ref* m = google::protobuf::Arena::CreateMessage<Ref>(&arena);
      bool ok = m->ParseFromString(c->bytes);
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(m);
      arena.Reset();
    }
  });
}

// For every run of ours (".../ours", ".../ours_shared"), our time over each
// libprotobuf run of the same case and direction.
void PrintRatios(const bench::Times& times) {
  std::printf("\nour time / libprotobuf time (below 1.0: ours is faster)\n");
  for (const auto& [name, ours] : times) {
    const size_t at = name.rfind("/ours");
    if (at == std::string::npos || ours <= 0) continue;
    const std::string base = name.substr(0, at);
    const std::string mine = name.substr(at + 1);
    const std::string ref_prefix = base + "/libprotobuf";
    for (auto it = times.lower_bound(ref_prefix); it != times.end() && it->first.starts_with(ref_prefix); ++it) {
      if (it->second <= 0) continue;
      std::printf("  %-36s %-12s vs %-18s %6.2f\n", base.c_str(), mine.c_str(),
                  it->first.substr(base.size() + 1).c_str(), ours / it->second);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  static Case<api::Envelope, ::tovu::Envelope> big(MakeEnvelope(1, 1000, 768, 1));
  static Case<api::Envelope, ::tovu::Envelope> many(MakeEnvelope(50, 20, 64, 2));
  static Case<api::ActorProcessRequest, ::tovu::ActorProcessRequest> request(MakeProcessRequest());
  static Case<api::EnvelopeAck, ::tovu::EnvelopeAck> ack(MakeAck());
  Register("Envelope_1x1000x768", &big);
  Register("Envelope_50x20x64", &many);
  Register("ActorProcessRequest_2inputs", &request);
  Register("EnvelopeAck", &ack);

  return bench::RunBenchmarks(argc, argv, PrintRatios);
}
