// Fragment reassembly. The first byte picks the input's form:
//   even: one whole envelope whose fragments arrive shuffled (see
//         fragment_input.h); the sorter must release every fragment, each
//         event's entries in index order, and end complete and valid;
//   odd:  any fragments; the sorter must not lose one (released plus queued
//         is what was added, until it stops), stay stopped once it fails,
//         and agree with a plain validator fed what it released.
// Next is called between the additions where the input says so. A second
// sorter is fed the same with Take, and must release the same entries (the
// same items) with the same verdicts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "fuzz/fragment_input.h"
#include "tools/fragment_sorter.h"

namespace {

using namespace tovu;

bool SameRelease(tools::EnvelopeFragmentSorter& taker, const api::Envelope& f) {
  const auto entries = taker.Released();
  if (entries.size() != f.Events.size()) return false;
  for (size_t k = 0; k < entries.size(); ++k) {
    const api::Event& e = f.Events[k];
    const auto& got = entries[k];
    if (*got.id != e.ID || *got.type != e.Type || got.checksum != e.Checksum) return false;
    if (got.validator != taker.Event(e.ID)) return false;
    if (got.items->size() != e.Items.size()) return false;
    for (size_t j = 0; j < e.Items.size(); ++j) {
      if ((*got.items)[j].data() != e.Items[j].data() || (*got.items)[j].size() != e.Items[j].size()) return false;
    }
  }
  return true;
}

// Releases what is next from both; the fragments released go to `out`.
void Drain(tools::EnvelopeFragmentSorter& sorter, tools::EnvelopeFragmentSorter& taker,
           std::vector<tools::FragmentPtr>& out) {
  for (;;) {
    const bool next = sorter.Next();
    if (taker.Next() != next || taker.Get().second.Message() != sorter.Get().second.Message()) std::abort();
    if (!next) break;
    auto [f, err] = sorter.Get();
    if (f == nullptr || err) std::abort();
    if (!SameRelease(taker, *f)) std::abort();
    out.push_back(f);
  }
  if (taker.Queued() != sorter.Queued()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool whole = (data[0] & 1) == 0;
  const uint8_t pacing = data[1];
  fuzz::ByteReader in(data + 2, size - 2);
  std::vector<tools::FragmentPtr> frags = whole ? fuzz::WholeEnvelope(in) : fuzz::ArbitraryFragments(in, 64);

  tools::EnvelopeFragmentSorter sorter, taker;
  std::vector<tools::FragmentPtr> released;
  for (size_t i = 0; i < frags.size(); ++i) {
    sorter.Add(frags[i]);
    taker.Take(frags[i]);
    if ((pacing >> (i % 8)) & 1) Drain(sorter, taker, released);
  }
  Drain(sorter, taker, released);
  if (taker.Complete() != sorter.Complete() || taker.Valid() != sorter.Valid()) std::abort();
  const base::Error stopped = sorter.Get().second;
  if (stopped) {
    // Stopped for good: nothing more comes out, whatever is added.
    sorter.Add(frags.front());
    if (sorter.Next() || sorter.Get().second != stopped) std::abort();
    const base::Error taker_stopped = taker.Get().second;
    taker.Take(frags.front());
    if (taker.Next() || taker.Get().second != taker_stopped) std::abort();
  } else if (released.size() + sorter.Queued() != frags.size()) {
    std::abort();
  }

  // Each event's entries come out in index order, without gaps.
  std::map<record::UUID, uint64_t> index;
  for (const auto& f : released) {
    for (const auto& e : f->Events) {
      if (e.Index != ++index[e.ID]) std::abort();
    }
  }

  if (whole) {
    if (stopped || sorter.Queued() != 0 || released.size() != frags.size()) std::abort();
    if (!sorter.Complete() || !sorter.Valid() || sorter.Check()) std::abort();
    return 0;
  }
  // The sorter validates what it releases as a plain validator would: each
  // released fragment was accepted, so a plain validator accepts them all.
  tools::EnvelopeValidator plain;
  for (const auto& f : released) {
    if (plain.Add(*f)) std::abort();
  }
  if (!stopped && (plain.Complete() != sorter.Complete() || plain.Valid() != sorter.Valid())) std::abort();
  return 0;
}
