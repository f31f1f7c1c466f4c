// Equality and verbose equality of records: the four argument shapes, the
// rule of every kind of field, declaration order, list lengths before
// elements, and the exact difference texts with their value forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/control/control.rec.h"
#include "api/tovu.rec.h"
#include "text_cases.h"

namespace tovu::api {
namespace {

using namespace ::tovu::record;
using namespace ::tovu::testing;

// Checks the generated Equal and VerboseEqual of records against tables of expected results. Each
// table test computes its results while building the table, then a loop compares them and names
// the row that differs. Errors pass through this helper, which turns them into text, with "<no
// error>" standing for equal records. Expectations don't stop a test, so one run reports all
// differing rows.
std::string Text(const base::Error& err) { return err ? err.Message() : "<no error>"; }

// The static form takes the receiver as a pointer and so can express an absent one; the member
// form needs a real object.
TEST(RecordEqual, ArgumentShapes) {
  Actor a;
  a.Name = "x";
  const Actor* none = nullptr;
  const Actor copy = a;
  const ClientGetActorsRequest* other_none = nullptr;
  const ClientGetActorsRequest other;
  // Base pointers hide the static type, so the comparison has to find the record's type at run
  // time.
  const Message* as_message = &copy;
  const Message* no_message = nullptr;
  const Message* other_message = &other;

  struct Case {
    const char* name;
    bool got;
    bool want;
  };
  // An absent receiver equals no value, a null reference of its own type or an absent optional. A
  // null of another record type still differs, while a null Message pointer carries no record type
  // and counts as no value.
  const Case cases[] = {
      {"absent receiver, no value", Actor::Equal(none, nullptr), true},
      {"absent receiver, null reference", Actor::Equal(none, none), true},
      {"absent receiver, a value", Actor::Equal(none, copy), false},
      {"present receiver, no value", a.Equal(nullptr), false},
      {"present receiver, null reference", a.Equal(none), false},
      {"itself by reference", a.Equal(&a), true},
      {"a copy by value", a.Equal(copy), true},
      {"through the interface", a.Equal(as_message), true},
      {"through the interface, by value", a.Equal(*as_message), true},
      {"null interface pointer is no value", Actor::Equal(none, no_message), true},
      {"other type", a.Equal(other), false},
      {"other type through the interface", a.Equal(other_message), false},
      {"null of another type, absent receiver", Actor::Equal(none, other_none), false},
      {"absent optional record", Actor::Equal(none, std::optional<Actor>()), true},
      {"present optional record", a.Equal(std::optional<Actor>(copy)), true},
      {"two empty records", ActorReadyMsg().Equal(ActorReadyMsg()), true},
      {"empty record and null", ActorReadyMsg().Equal(static_cast<const ActorReadyMsg*>(nullptr)), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RecordEqual, FieldRules) {
  // Each case: two records that the test expects equal or not.
  auto eq = [](const auto& a, const auto& b) { return a.Equal(b); };

  LogMessage t1, t2;
  t1.Time = base::Time::Date(2020, 1, 1, 12, 0, 0, 0);
  // Two hours east: 12:00 becomes 14:00 on the clock, but the instant is the same.
  t2.Time = t1.Time.In(7200, "EET");

  Process p1, p2;
  // Present but zero, which must differ from absent. The UUID below and the emplaced Actor further
  // down test the same rule.
  p2.CreatedAt = base::Time();

  ActorLogRequest l1, l2;
  l2.EnvelopeID = UUID();

  Event e1, e2;
  // The second items, one default and one made from an empty string, count as equal, so only the
  // last byte of the first item separates e1 from e2.
  e1.Items = {Item::FromString("abc"), Item()};
  e2.Items = {Item::FromString("abd"), Item::FromString("")};
  Event e3 = e1;
  e3.Items[0] = Item::FromString("abc");

  EnvelopeEvent s2a, s2b, s6;
  s2a.Status = s2b.Status = static_cast<EnvelopeEvent_Status>(2);
  s6.Status = static_cast<EnvelopeEvent_Status>(6);

  Account k1, k2;
  k2.APIKey = "k";

  CoreEvent c1, c2;
  c2.Actor.emplace();

  Actor r1, r2, r3;
  r1.Roles = {"a", "b"};
  r2.Roles = {"b", "a"};
  r3.Roles = {"a"};

  EXPECT_TRUE(eq(t1, t2)) << "same instant in another zone";
  // Checked in both directions, because an absent receiver field and an absent argument field are
  // separate situations.
  EXPECT_FALSE(eq(p1, p2)) << "optional time absent in the receiver";
  EXPECT_FALSE(eq(p2, p1)) << "optional time absent in the argument";
  EXPECT_TRUE(eq(p1, Process())) << "both absent";
  EXPECT_FALSE(eq(l1, l2));
  EXPECT_FALSE(eq(l2, l1));
  EXPECT_FALSE(eq(e1, e2)) << "one byte of one item";
  EXPECT_TRUE(eq(e1, e3)) << "equal items, empty item equals an empty one";
  EXPECT_TRUE(eq(s2a, s2b));
  EXPECT_FALSE(eq(s2a, s6));
  EXPECT_FALSE(eq(k1, k2)) << "the credential is compared";
  EXPECT_FALSE(eq(c1, c2));
  EXPECT_FALSE(eq(c2, c1));
  EXPECT_FALSE(eq(r1, r2)) << "order counts";
  EXPECT_FALSE(eq(r1, r3)) << "prefix";
  EXPECT_TRUE(eq(Actor(), Actor()));
}

// Checks the exact texts for arguments of the wrong shape. No value at all and a null reference of
// the right type get different messages, and a type mismatch is reported even when both sides are
// null.
TEST(RecordVerboseEqual, ShapesAndTexts) {
  Actor a;
  const Actor* none = nullptr;
  const ActorReadyMsg* other_none = nullptr;
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"absent, no value", Text(Actor::VerboseEqual(none, nullptr)), "<no error>"},
      {"absent, null reference", Text(Actor::VerboseEqual(none, none)), "<no error>"},
      {"present, no value", Text(a.VerboseEqual(nullptr)), "that == nil && this != nil"},
      {"present, null reference", Text(a.VerboseEqual(none)), "that is type *Actor but is nil && this != nil"},
      {"absent, a value", Text(Actor::VerboseEqual(none, a)), "that is type *Actor but is not nil && this == nil"},
      {"other type", Text(a.VerboseEqual(ActorReadyMsg())), "that is not of type *Actor"},
      {"other type, absent receiver", Text(Actor::VerboseEqual(none, other_none)), "that is not of type *Actor"},
      {"nested name", Text(ActorProcessRequest_Input().VerboseEqual(a)),
       "that is not of type *ActorProcessRequest_Input"},
      {"equal", Text(a.VerboseEqual(Actor())), "<no error>"},
      {"empty records", Text(ActorReadyMsg().VerboseEqual(ActorReadyMsg())), "<no error>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // The row above covers only the text; this compares the error itself with the shared constant.
  EXPECT_EQ(a.VerboseEqual(nullptr), record_text::ErrThatNil);
}

// Each block changes a pair of records step by step, and each step must leave the expected
// difference as the first one found.
TEST(RecordVerboseEqual, FirstDifference) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  std::vector<Case> cases;
  // The error becomes text right away, so a block can go on changing its records for the next
  // case.
  auto add = [&](const char* name, const base::Error& err, std::string want) {
    cases.push_back({name, Text(err), std::move(want)});
  };

  {
    Account x, y;
    // Both CSROrigin and Cert differ; only the field declared first is reported.
    x.CSROrigin = Account_CSROrigin::AUTHACCOUNT;
    y.Cert = "c";
    add("declaration order", x.VerboseEqual(y), "CSROrigin this(AUTHACCOUNT) Not Equal that(ANONYMOUS)");
  }
  {
    Actor x, y;
    x.Kind = Actor_Kind::WORKER;
    y.Kind = Actor_Kind::EMITTER;
    add("enumeration", x.VerboseEqual(y), "Kind this(WORKER) Not Equal that(EMITTER)");
    // Makes Kind equal again, so that Name becomes the first difference. An empty string prints as
    // nothing between the parentheses.
    x = y;
    y.Name = "relay";
    add("empty string", x.VerboseEqual(y), "Name this() Not Equal that(relay)");
  }
  {
    Actor x, y;
    // The lists share their first element, and the lengths 1 and 2 are reported instead of the
    // extra element.
    x.Roles = {"r"};
    y.Roles = {"r", "admin"};
    add("list length", x.VerboseEqual(y), "Roles this(1) Not Equal that(2)");
    x.Roles = {"r", "admin"};
    y.Roles = {"r", "user"};
    add("list element", x.VerboseEqual(y), "Roles this[1](admin) Not Equal that[1](user)");
    // The roles still differ from the case before and have to go, so that Config is the only
    // difference.
    x.Roles.clear();
    y.Roles.clear();
    x.Config = {Entry("a", "1")};
    y.Config = {Entry("a", "2")};
    add("record element by value", x.VerboseEqual(y), "Config this[0]({a 1}) Not Equal that[0]({a 2})");
  }
  {
    ActorProcessingState x, y;
    x.Context.NodeID = "node-a";
    y.Context.NodeID = "node-b";
    add("embedded record", x.VerboseEqual(y),
        "Context this({" + std::string(kZero) + " node-a}) Not Equal that({" + std::string(kZero) + " node-b})");
  }
  {
    Envelope x, y;
    x.Events.resize(2);
    // Only item 1 of event 1 differs, yet the whole event is printed. Item bytes appear as decimal
    // numbers: "a" is [97], "b" is [98] and "c" is [99].
    x.Events[1].Items = {Item::FromString("a"), Item::FromString("b")};
    y = x;
    y.Events[1].Items[1] = Item::FromString("c");
    add("event of an envelope", x.VerboseEqual(y),
        "Events this[1]({" + std::string(kZero) + "  0 0 0 [[97] [98]]}) Not Equal that[1]({" + std::string(kZero) +
            "  0 0 0 [[97] [99]]})");
    // Undoes the changed item, leaving the count, 2 against 3, as the only difference.
    y = x;
    y.Events.resize(3);
    add("event count", x.VerboseEqual(y), "Events this(2) Not Equal that(3)");
  }
  {
    OutputRequest x, y;
    // A present optional record prints in its reference form, with type and field names, and an
    // absent one as nil.
    y.Context.emplace();
    add("optional record absent in the receiver", x.VerboseEqual(y),
        "Context this(nil) Not Equal that(&ProcessingContext{ProcessID:" + std::string(kZero) + ",NodeID:,})");
    // Both contexts are now present and empty, hence equal, and the comparison moves on to
    // Envelope.
    x.Context.emplace();
    x.Envelope.emplace().Last = true;
    y.Envelope.emplace();
    add("optional record", x.VerboseEqual(y),
        "Envelope this(&Envelope{ID:" + std::string(kZero) + ",EventIDs:[],Events:[],Last:true,}) Not Equal "
        "that(&Envelope{ID:" + std::string(kZero) + ",EventIDs:[],Events:[],Last:false,})");
  }
  {
    EnvelopePosition x, y;
    // Equal lengths let the comparison reach the elements. These print in the reference form,
    // unlike the Config entries above, which print as plain values.
    x.EventPositions.resize(1);
    y.EventPositions.resize(1);
    y.EventPositions[0].Index = 255;
    add("record element by reference", x.VerboseEqual(y),
        "EventPositions this[0](&EventPosition{EventID:" + std::string(kZero) +
            ",Index:0,ItemCount:0,}) Not Equal that[0](&EventPosition{EventID:" + std::string(kZero) +
            ",Index:255,ItemCount:0,})");
  }
  {
    ProcessFilter x, y;
    x.CreatedFrom = base::Time::Date(2020, 1, 1, 0, 0, 0, 0);
    // A time that only the receiver has gets its own wording without values. The opposite
    // direction uses the usual form, with <nil> for the missing side.
    add("optional time only in the receiver", x.VerboseEqual(y),
        "this.CreatedFrom != nil && that1.CreatedFrom == nil");
    add("optional time only in the argument", y.VerboseEqual(x),
        "CreatedFrom this(<nil>) Not Equal that(2020-01-01 00:00:00 +0000 UTC)");
    // One hour west, the same instant, so no difference is expected. The next step moves the
    // instant by a second.
    y.CreatedFrom = x.CreatedFrom->In(-3600);
    add("same instant in another zone", x.VerboseEqual(y), "<no error>");
    y.CreatedFrom = x.CreatedFrom->Add(std::chrono::seconds(1));
    add("optional times differ", x.VerboseEqual(y),
        "CreatedFrom this(2020-01-01 00:00:00 +0000 UTC) Not Equal that(2020-01-01 00:00:01 +0000 UTC)");
  }
  {
    ActorLogRequest x, y;
    add("optional UUID absent on both sides", x.VerboseEqual(y), "<no error>");
    // Set on one side only, then compared both ways: as with times, the wording depends on which
    // side is missing.
    y.EnvelopeID = Seq();
    add("optional UUID", x.VerboseEqual(y), "EnvelopeID this(<nil>) Not Equal that(" + std::string(kSeq) + ")");
    add("optional UUID only in the receiver", y.VerboseEqual(x), "this.EnvelopeID != nil && that1.EnvelopeID == nil");
  }
  {
    Process x, y;
    // 7 has no name in this enumeration, so the number itself is printed.
    x.Status = static_cast<Process_Status>(7);
    y.Status = Process_Status::RUNNING;
    add("enumeration without name", x.VerboseEqual(y), "Status this(7) Not Equal that(RUNNING)");
  }
  {
    Event x, y;
    x.Items = {Item()};
    y.Items = {Item::FromString("")};
    add("absent and empty item", x.VerboseEqual(y), "<no error>");
    // The items still differ in how they were made, but they compare equal, so Checksum is the
    // first difference.
    x.Checksum = Checksum(255);
    add("checksum", x.VerboseEqual(y), "Checksum this(255) Not Equal that(0)");
  }
  {
    SessionToken x, y;
    // The tokens must count as different while neither value shows up in the message.
    x.Token = "secret-1";
    y.Token = "secret-2";
    add("credential", x.VerboseEqual(y), "Token this(<redacted>) Not Equal that(<redacted>)");
  }
  {
    control::OctetStreamList x, y;
    x.Chunks.resize(2);
    y.Chunks.resize(2);
    // "ab" prints as [97 98] and the unset data of the other chunk as []. Chunk 0 is equal on both
    // sides, so index 1 is reported.
    y.Chunks[1].Data = base::Bytes::FromString("ab");
    add("control record element", x.VerboseEqual(y), "Chunks this[1]({[] 0}) Not Equal that[1]({[97 98] 0})");
    control::PipelineSaveRequest s, t;
    // In the value form an empty string leaves only its separating space, which is why the side
    // without a name shows three spaces before DRAFT.
    t.Info.Name = "p";
    add("embedded bus record keeps its plain value form", s.VerboseEqual(t),
        "Info this({" + std::string(kZero) + "   DRAFT}) Not Equal that({" + std::string(kZero) + " p  DRAFT})");
    control::TaskProgress tp;
    add("other schema's record", tp.VerboseEqual(Actor()), "that is not of type *TaskProgress");
    add("control record without fields", control::AccountListRequest().VerboseEqual(control::AccountListRequest()),
        "<no error>");
  }
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace tovu::api
