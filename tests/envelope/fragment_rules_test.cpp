// The test cutter writes streams that the checker accepts, and the checker
// catches each way a stream can break the fragment rules.
#include "support/fragment_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "base/format.h"
#include "test_util.h"

namespace tovu::testsupport {
namespace {

using envelope::testing::B;

// Builds two events of five items each, "alpha0" to "alpha4" at 6 bytes and "beta0" to "beta4" at
// 5. Index, ItemCount and Checksum are left for the cutter, and EventIDs has the same order as
// Events.
api::Envelope TwoEvents() {
  api::Envelope whole;
  whole.ID = record::UUIDV4().value();
  for (const char* type : {"alpha", "beta"}) {
    api::Event ev;
    ev.ID = record::UUIDV4().value();
    ev.Type = type;
    for (int i = 0; i < 5; ++i) ev.Items.push_back(B(std::string(type) + std::to_string(i)));
    whole.EventIDs.push_back(ev.ID);
    whole.Events.push_back(std::move(ev));
  }
  return whole;
}

// Returns the first match in stream order as a pointer into s, or null. Adding to that fragment's
// Events can invalidate it, so callers that append copy the entry first.
api::Event* FindEntry(std::vector<api::Envelope>& s, const std::function<bool(const api::Event&)>& pred) {
  for (auto& f : s) {
    for (auto& e : f.Events) {
      if (pred(e)) return &e;
    }
  }
  return nullptr;
}

// A nonzero checksum marks the last entry of an event. ItemCount belongs to that entry too, and
// the checker rejects it elsewhere.
bool IsEnding(const api::Event& e) { return e.Checksum != record::Checksum(0); }

TEST(FragmentRulesTest, CutterStreamsFollowTheRules) {
  // The fixed seed makes every run cut the same envelopes.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    api::Envelope whole = RandomWholeEnvelope(rng, {.max_events = 5, .max_items = 30, .max_item_size = 500});
    CutOptions o;
    // The byte limit starts at 500, the largest item size requested above, so an item always fits.
    // The item limit cycles through 0 to 4: round 7 gives 850 and 2.
    o.limits = {static_cast<int64_t>(500 + 50 * round), static_cast<int64_t>(round % 5)};
    o.event_list_first = round % 2 == 0;
    o.seed = round % 3 == 0 ? 0 : rng();
    o.keepalive_every = round % 4 == 1 ? 5 : 0;
    auto s = CutIntoFragments(whole, o);
    ASSERT_TRUE(s) << s.error().Message();
    // Comparing the text rather than the error makes a failure print the rule that was broken.
    EXPECT_EQ(CheckFragmentStream(*s, o.limits).Message(), "");
    EXPECT_GT(s->size(), 0u);
  }
}

TEST(FragmentRulesTest, CutterHonoursLimits) {
  api::Envelope whole = TwoEvents();
  CutOptions o;
  o.limits = {12, 2};  // items are 6 bytes: two per fragment at most
  auto s = CutIntoFragments(whole, o);
  ASSERT_TRUE(s);
  ASSERT_EQ(CheckFragmentStream(*s, o.limits), base::Error());
  // Three items need at least 15 bytes, over the limit of 12, so a fragment holds two at most and
  // ten items take five fragments.
  EXPECT_EQ(s->size(), 5u);
  EXPECT_FALSE(s->front().EventIDs.empty());
  // An item larger than a fragment cannot be cut.
  o.limits = {5, 2};
  // The "alpha" items have 6 bytes against a limit of 5. The whole cut fails rather than dropping
  // or splitting an item.
  EXPECT_FALSE(CutIntoFragments(whole, o));
}

TEST(FragmentRulesTest, CheckerCatchesBrokenRules) {
  api::Envelope whole = TwoEvents();
  CutOptions o;
  o.limits = {1000, 2};
  auto base_stream = CutIntoFragments(whole, o);
  ASSERT_TRUE(base_stream);
  // The cases that change s[1] need it to be neither the first fragment nor the last.
  ASSERT_GE(base_stream->size(), 3u);
  ASSERT_EQ(CheckFragmentStream(*base_stream, o.limits), base::Error());

  struct Case {
    const char* name;
    std::function<void(std::vector<api::Envelope>&)> mutate;
    // The last three cases leave the stream alone and tighten the limits instead. For example, 11
    // bytes is less than the 12 that two "alpha" items take.
    FragmentLimits limits;
  };
  const FragmentLimits lim = o.limits;
  const std::vector<Case> cases = {
      {"event list never announced", [](auto& s) { s.front().EventIDs.clear(); }, lim},
      {"event list announced twice", [](auto& s) { s.back().EventIDs = s.front().EventIDs; }, lim},
      {"index gap", [](auto& s) { FindEntry(s, [](auto& e) { return e.Index == 2; })->Index = 3; }, lim},
      {"first entry without type", [](auto& s) { s.front().Events.front().Type.clear(); }, lim},
      {"type changed", [](auto& s) { FindEntry(s, [](auto& e) { return e.Index == 2; })->Type = "other"; }, lim},
      {"wrong item count at the end", [](auto& s) { FindEntry(s, IsEnding)->ItemCount += 1; }, lim},
      {"wrong checksum at the end", [](auto& s) { FindEntry(s, IsEnding)->Checksum = 1; }, lim},
      {"item count without checksum",
       [](auto& s) { FindEntry(s, [](auto& e) { return !IsEnding(e); })->ItemCount = 5; }, lim},
      {"no ending entry",
       [](auto& s) {
         api::Event* e = FindEntry(s, IsEnding);
         // Both fields are cleared, since a count left without a checksum would break a different
         // rule.
         e->Checksum = 0;
         e->ItemCount = 0;
       },
       lim},
      {"entry after the end",
       [](auto& s) {
         api::Event extra = *FindEntry(s, IsEnding);
         // The next index and the empty item list keep the extra entry regular in itself, so its
         // place after the end is what is wrong.
         extra.Index++;
         extra.Items.clear();
         s.back().Events.push_back(extra);
       },
       lim},
      {"last in the middle", [](auto& s) { s[1].Last = true; }, lim},
      {"final fragment not last", [](auto& s) { s.back().Last = false; }, lim},
      {"another envelope ID", [](auto& s) { s[1].ID = record::UUIDV4().value(); }, lim},
      {"entries out of declaration order",
       [](auto& s) { std::swap(s.front().Events[0], s.front().Events[1]); }, lim},
      {"two entries of one event in a fragment",
       [](auto& s) {
         api::Event dup = s.front().Events[0];
         dup.Index++;
         s.front().Events.push_back(dup);
       },
       lim},
      {"items lost from an entry",
       [](auto& s) {
         // Five items at two per entry give entries of 2, 2 and 1, so index 2 is the middle one.
         // Emptying it leaves 3 items against a final ItemCount of 5.
         api::Event* e = FindEntry(s, [](auto& e) { return e.Index == 2 && !IsEnding(e); });
         ASSERT_NE(e, nullptr);
         e->Items.clear();
       },
       lim},
      {"event missing from the list", [](auto& s) { s.front().EventIDs.pop_back(); }, lim},
      {"too many items in an entry", [](auto&) {}, FragmentLimits{1000, 1}},
      {"too many bytes in a fragment", [](auto&) {}, FragmentLimits{11, 2}},
      {"a fragment encoded past the bound", [](auto&) {}, FragmentLimits{1000, 2, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so no mutation carries over to the next.
    std::vector<api::Envelope> s = *base_stream;
    c.mutate(s);
    base::Error err = CheckFragmentStream(s, c.limits);
    EXPECT_TRUE(err);
  }
}

TEST(FragmentRulesTest, ClosedEventMustAppearUntilItEnds) {
  // X shows itself closed in fragment 1 (an empty entry: its next item did
  // not fit), so fragment 2 must carry it too.
  record::UUID env = record::UUIDV4().value(), x = record::UUIDV4().value(), y = record::UUIDV4().value();
  // items are what this entry carries, while all_if_end lists the items of the whole event. The
  // latter is used only when end is set, for the closing count and checksum.
  auto entry = [](const record::UUID& id, const char* type, uint64_t index, std::vector<std::string> items,
                  std::vector<std::string> all_if_end = {}, bool end = false) {
    api::Event e;
    e.ID = id;
    e.Type = type;
    e.Index = index;
    for (auto& s : items) e.Items.push_back(B(s));
    if (end) {
      std::vector<record::Item> all;
      for (auto& s : all_if_end) all.push_back(B(s));
      // The count covers the whole event: Y's ending entry in fragment 2 carries no items but has
      // a count of 2.
      e.ItemCount = all.size();
      e.Checksum = EventChecksum(id, type, all);
    }
    return e;
  };
  auto frag = [&](std::vector<api::Event> events, bool last = false) {
    api::Envelope f;
    f.ID = env;
    f.Events = std::move(events);
    f.Last = last;
    return f;
  };
  std::vector<api::Envelope> s = {
      frag({entry(x, "X", 1, {"x0"}), entry(y, "Y", 1, {"y0"})}),
      frag({entry(x, "X", 2, {}), entry(y, "Y", 2, {"y1"})}),
      frag({entry(y, "Y", 3, {}, {"y0", "y1"}, true)}),
      frag({entry(x, "X", 3, {"x1"}, {"x0", "x1"}, true)}, true),
  };
  // X is declared before Y, so X's entry must come first wherever both appear in a fragment.
  s[0].EventIDs = {x, y};
  // Fragments are numbered from 0. X is empty in fragment 1, absent from fragment 2 and ends only
  // in fragment 3.
  EXPECT_EQ(CheckFragmentStream(s, {1000, 10}).Message(),
            base::Sprintf("fragment 2: event %s, closed, has no entry before its end", x.String()));
  // Under a bound on the encoding X may wait for a fragment with room for
  // its entry: fragment 2, filled by Y's last item, has none left.
  {
    std::vector<api::Envelope> full = s;
    // The 200-byte item makes fragment 2 the largest. It is also added to the full item list, so
    // Y's count becomes 3 and its checksum still matches.
    full[2].Events[0] = entry(y, "Y", 3, {std::string(200, 'z')}, {"y0", "y1", std::string(200, 'z')}, true);
    int64_t bound = 0;
    for (const api::Envelope& f : full) bound = std::max<int64_t>(bound, f.Size());
    // With the bound equal to its encoded size, fragment 2 has no byte to spare, and X's absence
    // is accepted.
    ASSERT_EQ(bound, full[2].Size());
    EXPECT_EQ(CheckFragmentStream(full, {1000, 10, bound}).Message(), "");
    // Thirty more bytes leave room for X's empty entry, so its absence breaks the rule again.
    EXPECT_EQ(CheckFragmentStream(full, {1000, 10, bound + 30}).Message(),
              base::Sprintf("fragment 2: event %s, closed, has no entry before its end", x.String()));
  }
  // With X in fragment 2 (still empty: its item waits) the stream is fine.
  s[2].Events.insert(s[2].Events.begin(), entry(x, "X", 3, {}));
  // The inserted entry took index 3, so X's ending entry moves up to 4 to avoid a repeated index.
  s[3].Events[0].Index = 4;
  EXPECT_EQ(CheckFragmentStream(s, {1000, 10}).Message(), "");
}

}  // namespace
}  // namespace tovu::testsupport
