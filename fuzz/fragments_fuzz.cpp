// Fragment reassembly. The first byte picks the input's form:
//   even: one whole envelope whose fragments arrive shuffled (see
//         fragment_input.h); the sorter must release every fragment, each
//         event's entries in index order, and end complete and valid;
//   odd:  any fragments; the sorter must not lose one (released plus queued
//         is what was added, until it stops), stay stopped once it fails,
//         and agree with a plain validator fed what it released.
// Next is called between the additions where the input says so. A second
// sorter is fed the same with Take, and must release the same entries (the
// same items) with the same verdicts. Two more are fed with Take and drained
// after every addition, one of them with a wait limit that the second byte
// picks: it must release and hold what the other does until the first
// addition after which the other holds more than the limit, stop there with
// the limit's error, and hold and release nothing from then on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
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

// Releases what is next from both in step; false when they release
// differently (other entries, indexes or items).
bool ReleaseAlike(tools::EnvelopeFragmentSorter& a, tools::EnvelopeFragmentSorter& b) {
  for (;;) {
    const bool next = a.Next();
    if (b.Next() != next) return false;
    if (!next) return true;
    const auto ea = a.Released(), eb = b.Released();
    if (ea.size() != eb.size()) return false;
    for (size_t k = 0; k < ea.size(); ++k) {
      if (*ea[k].id != *eb[k].id || ea[k].validator->CurrentIndex != eb[k].validator->CurrentIndex) return false;
      if (ea[k].items->size() != eb[k].items->size()) return false;
      for (size_t j = 0; j < ea[k].items->size(); ++j) {
        if ((*ea[k].items)[j].data() != (*eb[k].items)[j].data()) return false;
      }
    }
  }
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

  tools::EnvelopeFragmentSorter sorter, taker, each, limited;
  const int64_t limit = (int64_t{pacing} + 1) * 128;
  limited.SetWaitLimit(limit);
  const std::string limit_error =
      base::Sprintf("Fragments waiting for their turn would hold more than %d bytes", limit);
  bool limited_stopped = false;
  std::vector<tools::FragmentPtr> released;
  for (size_t i = 0; i < frags.size(); ++i) {
    sorter.Add(frags[i]);
    taker.Take(frags[i]);
    if ((pacing >> (i % 8)) & 1) Drain(sorter, taker, released);
    each.Take(frags[i]);
    limited.Take(frags[i]);
    if (limited_stopped) {
      while (each.Next()) {
      }
      if (limited.Next() || limited.HeldBytes() != 0) std::abort();
      continue;
    }
    if (!ReleaseAlike(each, limited) || each.HeldBytes() < 0) std::abort();
    if (each.HeldBytes() > limit) {
      limited_stopped = true;
      if (limited.HeldBytes() != 0 || limited.Get().second.Message() != limit_error) std::abort();
    } else if (limited.HeldBytes() != each.HeldBytes() ||
               limited.Get().second.Message() != each.Get().second.Message()) {
      std::abort();
    }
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
    // Nothing is kept once everything came out.
    if (sorter.HeldBytes() != 0 || taker.HeldBytes() != 0 || each.HeldBytes() != 0) std::abort();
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
