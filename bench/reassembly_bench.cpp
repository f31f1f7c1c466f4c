// Reassembly speed by arrival order: 10^4 and 10^5 fragments of one envelope
// fed to a reassembly in order, in reverse and shuffled. A fragment that
// arrives early waits; a release must not rescan every waiting fragment, so
// the reversed feed (everything waits until the very last fragment arrives)
// should cost about what the in-order feed costs, and the time per fragment
// should not grow much with the count. After the run, the time of each order
// over the in-order time of the same count is printed (target: reversed <=
// 2.0), and the time per fragment.
//
// Each feed is a copy of the fragments (records and item bytes) made in its
// own order, before the timed loop: fragments decoded from the bus lie in
// memory in the order they arrived, whatever their indexes. Sharing one set
// made in index order would let the in-order feed walk memory straight on
// while the others jump about in it, and the ratios would measure that.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/tovu.rec.h"
#include "envelope/builder_from_fragment.h"
#include "bench_support.h"

namespace {

using namespace tovu;

constexpr int kCounts[] = {10000, 100000};
constexpr int kEvents = 8;

record::UUID MakeID(uint32_t seed) {
  record::UUID id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(seed * 131 + i * 7 + 1);
  return id;
}

// Fragment k carries one entry of event k % kEvents (one item of 64 bytes);
// the first announces the event list, each event's last entry ends it, the
// last fragment is marked last.
std::vector<tools::FragmentPtr> MakeFragments(int count) {
  const record::UUID env = MakeID(1000);
  std::vector<record::UUID> ids;
  std::vector<std::string> types;
  std::vector<record::Checksum> sums;
  for (int e = 0; e < kEvents; ++e) {
    ids.push_back(MakeID(e));
    types.push_back("bench.event." + std::to_string(e));
    sums.push_back(record::Checksum(0).Update(base::ByteView(ids[e].bytes.data(), 16)).Update(types[e]));
  }
  const int per_event = count / kEvents;
  std::vector<tools::FragmentPtr> out;
  for (int k = 0; k < count; ++k) {
    const int e = k % kEvents;
    const uint64_t index = static_cast<uint64_t>(k / kEvents) + 1;
    auto f = std::make_shared<api::Envelope>();
    f->ID = env;
    if (k == 0) f->EventIDs = ids;
    api::Event entry;
    entry.ID = ids[e];
    entry.Type = types[e];
    entry.Index = index;
    record::Item item = base::Bytes::FromString(std::string(64, static_cast<char>('a' + k % 26)));
    sums[e] = sums[e].Update(item.view());
    entry.Items.push_back(item);
    if (static_cast<int>(index) == per_event) {
      entry.ItemCount = static_cast<uint64_t>(per_event);
      entry.Checksum = sums[e];
    }
    f->Events.push_back(std::move(entry));
    f->Last = k == count - 1;
    out.push_back(std::move(f));
  }
  return out;
}

// A copy of the fragments in that order, each made after the one before it,
// with item bytes of its own.
std::vector<tools::FragmentPtr> CopyInOrder(const std::vector<tools::FragmentPtr>& fragments,
                                            const std::vector<size_t>& order) {
  std::vector<tools::FragmentPtr> out;
  out.reserve(order.size());
  for (const size_t k : order) {
    auto f = std::make_shared<api::Envelope>(*fragments[k]);
    for (auto& entry : f->Events) {
      for (auto& item : entry.Items) item = base::Bytes::Copy(item.view());
    }
    out.push_back(std::move(f));
  }
  return out;
}

void Feed(benchmark::State& st, const std::vector<tools::FragmentPtr>& fragments) {
  for (auto _ : st) {
    auto r = envelope::NewFromFragments(fragments.front()->ID);
    for (const auto& f : fragments) {
      if (base::Error err = r->Add(f)) {
        st.SkipWithError(err.Message().c_str());
        return;
      }
    }
    if (!r->Complete()) {
      st.SkipWithError("the envelope did not complete");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(fragments.size()));
}

void PrintRatios(const bench::Times& times) {
  std::printf("\ntime / in-order time (target: reversed <= 2.0), time per fragment\n");
  for (const auto& [name, t] : times) {
    const std::string count = name.substr(name.rfind('/') + 1);
    auto in_order = times.find("Reassembly/in_order/" + count);
    if (in_order == times.end() || in_order->second <= 0) continue;
    std::printf("  %-32s %6.2f  %7.3f us\n", name.c_str(), t / in_order->second, t / 1000.0 / std::stod(count));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The feeds, kept in place for the runs that refer to them.
  static std::deque<std::vector<tools::FragmentPtr>> feeds;
  for (const int count : kCounts) {
    const std::vector<tools::FragmentPtr> made = MakeFragments(count);
    std::vector<size_t> order(made.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    auto* in_order = &feeds.emplace_back(CopyInOrder(made, order));
    std::reverse(order.begin(), order.end());
    auto* reversed = &feeds.emplace_back(CopyInOrder(made, order));
    std::reverse(order.begin(), order.end());
    std::mt19937_64 rng(42);
    std::shuffle(order.begin(), order.end(), rng);
    auto* shuffled = &feeds.emplace_back(CopyInOrder(made, order));
    const std::string n = "/" + std::to_string(count);
    benchmark::RegisterBenchmark(("Reassembly/in_order" + n).c_str(),
                                 [in_order](benchmark::State& st) { Feed(st, *in_order); });
    benchmark::RegisterBenchmark(("Reassembly/reversed" + n).c_str(),
                                 [reversed](benchmark::State& st) { Feed(st, *reversed); });
    benchmark::RegisterBenchmark(("Reassembly/shuffled" + n).c_str(),
                                 [shuffled](benchmark::State& st) { Feed(st, *shuffled); });
  }
  return bench::RunBenchmarks(argc, argv, PrintRatios);
}
