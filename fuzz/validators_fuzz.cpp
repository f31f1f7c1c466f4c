// The envelope and event validators. The first byte picks the input's form:
//   odd:  the rest is an event validator's JSON form; what reads writes a
//         text that reads back to a validator writing the same text;
//   even: fragments (fragment_input.h) given to an envelope validator in
//         input order. The envelope's identifier never changes once set; an
//         event's index never goes back, moves by one per accepted entry and
//         only for events the fragment names; Check passes exactly for a
//         valid envelope with every expected event seen; each event's
//         validator writes its JSON form and reads back from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fuzz/fragment_input.h"
#include "tools/envelope_validator.h"
#include "tools/event_validator.h"

namespace {

using namespace tovu;

void JSONRoundTrip(const tools::EventValidator& v) {
  auto first = v.MarshalJSON();
  if (!first) std::abort();
  tools::EventValidator back;
  if (back.UnmarshalJSON(*first)) std::abort();
  auto second = back.MarshalJSON();
  if (!second || *second != *first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1) {
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    tools::EventValidator v;
    if (v.UnmarshalJSON(text)) return 0;
    JSONRoundTrip(v);
    return 0;
  }
  fuzz::ByteReader in(data + 1, size - 1);
  tools::EnvelopeValidator ev;
  for (const tools::FragmentPtr& f : fuzz::ArbitraryFragments(in, 64)) {
    std::unordered_map<record::UUID, uint64_t> before;
    for (const auto& [id, v] : ev.Events()) before[id] = v.CurrentIndex;
    const record::UUID id_before = ev.EnvelopeID();
    base::Error err = ev.Add(*f);
    std::unordered_map<record::UUID, uint64_t> named;  // entries per event
    for (const auto& e : f->Events) named[e.ID]++;
    for (const auto& [id, v] : ev.Events()) {
      auto it = before.find(id);
      const uint64_t old = it == before.end() ? 0 : it->second;
      const uint64_t entries = named.count(id) ? named[id] : 0;
      if (v.CurrentIndex < old || v.CurrentIndex > old + entries) std::abort();
      // Accepted entries follow each other: each moves its event by one.
      if (!err && v.CurrentIndex != old + entries) std::abort();
      if (v.CurrentIndex != ev.CurrentIndex(id)) std::abort();
      if (v.Valid && !v.Complete) std::abort();
    }
    if (!id_before.IsZero() && ev.EnvelopeID() != id_before) std::abort();
    if (ev.Valid() && !ev.Complete()) std::abort();
    // Check passes only for a valid envelope with every expected event seen.
    if (!ev.Check() && !ev.Valid()) std::abort();
    const bool all_seen = ev.ExpectedEvents().empty() || ev.Events().size() == ev.ExpectedEvents().size();
    if (ev.Valid() && all_seen && ev.Check()) std::abort();
  }
  for (const auto& [id, v] : ev.Events()) JSONRoundTrip(v);
  return 0;
}
