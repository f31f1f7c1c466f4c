// Enumerations: names, numbers without names, and the text operations with
// their case folding and error texts.
#include <gtest/gtest.h>

#include <string>

#include "api/tovu.rec.h"
#include "base/format.h"

namespace tovu::api {
namespace {

using namespace ::tovu::record;

// Printing never fails: a number without a name comes out in decimal, sign included. The formatter
// gives the same text for %v and %s.
TEST(EnumText, StringGivesTheNameOrTheNumber) {
  EXPECT_EQ(ToString(Actor_Kind::WORKER), "WORKER");
  EXPECT_EQ(ToString(static_cast<EnvelopeEvent_Status>(2)), "2");
  EXPECT_EQ(ToString(static_cast<Process_Status>(-1)), "-1");
  EXPECT_EQ(base::Sprintf("%v/%s", Account_Type::GATEWAY, static_cast<LogLevel>(7)), "GATEWAY/7");
}

// The type of the pointer argument selects the table, so one text gives three different numbers:
// 2, 5 and 3.
TEST(EnumText, NamesSharedByEnumerationsResolvePerEnumeration) {
  LogLevel level{};
  Process_Status process{};
  ActorProcessingState_Status state{};
  ASSERT_FALSE(UnmarshalText("ERROR", &level));
  ASSERT_FALSE(UnmarshalText("ERROR", &process));
  ASSERT_FALSE(UnmarshalText("ERROR", &state));
  EXPECT_EQ(static_cast<int>(level), 2);
  EXPECT_EQ(static_cast<int>(process), 5);
  EXPECT_EQ(static_cast<int>(state), 3);
}

TEST(EnumText, UnmarshalTextFoldsCaseOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Blanks and hyphens are not stripped, and empty text is refused. The last row starts with the
  // long s, which folds to S, but STATUS is no name of this enumeration.
  const Case cases[] = {
      {"worker", true},  {"Worker", true},  {"WORKER", true},      {"wOrKeR", true},
      {" worker", false}, {"worker ", false}, {"work-er", false},  {"", false},
      {"emitter", true}, {"consumer", true}, {"\xC5\xBF" "tatus", false},
  };
  for (const Case& c : cases) {
    Actor_Kind k = Actor_Kind::EMITTER;
    base::Error err = UnmarshalText(c.text, &k);
    if (c.ok) {
      EXPECT_FALSE(err) << c.text;
    } else {
      ASSERT_TRUE(err) << c.text;
      // The message repeats the text as it was given, before any folding.
      EXPECT_EQ(err.Message(), "Invalid Actor_Kind: " + c.text);
      EXPECT_EQ(k, Actor_Kind::EMITTER) << "unchanged on failure";
    }
  }
  // Letters outside ASCII whose simple upper case is an ASCII letter match:
  // the long s (U+017F) upper-cases to S, the dotless i (U+0131) to I.
  Account_Status st{};
  // The literal is split because a hex escape takes every hex digit after it, and the "ab" of
  // "abled" would be swallowed.
  EXPECT_FALSE(UnmarshalText("di\xC5\xBF" "abled", &st));
  EXPECT_EQ(st, Account_Status::DISABLED);
  Actor_Kind k{};
  EXPECT_FALSE(UnmarshalText("em\xC4\xB1tter", &k));
  EXPECT_EQ(k, Actor_Kind::EMITTER);
}

// Unlike ToString, MarshalText refuses a number without a name, so such a number never becomes
// text that UnmarshalText could not read.
TEST(EnumText, MarshalTextOfANumberWithoutName) {
  auto r = MarshalText(static_cast<Actor_Kind>(7));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Invalid Actor_Kind value: 7");
  auto neg = MarshalText(static_cast<PipelineInfo_Status>(-3));
  ASSERT_FALSE(neg.has_value());
  EXPECT_EQ(neg.error().Message(), "Invalid PipelineInfo_Status value: -3");
}

// Walks the name table, turning each number into text and back. The string is used for messages
// alone. A failing ASSERT leaves just this function, so the caller still goes on to the other
// enumerations.
template <class E>
void ExpectRoundTrip(const EnumNameTable& names, const char* type) {
  for (const EnumValue& v : names) {
    auto text = MarshalText(static_cast<E>(v.number));
    ASSERT_TRUE(text.has_value()) << type;
    EXPECT_EQ(*text, v.name);
    E back{};
    ASSERT_FALSE(UnmarshalText(*text, &back)) << type << " " << *text;
    EXPECT_EQ(static_cast<int32_t>(back), v.number);
  }
  E e{};
  base::Error err = UnmarshalText("nope", &e);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), std::string("Invalid ") + type + ": nope");
}

TEST(EnumText, EveryNamedValueOfTheTenEnumerationsRoundTrips) {
  // Nothing ties the type argument to the table: a mismatched pair would compile, so the three
  // arguments must be kept in step by hand.
  ExpectRoundTrip<LogLevel>(LogLevel_name, "LogLevel");
  ExpectRoundTrip<Account_Status>(Account_Status_name, "Account_Status");
  ExpectRoundTrip<Account_Type>(Account_Type_name, "Account_Type");
  ExpectRoundTrip<Account_CSROrigin>(Account_CSROrigin_name, "Account_CSROrigin");
  ExpectRoundTrip<Actor_Kind>(Actor_Kind_name, "Actor_Kind");
  ExpectRoundTrip<Actor_Status>(Actor_Status_name, "Actor_Status");
  ExpectRoundTrip<PipelineInfo_Status>(PipelineInfo_Status_name, "PipelineInfo_Status");
  ExpectRoundTrip<PMProcess_Status>(PMProcess_Status_name, "PMProcess_Status");
  ExpectRoundTrip<Process_Status>(Process_Status_name, "Process_Status");
  ExpectRoundTrip<ActorProcessingState_Status>(ActorProcessingState_Status_name, "ActorProcessingState_Status");
}

// The three enumerations without text operations must not get them: a
// generic text reader would otherwise accept their names.
template <class E>
concept HasTextOps = requires(E e, std::string_view s) {
  // Both calls must compile for the concept to hold. They are checked, not run.
  MarshalText(e);
  UnmarshalText(s, &e);
};

TEST(EnumText, ThreeEnumerationsHaveNoTextOperations) {
  // Guards the negative checks: if the concept were false for every type, those would pass without
  // proving anything. A broken rule stops the build here.
  static_assert(HasTextOps<Actor_Kind>);
  static_assert(!HasTextOps<EnvelopeEvent_Status>);
  static_assert(!HasTextOps<EnvelopeAck_ReceptionStatus>);
  static_assert(!HasTextOps<Registration_Status>);
  EXPECT_EQ(ToString(EnvelopeAck_ReceptionStatus::ACCEPTED), "ACCEPTED");
}

TEST(EnumText, TablesHoldExactlyTheSchemaValues) {
  EXPECT_EQ(EnvelopeEvent_Status_name.size(), 5u);
  // Numbers can have gaps: the table has five entries, none for 2, and yet reaches 5.
  EXPECT_FALSE(EnvelopeEvent_Status_name.Find(2).has_value());
  EXPECT_EQ(EnvelopeEvent_Status_value.Find("STALLED"), 5);
  EXPECT_FALSE(Actor_Kind_value.Find("worker").has_value());  // the tables match exactly
  EXPECT_EQ(*nrpc::Error_Type_name.Find(4), "SERVERTOOBUSY");
}

}  // namespace
}  // namespace tovu::api
