// Envelope validation and the fragment sorter's release rule.
#include "tools/envelope_validator.h"

#include <gtest/gtest.h>

#include "support/fragment_rules.h"
#include "tools/fragment_sorter.h"

namespace tovu::tools {
namespace {

record::UUID ID(uint8_t b) {
  record::UUID id;
  id.bytes.fill(b);
  return id;
}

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

}  // namespace
}  // namespace tovu::tools
