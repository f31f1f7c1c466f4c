// The fragment format of envelopes on the bus, for tests: a small cutter that
// writes an envelope as a stream of fragments, and a checker that verifies a
// captured stream of fragments against the fragment rules.
//
// The checker knows nothing of any cutter: give it the fragments in the order
// they were sent and the limits of the send path, and it reports the first
// rule broken ("fragment 3: ..."), or no error. It checks: one envelope ID on
// every fragment; the event list announced by exactly one fragment; per
// event, indexes 1, 2, 3... without gaps, the ID and type on the first entry
// and the same type on every entry, at most one entry per fragment, entries
// in declaration order, exactly one ending entry (the only one with an item
// count or checksum) with the event's item count and CRC-32C and nothing
// after it; an event that shows itself closed (an empty entry after its
// first) has an entry in every fragment until its end (under a bound, in
// every fragment that had room for it); the byte limit
// on the items of each fragment, the item limit of each entry and, when
// given, the bound on a fragment's encoded size; `Last` on the final
// fragment only; every announced event ended by then and every event seen
// announced.
//
// The cutter follows the same rules the way the system's sender does:
// items queue per event, a fragment is cut as soon as an event holds more
// items or all queues more bytes than one fragment may carry, a keep-alive
// flush can be asked for every N items, and the end sends everything left
// with a final fragment marked last.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "record/checksum.h"
#include "api/tovu.rec.h"
#include "record/uuid.h"
#include "base/error.h"
#include "base/result.h"

namespace tovu::testsupport {

// Limits of one send path.
struct FragmentLimits {
  int64_t max_bytes = 768000;  // bytes of the items of one fragment
  int64_t max_items = 1000;    // items of one event entry; 0: no limit
  int64_t max_encoded = 0;     // bytes of a fragment's encoding; 0: no bound
};
// An output opened by an actor, a processing context's whole-envelope send,
// an emission.
inline constexpr FragmentLimits kOutputLimits{768000, 1000};
inline constexpr FragmentLimits kWholeEnvelopeSendLimits{256000, 1000};
inline constexpr FragmentLimits kEmissionLimits{786432, 1000};

// The event checksum: CRC-32C over the ID's 16 bytes, the type, the items.
record::Checksum EventChecksum(const record::UUID& id, std::string_view type, const std::vector<record::Item>& items);

// Checks a captured stream of fragments (in send order) against the rules.
base::Error CheckFragmentStream(const std::vector<api::Envelope>& fragments, const FragmentLimits& limits);

struct CutOptions {
  FragmentLimits limits;
  // True: the event list is frozen at the start, so the first fragment
  // announces it; false: it goes out with the final fragment.
  bool event_list_first = true;
  // 0: items arrive event by event in order; otherwise the seed of a random
  // interleaving of the events' items (each event's items stay in order).
  uint64_t seed = 0;
  // > 0: a keep-alive flush after every that many items.
  int keepalive_every = 0;
};

// Cuts a whole envelope (ID, EventIDs and every event with all its items;
// their Index, ItemCount and Checksum are not read) into fragments.
base::Result<std::vector<api::Envelope>> CutIntoFragments(const api::Envelope& whole, const CutOptions& options);

struct RandomEnvelopeOptions {
  int max_events = 6;
  int max_items = 40;          // per event
  size_t max_item_size = 3000;  // bytes
  int type_count = 3;          // types are drawn from "type-0".."type-<n-1>"
};

// A random whole envelope: Last set, EventIDs in event order, each event with
// Index 1, its item count and checksum. May have events without items (and
// items without bytes).
api::Envelope RandomWholeEnvelope(std::mt19937_64& rng, const RandomEnvelopeOptions& options = {});

}  // namespace tovu::testsupport
