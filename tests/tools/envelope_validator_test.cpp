// Envelope validation and the fragment sorter's release rule.
#include "tools/envelope_validator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "support/fragment_rules.h"
#include "support/sanitized.h"
#include "tools/event_test_util.h"
#include "tools/fragment_sorter.h"

namespace tovu::tools {
namespace {

using testing_util::ID;

api::Event Entry(const record::UUID& id, uint64_t index, std::vector<std::string> items = {}, bool end = false,
                 uint64_t total = 0, std::vector<std::string> all = {}) {
  api::Event e;
  e.ID = id;
  e.Type = "t";
  e.Index = index;
  for (auto& s : items) e.Items.push_back(base::Bytes::FromString(s));
  if (end) {
    std::vector<record::Item> its;
    for (const auto& s : all) its.push_back(base::Bytes::FromString(s));
    e.ItemCount = total;
    e.Checksum = testsupport::EventChecksum(id, "t", its);
  }
  return e;
}

api::Envelope Frag(const record::UUID& env, std::vector<api::Event> events, std::vector<record::UUID> ids = {}) {
  api::Envelope f;
  f.ID = env;
  f.Events = std::move(events);
  f.EventIDs = std::move(ids);
  return f;
}

FragmentPtr Ptr(api::Envelope f) { return std::make_shared<api::Envelope>(std::move(f)); }

TEST(EnvelopeValidatorTest, Verdicts) {
  const record::UUID env = ID(0xe), a = ID(1), b = ID(2), c = ID(3);
  {
    EnvelopeValidator v;
    EXPECT_EQ(v.Check().Message(), "Incomplete error");
    ASSERT_EQ(v.Add(Frag(env, {Entry(a, 1, {"x"})}, {a, b})), base::Error());
    EXPECT_EQ(v.EnvelopeID(), env);
    EXPECT_FALSE(v.EventTypesKnown());
    ASSERT_EQ(v.Add(Frag(env, {Entry(b, 1, {}, true, 0, {})})), base::Error());
    EXPECT_TRUE(v.EventTypesKnown());
    EXPECT_FALSE(v.Complete());
    EXPECT_EQ(v.Check().Message(), "Incomplete error");
    ASSERT_EQ(v.Add(Frag(env, {Entry(a, 2, {}, true, 1, {"x"})})), base::Error());
    EXPECT_TRUE(v.Complete());
    EXPECT_TRUE(v.Valid());
    EXPECT_EQ(v.Check(), base::Error());
  }
  {
    // Two announced, three seen.
    EnvelopeValidator v;
    ASSERT_EQ(v.Add(Frag(env, {Entry(c, 1, {"z"})}, {a, b})), base::Error());
    ASSERT_EQ(v.Add(Frag(env, {Entry(a, 1, {}, true, 0, {})})), base::Error());
    EXPECT_EQ(v.Add(Frag(env, {Entry(b, 1, {}, true, 0, {})})).Message(), "Expecting 2 events, got 3");
  }
  {
    // The list can be replaced by a later fragment.
    EnvelopeValidator v;
    ASSERT_EQ(v.Add(Frag(env, {Entry(a, 1, {}, true, 0, {})}, {a, b})), base::Error());
    EXPECT_FALSE(v.Complete());
    EXPECT_EQ(v.Add(Frag(env, {}, {a})), base::Error());
    EXPECT_TRUE(v.Complete());
  }
  {
    EnvelopeValidator v(env);
    EXPECT_EQ(v.Add(Frag(ID(9), {})), ErrWrongEnvelope);
    EXPECT_EQ(v.Add(Frag(record::UUID(), {})), ErrWrongEnvelope);
  }
  {
    // Entries before a faulty one stay accepted.
    EnvelopeValidator v;
    EXPECT_TRUE(v.Add(Frag(env, {Entry(a, 1), Entry(b, 2)})));
    EXPECT_EQ(v.CurrentIndex(a), 1u);
    EXPECT_EQ(v.CurrentIndex(b), 0u);
  }
}

TEST(FragmentSorterTest, ReleasesInOrderOfIndexesThenArrival) {
  const record::UUID env = ID(0xe), a = ID(1), b = ID(2);
  EnvelopeFragmentSorter s;
  auto a2 = Ptr(Frag(env, {Entry(a, 2, {"a2"})}));
  auto a3b2 = Ptr(Frag(env, {Entry(a, 3, {"a3"}), Entry(b, 2, {"b2"})}));
  auto b1 = Ptr(Frag(env, {Entry(b, 1, {"b1"})}));
  auto a1 = Ptr(Frag(env, {Entry(a, 1, {"a1"})}, {a, b}));
  auto empty = Ptr(Frag(env, {}));
  s.Add(a2);
  s.Add(a3b2);
  EXPECT_FALSE(s.Next());
  s.Add(b1);
  s.Add(a1);
  s.Add(empty);
  std::vector<FragmentPtr> released;
  while (s.Next()) released.push_back(s.Get().first);
  // b1 and a1 are next at once (b1 arrived first); a2 waited for a1; a3b2 for
  // a2 and b1; the empty one is always next, but arrived last.
  EXPECT_EQ(released, (std::vector<FragmentPtr>{b1, a1, a2, a3b2, empty}));
  EXPECT_EQ(s.Queued(), 0u);
  EXPECT_FALSE(s.Get().second);

  // A repeated fragment can never be next again: it stays queued.
  s.Add(a2);
  EXPECT_FALSE(s.Next());
  EXPECT_EQ(s.Queued(), 1u);
  EXPECT_EQ(s.Get().first, empty);
}

TEST(FragmentSorterTest, StopsForGoodAtTheFirstValidationFailure) {
  const record::UUID env = ID(0xe), a = ID(1);
  EnvelopeFragmentSorter s;
  auto bad = Ptr(Frag(env, {Entry(a, 1, {"x", "y"}, true, 1, {"x"})}));
  s.Add(bad);
  EXPECT_FALSE(s.Next());
  auto [current, err] = s.Get();
  EXPECT_EQ(current, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Inconsistent ItemCount at index 1. Previously had 1, got 2");
  s.Add(Ptr(Frag(env, {})));
  EXPECT_FALSE(s.Next());
  EXPECT_EQ(s.Get().second, err);
}

// The release rule, done the slow way: every time, the oldest queued
// fragment that is next for each event it carries, validated by a plain
// validator; the first failure stops it.
class ReferenceSorter {
 public:
  explicit ReferenceSorter(record::UUID envelope_id = {}) : validator_(envelope_id) {}
  void Add(FragmentPtr f) { queued_.push_back(std::move(f)); }
  bool Next() {
    if (err_) return false;
    for (auto it = queued_.begin(); it != queued_.end(); ++it) {
      if (!validator_.IsNext(**it)) continue;
      FragmentPtr f = *it;
      queued_.erase(it);
      if (base::Error err = validator_.Add(*f)) {
        err_ = err;
        current_ = nullptr;
        return false;
      }
      current_ = f;
      return true;
    }
    return false;
  }
  std::pair<FragmentPtr, base::Error> Get() const { return {current_, err_}; }
  size_t Queued() const { return queued_.size(); }
  const EnvelopeValidator& Validator() const { return validator_; }

 private:
  EnvelopeValidator validator_;
  std::list<FragmentPtr> queued_;
  FragmentPtr current_;
  base::Error err_;
};

struct SorterCase {
  const char* name;
  int events;
  int entries;         // per event
  int max_per_frag;    // entries of different events in one fragment, at most
  int repeats;         // fragments sent twice
  int far;             // fragments with an index far ahead (never next)
  bool complete;       // each event's last entry ends it
  bool corrupt;        // ... and one event's checksum is wrong
  bool reversed;       // arrival: reversed index order, else shuffled
};

// Fragments of one envelope cut from each event's entries (1..entries).
std::vector<FragmentPtr> CaseFragments(const SorterCase& c, std::mt19937_64& rng) {
  const record::UUID env = ID(0xe);
  std::vector<record::UUID> ids;
  for (int e = 0; e < c.events; ++e) {
    record::UUID id;
    for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(e * 37 + i * 11 + (e >> 8));
    id.bytes[0] = static_cast<uint8_t>(e);
    id.bytes[1] = static_cast<uint8_t>(e >> 8);
    ids.push_back(id);
  }
  std::vector<std::vector<api::Event>> per_event(c.events);
  for (int e = 0; e < c.events; ++e) {
    std::vector<std::string> all;
    for (int k = 1; k <= c.entries; ++k) {
      std::vector<std::string> items;
      const int n = static_cast<int>(rng() % 3);
      for (int i = 0; i < n; ++i) items.push_back(std::string(1 + rng() % 40, static_cast<char>('a' + rng() % 26)));
      all.insert(all.end(), items.begin(), items.end());
      const bool end = c.complete && k == c.entries;
      // Only the last entry carries the checksum of them all: copying all
      // the items for each entry would make long events quadratic.
      per_event[e].push_back(
          Entry(ids[e], static_cast<uint64_t>(k), items, end, all.size(), end ? all : std::vector<std::string>{}));
      if (end && c.corrupt && e == c.events / 2) {
        per_event[e].back().Checksum = record::Checksum(per_event[e].back().Checksum.Value() ^ 1);
      }
      if (end && all.empty()) per_event[e].back().ItemCount = 0;
    }
  }
  // Fragments in index order: entries of up to max_per_frag distinct events
  // at a time, taken from the fronts.
  std::vector<FragmentPtr> frags;
  std::vector<size_t> next(c.events, 0);
  bool first = true;
  for (;;) {
    std::vector<int> open;
    for (int e = 0; e < c.events; ++e) {
      if (next[e] < per_event[e].size()) open.push_back(e);
    }
    if (open.empty()) break;
    std::shuffle(open.begin(), open.end(), rng);
    const size_t take = 1 + rng() % std::min<size_t>(c.max_per_frag, open.size());
    std::vector<api::Event> entries;
    for (size_t i = 0; i < take; ++i) entries.push_back(per_event[open[i]][next[open[i]]++]);
    frags.push_back(Ptr(Frag(env, std::move(entries), first ? ids : std::vector<record::UUID>{})));
    first = false;
  }
  for (int i = 0; i < c.repeats; ++i) frags.push_back(frags[rng() % frags.size()]);
  for (int i = 0; i < c.far; ++i) {
    const uint64_t index = uint64_t{1} << (20 + rng() % 40);
    frags.push_back(Ptr(Frag(env, {Entry(ids[rng() % c.events], index + rng() % 1000, {"far"})})));
  }
  if (c.reversed) {
    std::reverse(frags.begin(), frags.end());
  } else {
    std::shuffle(frags.begin(), frags.end(), rng);
  }
  return frags;
}

// Feeds the fragments to the sorter (with Take when take, else Add) and to
// the reference, calling Next on both after an arrival or a few: each call
// must agree, and check(next, released so far) looks at the sorter's
// release.
template <class Check>
void FeedAlong(EnvelopeFragmentSorter& sorter, ReferenceSorter& ref, const std::vector<FragmentPtr>& frags,
               std::mt19937_64& rng, bool take, const Check& check) {
  size_t released = 0;
  for (size_t i = 0; i < frags.size(); ++i) {
    if (take) {
      sorter.Take(frags[i]);
    } else {
      sorter.Add(frags[i]);
    }
    ref.Add(frags[i]);
    if (rng() % 4 == 0 && i + 1 != frags.size()) continue;  // sometimes several arrive before Next
    for (;;) {
      const bool a = sorter.Next(), b = ref.Next();
      ASSERT_EQ(a, b) << "after " << released << " released";
      ASSERT_NO_FATAL_FAILURE(check(a, released));
      ASSERT_EQ(sorter.Get().second.Message(), ref.Get().second.Message());
      if (!a) break;
      released++;
    }
    ASSERT_EQ(sorter.Queued(), ref.Queued());
  }
}

const SorterCase kSorterCases[] = {
    {"one long event", 1, 3000, 1, 0, 0, true, false, false},
    {"one long event reversed (the first ones wait beyond the window)", 1, 6000, 1, 0, 0, true, false, true},
    {"many events", 300, 6, 1, 0, 0, true, false, false},
    {"several entries a fragment", 12, 150, 4, 0, 0, true, false, false},
    {"repeats and far indexes", 8, 200, 3, 60, 40, false, false, false},
    {"far indexes reversed", 8, 200, 2, 20, 40, false, false, true},
    {"checksum failure", 6, 100, 2, 10, 5, true, true, false},
};

// The sorter releases exactly what the rule says, in the same order, with
// the same verdicts and errors, whatever the arrival order: many events, a
// window that grows and wraps, fragments of several entries, repeats (never
// next once their indexes passed), indexes far ahead (they wait outside the
// windows and stay queued), and a checksum failure.
TEST(FragmentSorterTest, ReleasesWhatTheRuleSays) {
  if (testsupport::kThreadSanitized) GTEST_SKIP() << "one thread: the plain and AddressSanitizer builds run it";
  for (const SorterCase& c : kSorterCases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(std::hash<std::string>()(c.name));
    const std::vector<FragmentPtr> frags = CaseFragments(c, rng);
    EnvelopeFragmentSorter sorter;
    ReferenceSorter ref;
    ASSERT_NO_FATAL_FAILURE(FeedAlong(sorter, ref, frags, rng, false, [&](bool, size_t released) {
      ASSERT_EQ(sorter.Get().first, ref.Get().first) << "after " << released << " released";
    }));
    if (c.corrupt) {
      ASSERT_TRUE(sorter.Get().second);
      EXPECT_EQ(sorter.Get().second.Message().rfind("Checksum error. Expected 0x", 0), 0u)
          << sorter.Get().second.Message();
    } else {
      EXPECT_FALSE(sorter.Get().second);
      EXPECT_EQ(sorter.Queued(), static_cast<size_t>(c.repeats + c.far));
      EXPECT_EQ(sorter.Complete(), c.complete);
      EXPECT_EQ(sorter.Valid(), c.complete);
    }
  }
}

// Fragments queued with Take come out as the rule says too, with the same
// verdicts and errors, though most are let go when they arrive: each
// release gives the entries of the fragment the rule releases, their items
// shared. Some fragments are made out of the ordinary, so that the ones let
// go and the ones kept are released mixed: without a type, marked last, with
// items beyond the count; and, where the release stops at a fault, with
// another type or of another envelope.
TEST(FragmentSorterTest, TakeReleasesWhatTheRuleSays) {
  if (testsupport::kThreadSanitized) GTEST_SKIP() << "one thread: the plain and AddressSanitizer builds run it";
  enum Odd { kNone, kFaultless, kFaulty };
  for (const Odd odd : {kNone, kFaultless, kFaulty}) {
    for (const SorterCase& c : kSorterCases) {
      SCOPED_TRACE(std::string(c.name) + (odd == kNone ? "" : odd == kFaultless ? ", odd ones" : ", faulty ones"));
      std::mt19937_64 rng(std::hash<std::string>()(c.name) + odd);
      std::vector<FragmentPtr> frags = CaseFragments(c, rng);
      for (auto& f : frags) {
        if (odd == kNone || rng() % 8 != 0 || f->Events.empty()) continue;
        api::Envelope changed = *f;
        api::Event& entry = changed.Events[rng() % changed.Events.size()];
        const uint64_t kind = rng() % (odd == kFaulty ? 40 : 3);
        if (kind == 0 && entry.Index > 1) {
          entry.Type.clear();
        } else if (kind == 1) {
          changed.Last = true;
        } else if (kind == 2) {
          entry.Items.push_back(base::Bytes::FromString("extra"));
          entry.Items.push_back(base::Bytes());
        } else if (kind == 3) {
          entry.Type = "u";
        } else if (kind == 4) {
          changed.ID = ID(0xf);
        } else if (kind == 5) {
          entry.Type.clear();
        } else {
          continue;
        }
        f = Ptr(std::move(changed));
      }
      // The faulty ones are checked against an envelope given.
      const record::UUID given = odd == kFaulty ? ID(0xe) : record::UUID();
      EnvelopeFragmentSorter sorter(given);
      ReferenceSorter ref(given);
      std::map<uint32_t, record::UUID> id_of;  // by the released entries' event numbers
      std::map<record::UUID, uint32_t> number_of;
      ASSERT_NO_FATAL_FAILURE(FeedAlong(sorter, ref, frags, rng, true, [&](bool next, size_t released) {
        if (!next) return;
        const FragmentPtr& want = ref.Get().first;
        if (sorter.Get().first != nullptr) {
          ASSERT_EQ(sorter.Get().first, want);
        }
        const auto entries = sorter.Released();
        ASSERT_EQ(entries.size(), want->Events.size()) << "after " << released << " released";
        for (size_t k = 0; k < entries.size(); ++k) {
          const api::Event& e = want->Events[k];
          EXPECT_EQ(*entries[k].id, e.ID);
          EXPECT_EQ(*entries[k].type, e.Type);
          EXPECT_EQ(entries[k].checksum, e.Checksum);
          EXPECT_EQ(entries[k].validator, sorter.Event(e.ID));
          EXPECT_EQ(id_of.emplace(entries[k].event, e.ID).first->second, e.ID);
          EXPECT_EQ(number_of.emplace(e.ID, entries[k].event).first->second, entries[k].event);
          ASSERT_EQ(entries[k].items->size(), e.Items.size());
          for (size_t j = 0; j < e.Items.size(); ++j) {
            EXPECT_EQ((*entries[k].items)[j].data(), e.Items[j].data());
            EXPECT_EQ((*entries[k].items)[j].size(), e.Items[j].size());
          }
        }
      }));
      EXPECT_EQ(sorter.Complete(), ref.Validator().Complete());
      EXPECT_EQ(sorter.Valid(), ref.Validator().Valid());
      EXPECT_EQ(sorter.EventTypesKnown(), ref.Validator().EventTypesKnown());
    }
  }
}

// What a sorter holds follows the fragments it keeps: each fragment waiting
// holds its items' bytes and a little more, and when the fragments it waits
// for come, it is released and held no more. A repeat of a released
// fragment (here the first one, with the event list) is kept when queued
// with Add, as the rule says, and not at all with Take. With a limit, the
// arrival that would pass it stops the sorter, which then holds nothing and
// keeps nothing it is given.
TEST(FragmentSorterTest, HeldBytesFollowTheFragmentsKept) {
  const record::UUID env = ID(0xe), a = ID(1), b = ID(2);
  const std::string big(10000, 'x');
  auto first = Ptr(Frag(env, {Entry(a, 1, {"a1"}), Entry(b, 1, {"b1"})}, {a, b}));
  for (const bool take : {true, false}) {
    SCOPED_TRACE(take ? "Take" : "Add");
    EnvelopeFragmentSorter s;
    auto queue = [&](FragmentPtr f) { take ? s.Take(std::move(f)) : s.Add(std::move(f)); };
    queue(first);
    ASSERT_TRUE(s.Next());
    EXPECT_EQ(s.HeldBytes(), 0);
    for (int i = 0; i < 3; ++i) queue(first);
    EXPECT_FALSE(s.Next());
    const int64_t repeats = s.HeldBytes();
    if (take) {
      EXPECT_EQ(repeats, 0);
    } else {
      EXPECT_GT(repeats, 0);
    }
    for (uint64_t index = 3; index < 13; ++index) queue(Ptr(Frag(env, {Entry(a, index, {big})})));
    EXPECT_FALSE(s.Next());
    EXPECT_GE(s.HeldBytes() - repeats, 10 * 10000);
    EXPECT_LE(s.HeldBytes() - repeats, 10 * (10000 + 1024));
    queue(Ptr(Frag(env, {Entry(a, 2, {"a2"})})));
    int released = 0;
    while (s.Next()) released++;
    EXPECT_EQ(released, 11);
    EXPECT_EQ(s.HeldBytes(), repeats);
  }

  EnvelopeFragmentSorter s;
  s.SetWaitLimit(100000);
  s.Take(first);
  ASSERT_TRUE(s.Next());
  int kept = 0;
  for (uint64_t index = 1000; !s.Get().second; ++index) {
    s.Take(Ptr(Frag(env, {Entry(a, index, {big})})));
    EXPECT_FALSE(s.Next());
    EXPECT_LE(s.HeldBytes(), 100000);
    if (!s.Get().second) kept++;
  }
  EXPECT_GE(kept, 8);
  EXPECT_LE(kept, 9);
  EXPECT_EQ(s.Get().second.Message(), "Fragments waiting for their turn would hold more than 100000 bytes");
  EXPECT_EQ(s.HeldBytes(), 0);
  // Stopped for good: what comes now is not kept, and nothing comes out.
  s.Take(Ptr(Frag(env, {Entry(b, 2, {big})})));
  EXPECT_FALSE(s.Next());
  EXPECT_EQ(s.HeldBytes(), 0);
}

// The released entries of one drain, for comparing two sorters: each
// entry's event, the event's index after it, and its items.
std::vector<std::string> Drained(EnvelopeFragmentSorter& s) {
  std::vector<std::string> out;
  while (s.Next()) {
    for (const auto& e : s.Released()) {
      std::string line = e.id->String() + "@" + std::to_string(e.validator->CurrentIndex);
      for (const base::Bytes& item : *e.items) line += " " + item.ToString();
      out.push_back(std::move(line));
    }
  }
  return out;
}

// A wait limit, held to the rule without it: a sorter with a limit releases
// what one without it releases and holds the same, until the first arrival
// after which the one without it holds more than the limit; there it stops
// with the limit's error, holds nothing from then on and releases nothing
// more. A limit at the most the one without it ever holds never stops it.
TEST(FragmentSorterTest, AWaitLimitStopsAtTheFirstArrivalThatWouldPassIt) {
  for (const SorterCase& c : kSorterCases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(std::hash<std::string>()(c.name));
    const std::vector<FragmentPtr> frags = CaseFragments(c, rng);
    int64_t peak = 0;
    {
      EnvelopeFragmentSorter unlimited;
      for (const FragmentPtr& f : frags) {
        unlimited.Take(f);
        Drained(unlimited);
        peak = std::max(peak, unlimited.HeldBytes());
      }
      if (!c.corrupt && c.repeats == 0 && c.far == 0) {
        EXPECT_EQ(unlimited.HeldBytes(), 0);  // all released
      }
    }
    ASSERT_GT(peak, 0);
    for (const int64_t limit : {peak / 4, peak / 2, peak - 1, peak}) {
      SCOPED_TRACE(limit);
      EnvelopeFragmentSorter limited, unlimited;
      limited.SetWaitLimit(limit);
      const std::string limit_error =
          base::Sprintf("Fragments waiting for their turn would hold more than %d bytes", limit);
      bool stopped = false;
      for (size_t i = 0; i < frags.size(); ++i) {
        limited.Take(frags[i]);
        unlimited.Take(frags[i]);
        const std::vector<std::string> want = Drained(unlimited), got = Drained(limited);
        if (stopped) {
          ASSERT_TRUE(got.empty()) << i;
          ASSERT_EQ(limited.HeldBytes(), 0) << i;
          continue;
        }
        if (unlimited.HeldBytes() > limit) {
          stopped = true;
          ASSERT_TRUE(got.empty()) << i;
          ASSERT_EQ(limited.Get().second.Message(), limit_error) << i;
          ASSERT_EQ(limited.HeldBytes(), 0) << i;
          continue;
        }
        ASSERT_EQ(got, want) << i;
        ASSERT_EQ(limited.HeldBytes(), unlimited.HeldBytes()) << i;
        ASSERT_EQ(limited.Get().second.Message(), unlimited.Get().second.Message()) << i;
      }
      EXPECT_EQ(stopped, limit < peak);
    }
  }
}

}  // namespace
}  // namespace tovu::tools
