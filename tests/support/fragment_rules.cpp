/*
 * Checks a stream of envelope fragments against the cutting rules, and cuts whole envelopes into
 * such streams. CheckFragmentStream replays the fragments in order, keeps one SeenEvent per event
 * ID, and judges the announced event list after the last fragment. CutIntoFragments feeds items
 * one by one to a Cutter, which queues them per event, cuts when a limit is exceeded or a flush is
 * due, and finishes with Close. RandomWholeEnvelope makes whole envelopes from the caller's random
 * generator. The two sides share EventChecksum, so a change to it moves both at once.
 */
#include "support/fragment_rules.h"

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>

#include "base/format.h"
#include "record/wire.h"

namespace tovu::testsupport {

// Chains the ID bytes, the type and then the items in order. The chain can be continued: Cutter
// starts from the value for no items and updates it with each item, which must give the same
// result as this full computation, or the checker rejects the ending entry.
record::Checksum EventChecksum(const record::UUID& id, std::string_view type, const std::vector<record::Item>& items) {
  record::Checksum c = record::Checksum(0).Update(base::ByteView(id.bytes.data(), id.bytes.size())).Update(type);
  for (const auto& item : items) c = c.Update(item.view());
  return c;
}

// ---------------------------------------------------------------------------
// Checker

namespace {

// What the fragments read so far have shown of one event. last_index starts at 0, so the first
// entry must have index 1. The items are gathered across fragments because the count and checksum
// of the ending entry cover all of them.
struct SeenEvent {
  std::string type;
  uint64_t last_index = 0;
  bool ended = false;
  // An empty entry after the first shows the event closed: from then on
  // every fragment carries an entry for it until it ends.
  bool closed = false;
  std::vector<record::Item> items;
};

}  // namespace

// Returns nullptr when the stream keeps the rules, otherwise an error for the first breach met. A
// max_items or max_encoded of zero or less sets no bound, while max_bytes is applied as it stands:
// zero there admits only items without bytes.
base::Error CheckFragmentStream(const std::vector<api::Envelope>& fragments, const FragmentLimits& limits) {
  if (fragments.empty()) return base::Error::New("no fragment at all");
  const record::UUID id = fragments.front().ID;
  if (id.IsZero()) return base::Error::New("fragment 0: the envelope ID is zero");
  std::unordered_map<record::UUID, SeenEvent> events;
  std::vector<record::UUID> seen_order;
  int list_fragment = -1;
  for (size_t f = 0; f < fragments.size(); ++f) {
    const api::Envelope& frag = fragments[f];
    if (frag.ID != id) return base::Errorf("fragment %d: envelope ID %s, expected %s", f, frag.ID.String(), id.String());
    const bool final = f + 1 == fragments.size();
    if (frag.Last != final) {
      return final ? base::Errorf("fragment %d: the final fragment is not marked last", f)
                   : base::Errorf("fragment %d: marked last before the end of the stream", f);
    }
    // Only a list with IDs in it counts as the announcement. It may come in a later fragment than
    // the first entries, so membership and order are checked after this loop.
    if (!frag.EventIDs.empty()) {
      if (list_fragment >= 0) {
        return base::Errorf("fragment %d: the event list is announced again (first in fragment %d)", f, list_fragment);
      }
      list_fragment = static_cast<int>(f);
    }
    int64_t bytes = 0;
    std::unordered_map<record::UUID, bool> in_fragment;
    for (const auto& entry : frag.Events) {
      if (in_fragment[entry.ID]) return base::Errorf("fragment %d: two entries for event %s", f, entry.ID.String());
      in_fragment[entry.ID] = true;
      if (limits.max_items > 0 && static_cast<int64_t>(entry.Items.size()) > limits.max_items) {
        return base::Errorf("fragment %d: event %s carries %d items, more than %d", f, entry.ID.String(),
                            entry.Items.size(), limits.max_items);
      }
      for (const auto& item : entry.Items) bytes += static_cast<int64_t>(item.size());
      auto [it, is_new] = events.try_emplace(entry.ID);
      SeenEvent& ev = it->second;
      if (is_new) {
        seen_order.push_back(entry.ID);
        if (entry.ID.IsZero()) return base::Errorf("fragment %d: an event entry without ID", f);
        if (entry.Type.empty()) return base::Errorf("fragment %d: first entry of event %s has no type", f, entry.ID.String());
        ev.type = entry.Type;
      }
      if (ev.ended) return base::Errorf("fragment %d: event %s has an entry after its ending entry", f, entry.ID.String());
      if (entry.Index != ev.last_index + 1) {
        return base::Errorf("fragment %d: event %s has index %d, expected %d", f, entry.ID.String(), entry.Index,
                            ev.last_index + 1);
      }
      if (entry.Type != ev.type) {
        return base::Errorf("fragment %d: event %s has type %q, expected %q", f, entry.ID.String(), entry.Type, ev.type);
      }
      ev.last_index = entry.Index;
      ev.items.insert(ev.items.end(), entry.Items.begin(), entry.Items.end());
      // A non-zero checksum marks the ending entry. Its item count is that of the whole event, not
      // of this entry: 3 items in one fragment and 2 in the next must end with count 5.
      const bool ending = entry.Checksum != record::Checksum(0);
      if (!ending) {
        if (entry.ItemCount != 0) {
          return base::Errorf("fragment %d: event %s announces an item count without a checksum", f, entry.ID.String());
        }
        // A first entry may be empty just to introduce an event that still waits for items. A
        // later empty entry without a checksum means that the event is closed but its remaining
        // items did not fit.
        if (entry.Index > 1 && entry.Items.empty()) ev.closed = true;
        continue;
      }
      ev.ended = true;
      if (entry.ItemCount != ev.items.size()) {
        return base::Errorf("fragment %d: event %s ends with item count %d, but %d items were sent", f,
                            entry.ID.String(), entry.ItemCount, ev.items.size());
      }
      record::Checksum want = EventChecksum(entry.ID, ev.type, ev.items);
      if (entry.Checksum != want) {
        return base::Errorf("fragment %d: event %s ends with checksum 0x%x, the items give 0x%x", f, entry.ID.String(),
                            entry.Checksum.Value(), want.Value());
      }
    }
    // An event shown closed by an entry of this same fragment is found in in_fragment and passes,
    // so the duty to appear begins with the next fragment.
    for (const auto& [eid, ev] : events) {
      if (!ev.closed || ev.ended || in_fragment[eid]) continue;
      if (limits.max_encoded > 0) {
        // Under a bound it may wait for a fragment with room for its entry.
        api::Event entry;
        entry.ID = eid;
        entry.Type = ev.type;
        entry.Index = ev.last_index + 1;
        const uint64_t entry_size = static_cast<uint64_t>(entry.Size());
        // The cost of the missing entry, without items, inside the envelope: one tag byte, the
        // length prefix and the entry. An entry of 40 bytes needs 1 + 1 + 40 = 42, so under a
        // limit of 1000 a fragment of 959 bytes is excused (1001) and one of 958 is not.
        const int64_t need = static_cast<int64_t>(1 + record::wire::VarintSize(entry_size) + entry_size);
        if (frag.Size() + need > limits.max_encoded) continue;
      }
      return base::Errorf("fragment %d: event %s, closed, has no entry before its end", f, eid.String());
    }
    if (bytes > limits.max_bytes) {
      return base::Errorf("fragment %d: items of %d bytes, more than %d", f, bytes, limits.max_bytes);
    }
    if (limits.max_encoded > 0) {
      auto encoded = frag.Marshal();
      if (!encoded) return base::Errorf("fragment %d: %s", f, encoded.error());
      if (static_cast<int64_t>(encoded->size()) > limits.max_encoded) {
        return base::Errorf("fragment %d: encoded in %d bytes, more than %d", f, encoded->size(), limits.max_encoded);
      }
    }
  }
  if (list_fragment < 0) {
    // An envelope without events announces an empty list, which the wire
    // cannot tell from none: its whole stream is one last fragment.
    if (seen_order.empty() && !fragments.empty()) return nullptr;
    return base::Error::New("the event list is never announced");
  }
  const std::vector<record::UUID>& list = fragments[list_fragment].EventIDs;
  std::unordered_map<record::UUID, size_t> position;
  // An ID listed twice keeps its first position.
  for (size_t i = 0; i < list.size(); ++i) position.try_emplace(list[i], i);
  for (const auto& eid : list) {
    auto it = events.find(eid);
    if (it == events.end()) return base::Errorf("announced event %s never has an entry", eid.String());
    if (!it->second.ended) return base::Errorf("event %s is not ended by the final fragment", eid.String());
  }
  // Walks the events in order of first appearance, so the one reported does not depend on the hash
  // map's iteration order.
  for (const auto& eid : seen_order) {
    if (position.count(eid) == 0) return base::Errorf("event %s is not in the announced event list", eid.String());
  }
  // Relies on the check above: every ID seen has a position, so the lookup cannot insert a false
  // 0. With the list A, B, C, a fragment holding A and C passes, while C followed by A fails
  // because 0 <= 2.
  for (size_t f = 0; f < fragments.size(); ++f) {
    size_t last = 0;
    bool first = true;
    for (const auto& entry : fragments[f].Events) {
      size_t p = position[entry.ID];
      if (!first && p <= last) {
        return base::Errorf("fragment %d: event %s comes before an event declared earlier", f, entry.ID.String());
      }
      last = p;
      first = false;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Cutter

namespace {

// The count and checksum grow when an item is queued, not when it is sent, so they are final once
// the event is closed. index is that of the last entry written, 0 before the first.
struct CutEvent {
  record::UUID id;
  std::string type;
  std::deque<record::Item> queue;
  uint64_t index = 0;
  uint64_t item_count = 0;
  record::Checksum checksum;
  bool closed = false;
  bool finished = false;
};

// Takes AddItem and CloseEvent calls as items arrive, Flush in between, and Close once at the end,
// since it moves the fragments out. Events are addressed by their position in the whole envelope.
class Cutter {
 public:
  Cutter(const api::Envelope& whole, const CutOptions& options) : options_(options) {
    id_ = whole.ID;
    for (const auto& ev : whole.Events) {
      CutEvent e;
      e.id = ev.ID;
      e.type = ev.Type;
      e.checksum = EventChecksum(ev.ID, ev.Type, {});
      events_.push_back(std::move(e));
    }
    frozen_ = options.event_list_first;
  }

  base::Error AddItem(size_t event, const record::Item& item) {
    CutEvent& e = events_[event];
    e.queue.push_back(item);
    e.item_count++;
    e.checksum = e.checksum.Update(item.view());
    queued_ += static_cast<int64_t>(item.size());
    queued_items_++;
    return AutoCut();
  }

  // Cuts nothing by itself: the ending entry goes out with the next cut that leaves the event's
  // queue empty.
  void CloseEvent(size_t event) { events_[event].closed = true; }

  // Sends everything queued now (at least one fragment).
  base::Error Flush() {
    // Cuts before testing for emptiness, so with nothing queued it still sends one fragment,
    // possibly without entries, which serves as a keep-alive.
    for (;;) {
      auto [frag, empty] = Cut();
      if (!frag) return frag.error();
      out_.push_back(std::move(*frag));
      if (empty) return nullptr;
    }
  }

  // Freezing makes the next cut carry the event list if it has not gone out yet. With every event
  // closed, the cut that empties the queues also writes the last ending entries, so that fragment
  // can be marked last.
  base::Result<std::vector<api::Envelope>> Close() {
    frozen_ = true;
    for (auto& e : events_) e.closed = true;
    for (;;) {
      auto [frag, empty] = Cut();
      if (!frag) return base::Fail(frag.error());
      if (empty) {
        frag->Last = true;
        out_.push_back(std::move(*frag));
        return std::move(out_);
      }
      out_.push_back(std::move(*frag));
    }
  }

 private:
  // Cuts only once a limit is exceeded, not when it is just reached. With max_items 3, the fourth
  // item of an event triggers a cut that takes three, bytes permitting, and leaves one queued.
  // Each successful cut here removes an item, so the loop moves forward.
  base::Error AutoCut() {
    for (;;) {
      size_t longest = 0;
      for (const auto& e : events_) longest = std::max(longest, e.queue.size());
      if (static_cast<int64_t>(longest) <= options_.limits.max_items && queued_ <= options_.limits.max_bytes) {
        return nullptr;
      }
      auto [frag, empty] = Cut();
      if (!frag) return frag.error();
      out_.push_back(std::move(*frag));
    }
  }

  // One fragment, and whether every queue is empty after it.
  std::pair<base::Result<api::Envelope>, bool> Cut() {
    api::Envelope frag;
    frag.ID = id_;
    if (frozen_ && !list_sent_) {
      for (const auto& e : events_) frag.EventIDs.push_back(e.id);
      list_sent_ = true;
    }
    int64_t budget = options_.limits.max_bytes;
    bool took_any = false;
    // The byte budget is shared, and earlier events draw on it first. With max_bytes 10 and queues
    // A: 6, 3 and B: 4, 1, A takes both items and leaves 1; B sends nothing, because its item of 1
    // byte may not overtake the one of 4.
    for (auto& e : events_) {
      if (e.finished) continue;
      std::vector<record::Item> taken;
      while (!e.queue.empty() &&
             (options_.limits.max_items <= 0 || static_cast<int64_t>(taken.size()) < options_.limits.max_items) &&
             static_cast<int64_t>(e.queue.front().size()) <= budget) {
        budget -= static_cast<int64_t>(e.queue.front().size());
        queued_ -= static_cast<int64_t>(e.queue.front().size());
        taken.push_back(e.queue.front());
        e.queue.pop_front();
        queued_items_--;
      }
      if (!taken.empty()) took_any = true;
      // An open event with nothing to send is skipped once introduced. A new event gets an entry
      // even when empty, and so does a closed one that is still waiting, as the checker demands.
      if (!e.closed && taken.empty() && e.index != 0) continue;
      api::Event entry;
      entry.ID = e.id;
      entry.Type = e.type;
      entry.Index = ++e.index;
      entry.Items = std::move(taken);
      if (e.closed && e.queue.empty()) {
        entry.ItemCount = e.item_count;
        entry.Checksum = e.checksum;
        e.finished = true;
      }
      frag.Events.push_back(std::move(entry));
    }
    // Nothing taken means the budget is still whole, so each waiting front item alone exceeds
    // max_bytes and further cuts would never end. An oversized item is therefore reported only
    // when no other event can progress.
    if (queued_items_ != 0 && !took_any) {
      return {base::Fail(base::Errorf("an item longer than %d bytes cannot be cut", options_.limits.max_bytes)), false};
    }
    // Emptiness counts items, not bytes: items without bytes must go out too.
    return {std::move(frag), queued_items_ == 0};
  }

  CutOptions options_;
  record::UUID id_;
  std::vector<CutEvent> events_;
  int64_t queued_ = 0;  // bytes
  int64_t queued_items_ = 0;
  bool frozen_ = false;
  bool list_sent_ = false;
  std::vector<api::Envelope> out_;
};

}  // namespace

base::Result<std::vector<api::Envelope>> CutIntoFragments(const api::Envelope& whole, const CutOptions& options) {
  Cutter cutter(whole, options);
  // The order in which items arrive: (event, item) pairs.
  std::vector<size_t> next(whole.Events.size(), 0);
  // Holds event indexes only; next supplies the item. Shuffling thus interleaves events but keeps
  // each event's own items in order: 0, 0, 1 may become 0, 1, 0, which sends A's first item, B's
  // first, then A's second.
  std::vector<size_t> order;
  for (size_t e = 0; e < whole.Events.size(); ++e) {
    for (size_t i = 0; i < whole.Events[e].Items.size(); ++i) order.push_back(e);
  }
  if (options.seed != 0) {
    std::mt19937_64 rng(options.seed);
    std::shuffle(order.begin(), order.end(), rng);
  }
  // Events without items are closed at once; the others after their last
  // item.
  for (size_t e = 0; e < whole.Events.size(); ++e) {
    if (whole.Events[e].Items.empty()) cutter.CloseEvent(e);
  }
  int since_flush = 0;
  for (size_t e : order) {
    const record::Item& item = whole.Events[e].Items[next[e]++];
    if (base::Error err = cutter.AddItem(e, item)) return base::Fail(err);
    // Closing comes after AddItem, so a cut triggered by the last item still sees the event open.
    // Its ending entry then follows in a later fragment, even if it has no items left to carry.
    if (next[e] == whole.Events[e].Items.size()) cutter.CloseEvent(e);
    // Counts items across all events: with 3 and seven items, the flushes come after the third and
    // the sixth.
    if (options.keepalive_every > 0 && ++since_flush == options.keepalive_every) {
      since_flush = 0;
      if (base::Error err = cutter.Flush()) return base::Fail(err);
    }
  }
  return cutter.Close();
}

// Builds an uncut envelope: one entry per event, with index 1, its final count and checksum, and
// the full event list. Events without items and items without bytes can occur. The result depends
// on the order of the draws and on the standard library's distributions, so reordering draws
// changes what a given seed produces.
api::Envelope RandomWholeEnvelope(std::mt19937_64& rng, const RandomEnvelopeOptions& options) {
  auto uniform = [&rng](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
  auto random_id = [&] {
    record::UUID id;
    for (auto& b : id.bytes) b = static_cast<uint8_t>(uniform(0, 255));
    id.bytes[0] |= 1;  // never the zero identifier
    return id;
  };
  api::Envelope env;
  env.ID = random_id();
  env.Last = true;
  int n_events = static_cast<int>(uniform(1, std::max(1, options.max_events)));
  for (int e = 0; e < n_events; ++e) {
    api::Event ev;
    ev.ID = random_id();
    // The bounds are inclusive, hence the - 1: a type_count of 3 gives type-0 to type-2, and
    // several events may share a type.
    ev.Type = "type-" + std::to_string(uniform(0, std::max(1, options.type_count) - 1));
    ev.Index = 1;
    int n_items = static_cast<int>(uniform(0, options.max_items));
    for (int i = 0; i < n_items; ++i) {
      size_t size = uniform(0, options.max_item_size);
      std::string bytes(size, '\0');
      for (auto& c : bytes) c = static_cast<char>(uniform(0, 255));
      ev.Items.push_back(base::Bytes::FromString(bytes));
    }
    ev.ItemCount = ev.Items.size();
    ev.Checksum = EventChecksum(ev.ID, ev.Type, ev.Items);
    env.EventIDs.push_back(ev.ID);
    env.Events.push_back(std::move(ev));
  }
  return env;
}

}  // namespace tovu::testsupport
