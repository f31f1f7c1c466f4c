// Fragment cutter speed: cutting an envelope's items into fragments and
// encoding each fragment, against libprotobuf serialising the very same
// fragments (built once beforehand), in the same run.
//
// Cases: one event of 2001 items of 768 bytes (item limit), 31 items of
// 51200 bytes (byte limit of an actor's output), and 10 events of 300 items
// of 256 bytes added in turn (interleaved events, whole-envelope byte
// limit). "ours" declares the events, adds every item, closes the cutter and
// encodes every fragment it sends (CRC-32C, queues, cuts, the encoded-size
// accounting of a 1 MiB payload bound and encoding included); "libprotobuf"
// only serialises the fragments. After the run the ratio libprotobuf time /
// our time is printed per case (above 1.0: cutting and encoding together
// beat libprotobuf's encoding alone).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "record/item.h"
#include "api/tovu.rec.h"
#include "base/format.h"
#include "client/legacy_envelope_sender.h"
#include "client/send_envelope_func.h"
#include "tovu/tovu.pb.h"
#include "bench_support.h"

namespace {

using namespace tovu;
using Status = api::EnvelopeAck_ReceptionStatus;

struct Case {
  int events;
  std::vector<std::vector<record::Item>> items;  // per event
  int64_t max_size;
  std::vector<record::UUID> ids;
  std::vector<std::string> types;
  std::vector<::tovu::Envelope> reference;  // the fragments, as libprotobuf records
  int64_t bytes = 0;                        // encoded size of all fragments
};

record::UUID MakeID(uint32_t seed) {
  record::UUID id;
  for (uint32_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(seed * 31 + i);
  return id;
}

// Cuts the case's envelope; `fragment` gets every fragment sent.
template <class OnFragment>
void Cut(const Case& c, OnFragment fragment) {
  SendEnvelopeFunc send = [&fragment](const base::ContextPtr&, const api::Envelope* f) -> base::Result<Status> {
    fragment(*f);
    return f->Last ? Status::ACCEPTED : Status::RECEIVING;
  };
  auto cutter = NewLegacyEnvelopeSenderWithIDs(MakeID(1), c.types, c.ids, c.max_size, send);
  // The bound of a server's default 1 MiB payload, as the send paths give
  // it: its accounting is part of every cut.
  cutter->SetFragmentBound([] { return FragmentBoundWithin(int64_t{1} << 20, nullptr, "default"); });
  // Items arrive one at a time, events in turn, as the pump hands them over.
  size_t longest = 0;
  for (const auto& e : c.items) longest = std::max(longest, e.size());
  std::vector<record::Item> one(1);
  for (size_t i = 0; i < longest; ++i) {
    for (size_t e = 0; e < c.items.size(); ++e) {
      if (i >= c.items[e].size()) continue;
      one[0] = c.items[e][i];
      if (cutter->AddEventItems(c.ids[e], one)) std::abort();
    }
  }
  if (cutter->Close()) std::abort();
}

Case MakeCase(int events, int items, size_t item_size, int64_t max_size) {
  Case c;
  c.events = events;
  c.max_size = max_size;
  for (int e = 0; e < events; ++e) {
    c.ids.push_back(MakeID(static_cast<uint32_t>(e + 2)));
    c.types.push_back(base::Sprintf("bench.event%d", e));
    std::vector<record::Item> list;
    for (int i = 0; i < items; ++i) {
      list.push_back(record::Item::FromString(std::string(item_size, static_cast<char>('a' + i % 26))));
    }
    c.items.push_back(std::move(list));
  }
  Cut(c, [&c](const api::Envelope& f) {
    auto b = f.Marshal();
    ::tovu::Envelope ref;
    ref.ParseFromString(std::string(b->str()));
    c.bytes += static_cast<int64_t>(b->size());
    c.reference.push_back(std::move(ref));
  });
  return c;
}

void Register(const std::string& name, const Case* c) {
  benchmark::RegisterBenchmark((name + "/ours").c_str(), [c](benchmark::State& st) {
    for (auto _ : st) {
      Cut(*c, [](const api::Envelope& f) {
        auto b = f.Marshal();
        benchmark::DoNotOptimize(b);
      });
    }
    st.SetBytesProcessed(st.iterations() * c->bytes);
    st.counters["fragments"] = static_cast<double>(c->reference.size());
  });
  benchmark::RegisterBenchmark((name + "/libprotobuf").c_str(), [c](benchmark::State& st) {
    for (auto _ : st) {
      for (const auto& f : c->reference) {
        std::string out;
        f.SerializeToString(&out);
        benchmark::DoNotOptimize(out);
      }
    }
    st.SetBytesProcessed(st.iterations() * c->bytes);
  });
}

void PrintRatios(const bench::Times& times) {
  std::printf("\nlibprotobuf encoding time / our cutting+encoding time (above 1.0: ours is faster)\n");
  for (const auto& [name, ours] : times) {
    const std::string suffix = "/ours";
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const std::string base = name.substr(0, name.size() - suffix.size());
    auto ref = times.find(base + "/libprotobuf");
    if (ref == times.end() || ours <= 0) continue;
    std::printf("  %-45s %6.2f\n", base.c_str(), ref->second / ours);
  }
}

}  // namespace

int main(int argc, char** argv) {
  static const Case item_limit = MakeCase(1, 2001, 768, record::EnvelopeMaxSize);
  static const Case byte_limit = MakeCase(1, 31, 51200, record::EnvelopeMaxSize);
  static const Case interleaved = MakeCase(10, 300, 256, record::EnvelopeMaxSize / 3);
  Register("Cut_1x2001x768", &item_limit);
  Register("Cut_1x31x51200", &byte_limit);
  Register("Cut_10x300x256", &interleaved);

  return bench::RunBenchmarks(argc, argv, PrintRatios);
}
