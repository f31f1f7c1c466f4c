// Fragment reassembly. The first byte picks the input's form:
//   even: one whole envelope whose fragments arrive shuffled (see
//         fragment_input.h); the sorter must release every fragment, each
//         event's entries in index order, and end complete and valid;
//   odd:  any fragments; the sorter must not lose one (released plus queued
//         is what was added, until it stops), stay stopped once it fails,
//         and agree with a plain validator fed what it released.
// Next is called between the additions where the input says so.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "fuzz/fragment_input.h"
#include "tools/fragment_sorter.h"

namespace {

using namespace tovu;

// Releases what is next; the fragments released go to `out`.
void Drain(tools::EnvelopeFragmentSorter& sorter, std::vector<tools::FragmentPtr>& out) {
  while (sorter.Next()) {
    auto [f, err] = sorter.Get();
    if (f == nullptr || err) std::abort();
    out.push_back(f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool whole = (data[0] & 1) == 0;
  const uint8_t pacing = data[1];
  fuzz::ByteReader in(data + 2, size - 2);
  std::vector<tools::FragmentPtr> frags = whole ? fuzz::WholeEnvelope(in) : fuzz::ArbitraryFragments(in, 64);

  tools::EnvelopeFragmentSorter sorter;
  std::vector<tools::FragmentPtr> released;
  for (size_t i = 0; i < frags.size(); ++i) {
    sorter.Add(frags[i]);
    if ((pacing >> (i % 8)) & 1) Drain(sorter, released);
  }
  Drain(sorter, released);
  const base::Error stopped = sorter.Get().second;
  if (stopped) {
    // Stopped for good: nothing more comes out, whatever is added.
    sorter.Add(frags.front());
    if (sorter.Next() || sorter.Get().second != stopped) std::abort();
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
