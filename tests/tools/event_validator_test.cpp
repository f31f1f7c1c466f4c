// Event validation: the rules and texts of each failure, completion, and the
// JSON form.
#include "tools/event_validator.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "support/fragment_rules.h"
#include "tools/event_test_util.h"

namespace tovu::tools {
namespace {

using testing_util::ID;

// Builds one entry exactly as told: count and checksum go in unchecked, so a case can announce
// values that contradict its items. Left at 0 they announce nothing, which is why an entry can
// follow one that gave a count of 2 without conflicting with it.
api::Event Entry(const record::UUID& id, std::string type, uint64_t index, std::vector<std::string> items = {},
                 uint64_t count = 0, uint32_t checksum = 0) {
  api::Event e;
  e.ID = id;
  e.Type = std::move(type);
  e.Index = index;
  for (auto& s : items) e.Items.push_back(base::Bytes::FromString(s));
  e.ItemCount = count;
  e.Checksum = checksum;
  return e;
}

// Works out the expected checksum through the test support code instead of the validator under
// test. Pass the items of the whole event in order, not just those of the entry that announces the
// checksum.
uint32_t Sum(const record::UUID& id, const std::string& type, const std::vector<std::string>& items) {
  std::vector<record::Item> its;
  for (const auto& s : items) its.push_back(base::Bytes::FromString(s));
  return testsupport::EventChecksum(id, type, its).Value();
}

// Runs the entries through a fresh validator; the first error, or the final
// validator.
base::Result<EventValidator> Apply(const std::vector<api::Event>& entries) {
  // The state has to be carried by hand, because Update returns a new validator and leaves its own
  // untouched. Without the assignment at the end of the loop, a second entry would be measured
  // against an empty validator and index 2 would be refused where 1 is expected.
  EventValidator v;
  for (const auto& e : entries) {
    auto next = v.Update(e);
    if (!next) return next;
    v = *next;
  }
  return v;
}

TEST(EventValidatorTest, FailureTexts) {
  const record::UUID a = ID(0xab);
  // Matches the single item of the completion case below, so that its first entry ends the event
  // as valid and the refusal comes from the second entry's item alone.
  const uint32_t sum = Sum(a, "t", {"x"});
  struct Case {
    const char* name;
    std::vector<api::Event> entries;
    std::string error;
  };
  // In the cases with two entries the first is acceptable and the second breaks one rule. For the
  // announced count, the first entry brings 1 item of 2 and the second adds 2 more, so the running
  // total of 3 is what the error reports.
  const std::vector<Case> cases = {
      {"first entry without ID", {Entry(record::UUID(), "t", 1)}, "First Event must have an ID"},
      {"first entry without type", {Entry(a, "", 1)}, "First Event must have a Type"},
      {"index not next",
       {Entry(a, "t", 1), Entry(a, "t", 3)},
       "Invalid event abababab-abab-abab-abab-abababababab index. Expected 2, got 3"},
      {"first index not 1", {Entry(a, "t", 2)}, "Invalid event abababab-abab-abab-abab-abababababab index. Expected 1, got 2"},
      {"items after completion",
       {Entry(a, "t", 1, {"x"}, 1, sum), Entry(a, "t", 2, {"y"})},
       "Event validator already complete. Next events can only contains ItemCount & Checksum, not Items"},
      {"type changed", {Entry(a, "t", 1), Entry(a, "u", 2)}, "Event type changed. Previously had t, and got u at index 2"},
      {"item count changed",
       {Entry(a, "t", 1, {}, 4), Entry(a, "t", 2, {}, 5)},
       "Inconsistent ItemCount at index 2. Previously had 4, got 5"},
      {"checksum changed",
       {Entry(a, "t", 1, {}, 0, 0xab), Entry(a, "", 2, {}, 0, 0xcd)},
       "Inconsistent Checksum at index 2. Previously had 0xab, got 0xcd"},
      {"items past the announced count",
       {Entry(a, "t", 1, {"x"}, 2), Entry(a, "t", 2, {"y", "z"})},
       "Inconsistent ItemCount at index 2. Previously had 2, got 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Apply(c.entries);
    // Leaves the test at once if the entries were accepted, since there would be no error to read
    // on the next line.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(EventValidatorTest, UpdateLeavesTheValidatorUnchanged) {
  const record::UUID a = ID(1);
  EventValidator v;
  auto next = v.Update(Entry(a, "t", 1, {"x"}));
  ASSERT_TRUE(next);
  // The old state still stands at 0 while the returned one has moved to 1. Callers can therefore
  // drop a result and keep what they had.
  EXPECT_EQ(v.CurrentIndex, 0u);
  EXPECT_EQ(next->CurrentIndex, 1u);
  EXPECT_EQ(next->EventID, a);
  EXPECT_EQ(next->Type, "t");
  EXPECT_EQ(next->CurrentItemCount, 1u);
}

// Separates finishing from being right: a checksum that doesn't match is no failed Update, but a
// result with Complete set, Valid unset and the reason in Error.
TEST(EventValidatorTest, Completion) {
  const record::UUID a = ID(2);
  {
    // Three items over two entries, the last announcing count and checksum;
    // a later type-less entry without items is accepted.
    auto v = Apply({Entry(a, "t", 1, {"a", "b"}), Entry(a, "t", 2, {"c"}, 3, Sum(a, "t", {"a", "b", "c"})),
                  Entry(a, "", 3, {}, 3)});
    // The second entry brings the total to 2 + 1 = 3, the announced count, and so completes the
    // event. The third repeats the count and leaves the checksum at 0, which doesn't clash with
    // the one already given.
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->Complete);
    EXPECT_TRUE(v->Valid);
    EXPECT_FALSE(v->Error);
    // The running checksum spans both entries, so splitting the items differently must not alter
    // it.
    EXPECT_EQ(v->CurrentChecksum.Value(), Sum(a, "t", {"a", "b", "c"}));
  }
  {
    // Completion without an announced checksum compares with 0.
    auto v = Apply({Entry(a, "t", 1, {"a", "b", "c"}, 3)});
    // Update succeeds here although the checksums differ; the mismatch shows only in the fields
    // checked below.
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->Complete);
    EXPECT_FALSE(v->Valid);
    EXPECT_EQ(v->Error.Message(), base::Sprintf("Checksum error. Expected 0x0, got 0x%x", Sum(a, "t", {"a", "b", "c"})));
  }
  {
    // An event without items ends with its checksum over ID and type.
    auto v = Apply({Entry(a, "t", 1), Entry(a, "t", 2, {}, 0, Sum(a, "t", {}))});
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->Complete);
    EXPECT_TRUE(v->Valid);
  }
  {
    // Items still missing: not complete.
    auto v = Apply({Entry(a, "t", 1, {"a"}, 3)});
    // One item of three is a normal intermediate state, not an error, and Valid stays false until
    // the event is complete.
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->Complete);
    EXPECT_FALSE(v->Valid);
  }
}

TEST(EventValidatorTest, JSONFormAndBack) {
  EventValidator v;
  // The fields are set directly, so they needn't form a state that Update could reach; only their
  // written form matters here.
  v.EventID = ID(0x0f);
  v.Type = "a \"quoted\" <type>";
  v.ItemCount = 3;
  // Above the signed 32-bit range, so the expected 3735928559 also shows that the value is written
  // as unsigned decimal.
  v.Checksum = 0xdeadbeef;
  v.CurrentIndex = 2;
  v.CurrentItemCount = 3;
  v.CurrentChecksum = 17;
  v.Complete = true;
  v.Valid = false;
  auto json = v.MarshalJSON();
  ASSERT_TRUE(json);
  // Comparing the whole text pins the key order, the escaping of quotes and angle brackets, and
  // the absence of an Error key while there is no error.
  EXPECT_EQ(*json,
            "{\"EventID\":\"0f0f0f0f-0f0f-0f0f-0f0f-0f0f0f0f0f0f\",\"Type\":\"a \\\"quoted\\\" \\u003ctype\\u003e\","
            "\"ItemCount\":3,\"Checksum\":3735928559,\"CurrentIndex\":2,\"CurrentItemCount\":3,"
            "\"CurrentChecksum\":17,\"Complete\":true,\"Valid\":false}");
  // The percent sign must come through as plain text, both when the error is made and after the
  // round trip below.
  v.Error = base::Error::New("100% wrong");
  json = v.MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->ends_with(",\"Valid\":false,\"Error\":\"100% wrong\"}")) << *json;

  EventValidator back;
  ASSERT_EQ(back.UnmarshalJSON(*json), base::Error());
  EXPECT_EQ(back.EventID, v.EventID);
  EXPECT_EQ(back.Type, v.Type);
  EXPECT_EQ(back.ItemCount, v.ItemCount);
  EXPECT_EQ(back.Checksum, v.Checksum);
  EXPECT_EQ(back.CurrentIndex, v.CurrentIndex);
  EXPECT_EQ(back.CurrentItemCount, v.CurrentItemCount);
  EXPECT_EQ(back.CurrentChecksum, v.CurrentChecksum);
  EXPECT_EQ(back.Complete, v.Complete);
  EXPECT_EQ(back.Valid, v.Valid);
  EXPECT_EQ(back.Error.Message(), "100% wrong");

  // Keys in any order; absent keys keep their values.
  EventValidator partial = v;
  // Reading into a validator that already holds values merges: Valid turns from false to true and
  // Type is replaced, while ItemCount keeps its 3. Use a fresh validator when old values must not
  // remain.
  ASSERT_EQ(partial.UnmarshalJSON(R"({"Valid":true,"Type":"x"})"), base::Error());
  EXPECT_TRUE(partial.Valid);
  EXPECT_EQ(partial.Type, "x");
  EXPECT_EQ(partial.ItemCount, 3u);
}

TEST(EventValidatorTest, UnmarshalJSONFailures) {
  struct Case {
    const char* json;
    const char* error;  // exact text, or "" for "some error"
  };
  // The number ending the first messages varies with the kind of value found, from 1 for a string
  // to 5 for an array, and 0 for no input. The last case is 2^32, one more than a 32-bit checksum
  // can hold.
  const Case cases[] = {
      {"\"text\"", "EventValidator.UnmarshalJSON: Expected an object, got: 1"},
      {"12", "EventValidator.UnmarshalJSON: Expected an object, got: 2"},
      {"null", "EventValidator.UnmarshalJSON: Expected an object, got: 3"},
      {"true", "EventValidator.UnmarshalJSON: Expected an object, got: 4"},
      {"[1]", "EventValidator.UnmarshalJSON: Expected an object, got: 5"},
      {"", "EventValidator.UnmarshalJSON: Expected an object, got: 0"},
      {R"({"Type":"t","Other":1})", ""},
      {R"({"type":"t"})", ""},  // keys match exactly
      {R"({"Type":)", ""},
      {R"({"ItemCount":-1})", ""},
      {R"({"Checksum":4294967296})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Made anew for each case, so nothing a failed read may have stored reaches the next one.
    EventValidator v;
    base::Error err = v.UnmarshalJSON(c.json);
    ASSERT_TRUE(err);
    // Looks at the first character of the expected text; when there is none, the failure asserted
    // above is enough and the wording is left open.
    if (*c.error) {
      EXPECT_EQ(err.Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tovu::tools
