#include "tools/fragment_sorter.h"

#include <algorithm>
#include <bit>

#include "base/format.h"

namespace tovu::tools {

namespace {

// The windows may hold this many slots per kept fragment, and this many
// more: a slot takes 4 bytes, a queued fragment far more, so the windows
// never take more memory than what waits in them, and an index far ahead
// cannot make one huge.
constexpr uint64_t kSlotsPerQueued = 16;
constexpr uint64_t kSpareSlots = 4096;
// An empty window longer than this gives its memory back.
constexpr size_t kKeptSlots = 64;
// What the sorter keeps for each fragment besides the fragment itself: its
// record, its share of the windows' slots, and the tables of an event it
// may be the first to name.
constexpr int64_t kRecordHeld = 256;

bool LaterArrival(const auto& a, const auto& b) { return a.seq > b.seq; }
bool HigherIndex(const auto& a, const auto& b) { return a.first > b.first; }

}  // namespace

void EnvelopeFragmentSorter::Add(FragmentPtr fragment) { Queue(std::move(fragment), false); }

void EnvelopeFragmentSorter::Take(FragmentPtr fragment) { Queue(std::move(fragment), true); }

bool EnvelopeFragmentSorter::PassedOnArrival(const api::Envelope& fragment) const {
  // A fragment of one entry is numbered first and classified then: its
  // event is not new when its turn has passed (but for index 0). Looking
  // the events of several up first keeps one that is let go from numbering
  // the new events it names.
  if (fragment.Events.size() == 1) return fragment.Events[0].Index == 0;
  for (const api::Event& entry : fragment.Events) {
    if (entry.Index == 0) return true;
    const uint32_t event = numbers_.Find(entry.ID);
    if (event != EventNumbers::kNone && entry.Index <= events_wait_[event].current) return true;
  }
  return false;
}

int64_t EnvelopeFragmentSorter::FragmentHeld(const api::Envelope& fragment, uint64_t item_bytes) {
  int64_t n = kRecordHeld + static_cast<int64_t>(sizeof(api::Envelope) + item_bytes +
                                                 fragment.EventIDs.size() * sizeof(record::UUID));
  for (const api::Event& e : fragment.Events) {
    n += static_cast<int64_t>(sizeof(api::Event) + e.Type.size() + e.Items.size() * sizeof(base::Bytes));
  }
  if (fragment.Events.size() > 1) {
    n += static_cast<int64_t>(fragment.Events.size() * (sizeof(Entry) + sizeof(EventValidator::ItemsSum)));
  }
  return n;
}

base::Error EnvelopeFragmentSorter::WaitLimitError() const {
  return base::Errorf("Fragments waiting for their turn would hold more than %d bytes", wait_limit_);
}

void EnvelopeFragmentSorter::Stop(base::Error err) {
  err_ = std::move(err);
  current_ = nullptr;
  released_ready_ = false;
  // Nothing kept can come out any more.
  blocks_.clear();
  records_made_ = 0;
  free_records_.clear();
  many_.clear();
  free_many_.clear();
  ready_.clear();
  woken_.clear();
  for (EventWait& w : events_wait_) {
    w.ring = std::vector<uint32_t>();
    w.far = {};
    w.waiting = 0;
  }
  ring_slots_ = 0;
  never_next_.clear();
  held_ = 0;
}

[[gnu::always_inline]] inline int64_t EnvelopeFragmentSorter::Held(const Record& r) const {
  if (r.taken) return kRecordHeld + static_cast<int64_t>(r.one_length);
  EventValidator::ItemsSum one;
  uint64_t item_bytes = 0;
  for (const EventValidator::ItemsSum& sum : Sums(r, one)) item_bytes += sum.length;
  return FragmentHeld(*r.fragment, item_bytes);
}

[[gnu::always_inline]] inline EnvelopeFragmentSorter::Filing EnvelopeFragmentSorter::Classify(const Record& r,
                                                                                              Entry* wait) const {
  bool waits = false;
  for (uint32_t i = 0; i < r.count; ++i) {
    const Entry e = EntryAt(r, i);
    const uint64_t cur = events_wait_[e.event].current;
    if (e.index == cur + 1) continue;
    // Indexes only grow: this entry's turn has passed for good.
    if (e.index <= cur) return Filing::kPassed;
    if (!waits) {
      waits = true;
      *wait = e;
    }
  }
  return waits ? Filing::kWaits : Filing::kReady;
}

[[gnu::always_inline]] inline void EnvelopeFragmentSorter::FileAs(uint32_t at, Filing filing, Entry wait) {
  Record& r = RecordAt(at);
  switch (filing) {
    case Filing::kPassed:
      if (r.by_take) {
        held_ -= Held(r);
      } else {
        never_next_.push_back(std::move(r.fragment));  // still held
      }
      Free(at);
      return;
    case Filing::kReady:
      ready_.push_back(Ready{r.seq, at});
      std::push_heap(ready_.begin(), ready_.end(), LaterArrival<Ready, Ready>);
      return;
    case Filing::kWaits:
      Wait(wait.event, wait.index - 1, at);
      return;
  }
}

void EnvelopeFragmentSorter::Queue(FragmentPtr fragment, bool take) {
  released_ready_ = false;
  if (!plain_id_known_) {
    plain_id_known_ = true;
    plain_id_ = EnvelopeID().IsZero() ? fragment->ID : EnvelopeID();
  }
  queued_++;
  if (err_) return;  // stopped for good: nothing given now can come out
  if (PassedOnArrival(*fragment)) {
    if (take) return;
    uint64_t item_bytes = 0;
    for (const api::Event& e : fragment->Events) {
      for (const base::Bytes& item : e.Items) item_bytes += item.size();
    }
    const int64_t cost = FragmentHeld(*fragment, item_bytes);
    if (PassesLimit(cost)) {
      Stop(WaitLimitError());
      return;
    }
    held_ += cost;
    never_next_.push_back(std::move(fragment));
    return;
  }
  uint32_t at;
  if (free_records_.empty()) {
    at = records_made_++;
    if ((at & kBlockMask) == 0) blocks_.push_back(std::make_unique_for_overwrite<Record[]>(kBlockMask + 1));
  } else {
    at = free_records_.back();
    free_records_.pop_back();
  }
  Record& r = RecordAt(at);
  r.seq = next_seq_++;
  // The shape (count and flags) is written once, at the end: a flag written
  // alone and the count read right after it would stall on each other.
  const auto count = static_cast<uint32_t>(fragment->Events.size());
  bool plain = take && count == 1 && fragment->ID == plain_id_ && fragment->EventIDs.empty() && !fragment->Last;
  bool typed = false;
  Many* many = nullptr;
  if (count > 1) {
    if (free_many_.empty()) {
      r.one_index = many_.size();
      many_.emplace_back();
    } else {
      r.one_index = free_many_.back();
      free_many_.pop_back();
    }
    many = &many_[r.one_index];
    many->entries.clear();
    many->sums.clear();
  }
  // The items are summed now, while the fragment is fresh in the cache: on
  // release it may have waited long, and validation reads only the sums.
  for (uint32_t i = 0; i < count; ++i) {
    const api::Event& entry = fragment->Events[i];
    const uint32_t event = numbers_.Insert(entry.ID);
    if (event == events_wait_.size()) events_wait_.emplace_back();
    typed = take && !entry.Type.empty();
    if (typed) {
      if (event >= types_.size()) types_.resize(event + 1);
      if (types_[event].empty()) types_[event] = entry.Type;
      plain = plain && entry.Type == types_[event];
    }
    plain = plain && entry.Items.size() <= 1 && entry.ItemCount == 0 && entry.Checksum == record::Checksum(0);
    const Entry e{entry.Index, event};
    const EventValidator::ItemsSum sum = EventValidator::ItemsSum::Of(entry);
    if (many == nullptr) {
      r.one_index = e.index;
      r.one_event = e.event;
      r.one_alone = sum.alone;
      r.one_length = sum.length;
    } else {
      many->entries.push_back(e);
      many->sums.push_back(sum);
    }
  }
  bool has_item = false;
  if (plain) {
    // Shared now, while the item is in the cache like its fragment.
    const api::Event& entry = fragment->Events[0];
    has_item = !entry.Items.empty();
    r.fragment.~FragmentPtr();
    if (has_item) {
      new (&r.item) base::Bytes(entry.Items[0]);
    } else {
      new (&r.item) base::Bytes();
    }
  } else {
    r.fragment = std::move(fragment);
  }
  r.count = count;
  r.by_take = take;
  r.taken = plain;
  r.typed = typed;
  r.has_item = has_item;
  Entry wait{};
  const Filing filing = Classify(r, &wait);
  if (filing == Filing::kPassed && take) {
    Free(at);
    return;
  }
  const int64_t cost = Held(r);
  if (filing != Filing::kReady && PassesLimit(cost)) {
    Free(at);
    Stop(WaitLimitError());
    return;
  }
  held_ += cost;
  FileAs(at, filing, wait);
}

void EnvelopeFragmentSorter::Free(uint32_t at) {
  Record& r = RecordAt(at);
  if (r.taken) {
    r.item.~Bytes();
    new (&r.fragment) FragmentPtr();
  } else {
    r.fragment = nullptr;
  }
  if (r.count > 1) free_many_.push_back(static_cast<uint32_t>(r.one_index));
  r.count = 0;
  r.by_take = 0;
  r.taken = 0;
  free_records_.push_back(at);
}

bool EnvelopeFragmentSorter::RecordIsNext(const Record& r) const {
  for (uint32_t i = 0; i < r.count; ++i) {
    const Entry e = EntryAt(r, i);
    if (e.index != events_wait_[e.event].current + 1) return false;
  }
  return true;
}

void EnvelopeFragmentSorter::File(uint32_t at) {
  Entry wait{};
  const Filing filing = Classify(RecordAt(at), &wait);
  FileAs(at, filing, wait);
}

bool EnvelopeFragmentSorter::Reach(EventWait& w, uint64_t slots) {
  if (slots <= w.ring.size()) return true;
  const uint64_t budget = kSlotsPerQueued * Live() + kSpareSlots;
  if (slots > budget) return false;
  const size_t want = std::bit_ceil(std::max<uint64_t>(slots, 8));
  if (ring_slots_ - w.ring.size() + want > budget) return false;
  std::vector<uint32_t> ring(want);
  const size_t mask = w.ring.size() - 1;
  for (size_t i = 0; i < w.ring.size(); ++i) ring[i] = w.ring[(w.start + i) & mask];
  ring_slots_ += want - w.ring.size();
  w.ring = std::move(ring);
  w.start = 0;
  return true;
}

void EnvelopeFragmentSorter::Wait(uint32_t event, uint64_t index, uint32_t at) {
  EventWait& w = events_wait_[event];
  if (w.waiting == 0) {
    w.base = w.current + 1;
    w.start = 0;
  }
  const uint64_t offset = index - w.base;
  if (!Reach(w, offset + 1)) {
    w.far.emplace_back(index, at);
    std::push_heap(w.far.begin(), w.far.end(), HigherIndex<std::pair<uint64_t, uint32_t>, std::pair<uint64_t, uint32_t>>);
    return;
  }
  uint32_t& slot = w.ring[(w.start + offset) & (w.ring.size() - 1)];
  RecordAt(at).next = slot;
  slot = at + 1;
  w.waiting++;
}

void EnvelopeFragmentSorter::Wake(uint32_t event, uint64_t index) {
  EventWait& w = events_wait_[event];
  while (!w.far.empty() && w.far.front().first <= index) {
    std::pop_heap(w.far.begin(), w.far.end(), HigherIndex<std::pair<uint64_t, uint32_t>, std::pair<uint64_t, uint32_t>>);
    woken_.push_back(w.far.back().second);
    w.far.pop_back();
  }
  if (w.waiting == 0 || index < w.base || index - w.base >= w.ring.size()) return;
  const size_t mask = w.ring.size() - 1;
  uint32_t& slot = w.ring[(w.start + (index - w.base)) & mask];
  for (uint32_t m = slot; m != 0; m = RecordAt(m - 1).next) {
    woken_.push_back(m - 1);
    w.waiting--;
  }
  slot = 0;
  if (w.waiting == 0) {
    if (w.ring.size() > kKeptSlots) {
      ring_slots_ -= w.ring.size();
      w.ring = std::vector<uint32_t>();
    }
    return;
  }
  // The event's current index is index now: nothing waits for it or below
  // any more, so the window moves on past the empty slots up to it.
  while (w.base <= index && w.ring[w.start] == 0) {
    w.start = (w.start + 1) & mask;
    w.base++;
  }
  // What waits for the next indexes is woken next if the records just woken
  // release, and it is cold. Loading it takes two steps, the record and then
  // the fragment it points to (unless taken), so each step starts one
  // release ahead of the one it needs: the fragment of the next index (its
  // record was loaded by the wake before), the record of the one after.
  const uint64_t ahead = index + 1 - w.base;
  if (ahead < w.ring.size()) {
    if (const uint32_t m = w.ring[(w.start + ahead) & mask]) {
      const Record& r = RecordAt(m - 1);
      if (!r.taken) __builtin_prefetch(r.fragment.get());
    }
  }
  if (ahead + 1 < w.ring.size()) {
    if (const uint32_t m = w.ring[(w.start + ahead + 1) & mask]) __builtin_prefetch(&RecordAt(m - 1));
  }
}

bool EnvelopeFragmentSorter::Next() {
  if (err_) return false;
  while (!ready_.empty()) {
    std::pop_heap(ready_.begin(), ready_.end(), LaterArrival<Ready, Ready>);
    const uint32_t at = ready_.back().at;
    ready_.pop_back();
    if (!RecordIsNext(RecordAt(at))) {
      // An earlier release moved one of its events past it.
      File(at);
      continue;
    }
    queued_--;
    Record& r = RecordAt(at);
    held_ -= Held(r);
    base::Error err;
    if (r.taken) {
      err = ReleaseTaken(r);
    } else {
      FragmentPtr fragment = std::move(r.fragment);
      EventValidator::ItemsSum one;
      err = EnvelopeValidator::Add(*fragment, Sums(r, one));
      if (!err) current_ = std::move(fragment);
      released_ready_ = false;
    }
    if (err) {
      Free(at);
      Stop(err);
      return false;
    }
    // Each accepted entry moved its event to the entry's index: the fragments
    // waiting for exactly that may be next now.
    for (uint32_t i = 0; i < r.count; ++i) {
      const Entry e = EntryAt(r, i);
      events_wait_[e.event].current = e.index;
    }
    for (uint32_t i = 0; i < r.count; ++i) {
      const Entry e = EntryAt(r, i);
      Wake(e.event, e.index);
    }
    Free(at);
    for (uint32_t w : woken_) File(w);
    woken_.clear();
    return true;
  }
  return false;
}

base::Error EnvelopeFragmentSorter::ReleaseTaken(Record& r) {
  static const std::string kNoType;
  const record::UUID& id = numbers_.ID(r.one_event);
  const std::string& type = r.typed ? types_[r.one_event] : kNoType;
  const EventValidator::EntryParts parts{id, type, r.one_index, 0, record::Checksum(0), r.has_item};
  if (base::Error err = EnvelopeValidator::Add(plain_id_, parts, {r.one_alone, r.one_length})) return err;
  current_ = nullptr;
  if (released_items_.empty()) released_items_.emplace_back();
  std::vector<base::Bytes>& items = released_items_[0];
  items.clear();
  if (r.has_item) items.push_back(std::move(r.item));
  released_.assign(1, ReleasedEntry{&id, r.one_event, &type, record::Checksum(0), &items, LastUpdated()});
  released_ready_ = true;
  return nullptr;
}

std::span<const EnvelopeFragmentSorter::ReleasedEntry> EnvelopeFragmentSorter::Released() {
  if (released_ready_) return released_;
  released_.clear();
  released_ready_ = true;
  if (current_ == nullptr) return released_;
  const auto& entries = current_->Events;
  if (released_items_.size() < entries.size()) released_items_.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    released_items_[i] = entries[i].Items;
    const api::Event& e = entries[i];
    released_.push_back(
        ReleasedEntry{&e.ID, numbers_.Find(e.ID), &e.Type, e.Checksum, &released_items_[i], Event(e.ID)});
  }
  return released_;
}

}  // namespace tovu::tools
