// The JSON form of records (proto3 mapping): member order and names,
// always-present members, value forms, the reader's name matching and its
// refusal of unknown members; checked against libprotobuf's JSON mapping for
// records without identifiers, and round-tripped for every record.
#include <gtest/gtest.h>

#include <string>

#include <google/protobuf/util/json_util.h>

#include "record/json_writer.h"
#include "record/registry.h"
#include "api/tovu.rec.h"
#include "nrpc/nrpc.rec.h"
#include "codec_test_util.h"
#include "random_records.h"

namespace tovu::api {
namespace {

using namespace ::tovu::record;

namespace pb = google::protobuf;
using namespace ::tovu::testing;

// The JSON quotes are part of the constant, so it can be joined directly into expected texts.
const std::string kZeroIDJSON = "\"00000000-0000-0000-0000-000000000000\"";

// A failed write is reported as a test failure and yields an empty text, so the calling test goes
// on. Cases that expect an error call MarshalJSON directly.
std::string JSON(const Message& m) {
  auto r = MarshalJSON(m);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? *r : "";
}

// Turns the outcome into a text: empty means the read succeeded, anything else is the reader's
// message.
std::string ReadError(std::string_view text, Message* m) {
  base::Error err = UnmarshalJSON(text, m);
  return err ? err.Message() : "";
}

TEST(RecordJSON, AlwaysPresentMembersAndDeclarationOrder) {
  // Identifiers and required times are written even when zero. Empty texts, empty lists, false and
  // zero enumerations are left out.
  EXPECT_EQ(JSON(Actor()), "{\"id\":" + kZeroIDJSON + ",\"accountID\":" + kZeroIDJSON +
                               ",\"lastSeen\":\"0001-01-01T00:00:00Z\"}");
  Account a;
  a.CSROrigin = Account_CSROrigin::AUTHACCOUNT;
  a.Cert = "c";
  // Unlike the debugging form, JSON carries the key itself and not a mask, since the record has to
  // be readable from it again.
  a.APIKey = "k";
  EXPECT_EQ(JSON(a), "{\"id\":" + kZeroIDJSON + ",\"csrOrigin\":\"AUTHACCOUNT\",\"cert\":\"c\",\"apiKey\":\"k\"}");
  // A required record is always written, even when it holds nothing but its zero identifier. A
  // filter has only lists and optional members, so it can shrink to an empty object.
  EXPECT_EQ(JSON(ActorProcessingState()), "{\"context\":{\"processID\":" + kZeroIDJSON + "}}");
  EXPECT_EQ(JSON(ActorReadyMsg()), "{}");
  EXPECT_EQ(JSON(ProcessFilter()), "{}");

  ActorLogRequest log;
  // Member names keep the capitals they have in the schema: Context and Text stand beside messages
  // and time.
  log.Context.emplace();
  log.Messages.emplace_back().Text = "t";
  EXPECT_EQ(JSON(log), "{\"Context\":{\"processID\":" + kZeroIDJSON +
                           "},\"messages\":[{\"time\":\"0001-01-01T00:00:00Z\",\"Text\":\"t\"}]}");
  ActorProcessingState st;
  st.ActorLeaving = true;
  EXPECT_NE(JSON(st).find(",\"ActorLeaving\":true}"), std::string::npos);
}

TEST(RecordJSON, ValueForms) {
  EventPosition p;
  p.EventID.bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  // The largest 64-bit value, 2^64 - 1. Such numbers are written as quoted text, because JSON
  // readers that hold numbers as doubles lose precision above 2^53. The 32-bit ExpiresIn below is
  // written as a bare number.
  p.Index = 18446744073709551615u;
  EXPECT_EQ(JSON(p), "{\"eventId\":\"01234567-89ab-cdef-fedc-ba9876543210\",\"index\":\"18446744073709551615\"}");

  EnvelopeEvent ev;
  // A value without a name is written as its number, so it is not lost. The same goes for -1
  // inside a list below.
  ev.Status = static_cast<EnvelopeEvent_Status>(2);
  EXPECT_EQ(JSON(ev), "{\"envelopeID\":" + kZeroIDJSON + ",\"status\":2}");

  GetSessionTokenRequest t;
  t.ExpiresIn = 4294967295u;
  // The last three bytes are U+2028 in UTF-8. It is escaped along with the angle brackets and the
  // ampersand, although JSON itself does not demand that.
  t.InvalidateToken = "a\"<&>\xE2\x80\xA8";
  EXPECT_EQ(JSON(t), "{\"expiresIn\":4294967295,\"invalidateToken\":\"a\\\"\\u003c\\u0026\\u003e\\u2028\"}");

  ProcessFilter f;
  f.Status = {Process_Status::DONE, static_cast<Process_Status>(-1)};
  f.ResultAcked = {true, false};
  // Only a field of its own can be left out for being zero. An element of a list is always
  // written, or the list would change its length.
  f.ID.emplace_back();
  EXPECT_EQ(JSON(f), "{\"id\":[" + kZeroIDJSON + "],\"status\":[\"DONE\",-1],\"resultAcked\":[true,false]}");

  struct TimeCase {
    int64_t sec;
    int64_t nsec;
    const char* text;
  };
  // The fraction takes no digits, three, six or nine, the fewest that hold the value: 500000000 ns
  // gives .500 and 1000 ns gives .000001. Nanoseconds count forward even before 1970, so second -1
  // with 1 ns is just after 23:59:59. The last two rows are the ends of the range that four-digit
  // years can hold.
  const TimeCase times[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1, 500000000, "1970-01-01T00:00:01.500Z"},
      {-1, 1000, "1969-12-31T23:59:59.000001Z"},
      {-1, 1, "1969-12-31T23:59:59.000000001Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
      {-62135596800, 0, "0001-01-01T00:00:00Z"},
  };
  for (const TimeCase& c : times) {
    SessionToken s;
    s.ValidUntil = base::Time::Unix(c.sec, c.nsec);
    EXPECT_EQ(JSON(s), std::string("{\"validUntil\":\"") + c.text + "\"}");
    SessionToken back;
    ASSERT_EQ(ReadError(JSON(s), &back), "") << c.text;
    // Reading the text back must give the same second and nanosecond, so the shortened fraction
    // loses nothing.
    EXPECT_EQ(back.ValidUntil.UnixSeconds(), c.sec);
    EXPECT_EQ(back.ValidUntil.Nanosecond(), c.nsec);
  }
  SessionToken late;
  // One second past the largest case above, which is the start of year 10000. The writer must
  // return an error and not a five-digit year.
  late.ValidUntil = base::Time::Unix(253402300800, 0);
  auto r = MarshalJSON(late);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("after 10000-01-01"), std::string::npos);
}

TEST(RecordJSON, ReaderNamesAndUnknownMembers) {
  EventPosition p;
  // The identifier is accepted without hyphens, and the schema's own name event_id is accepted
  // beside the JSON name.
  ASSERT_EQ(ReadError("{\"event_id\":\"00000000000000000000000000000001\",\"index\":7}", &p), "");
  EXPECT_EQ(p.EventID.bytes[15], 1);
  EXPECT_EQ(p.Index, 7u);
  // Both names given: the JSON name wins, whatever the order.
  ASSERT_EQ(ReadError("{\"eventId\":\"00000000000000000000000000000002\","
                      "\"event_id\":\"00000000000000000000000000000003\"}",
                      &p),
            "");
  // The value 2 comes from eventId, although event_id with 3 stands later in the text.
  EXPECT_EQ(p.EventID.bytes[15], 2);
  EXPECT_EQ(ReadError("{\"index\":1,\"bogus\":2}", &p), "unknown field \"bogus\" in api.EventPosition");
  // Names are matched with their case, so Index is as unknown as bogus.
  EXPECT_EQ(ReadError("{\"Index\":1}", &p), "unknown field \"Index\" in api.EventPosition");
  EXPECT_EQ(ReadError("{\"x\":1}", &p), "unknown field \"x\" in api.EventPosition");
  ActorReadyMsg empty;
  EXPECT_EQ(ReadError("{}", &empty), "");
  // An unknown member is refused even when its value is null, and a list is no substitute for a
  // record.
  EXPECT_NE(ReadError("{\"a\":null}", &empty), "");
  EXPECT_NE(ReadError("[]", &empty), "");
}

TEST(RecordJSON, UnderscoreNamesAreWrittenAsJSONNamesAndReadBothWays) {
  struct Case {
    const char* record;
    const char* json_name;
    const char* schema_name;
  };
  // Given without hyphens on purpose: the output searched below must have them, which shows that
  // the bytes were parsed and not the text copied.
  const char* kID = "\"000102030405060708090a0b0c0d0e0f\"";
  for (const Case& c : {Case{"tovu.EventPosition", "eventId", "event_id"},
                        Case{"tovu.AckResultRequest", "processId", "process_id"},
                        Case{"tovu.EnvelopePosition", "envelopeId", "envelope_id"}}) {
    SCOPED_TRACE(c.record);
    std::unique_ptr<Message> m = NewMessage(c.record);
    ASSERT_NE(m, nullptr);
    // Searching backwards from position 0 matches only at the start, so this checks that the
    // identifier is the first member.
    EXPECT_EQ(JSON(*m).rfind(std::string("{\"") + c.json_name + "\":" + kZeroIDJSON, 0), 0u);
    for (const char* key : {c.json_name, c.schema_name}) {
      ASSERT_EQ(ReadError(std::string("{\"") + key + "\":" + kID + "}", m.get()), "") << key;
      EXPECT_NE(JSON(*m).find("\"00010203-0405-0607-0809-0a0b0c0d0e0f\""), std::string::npos) << key;
    }
  }
}

TEST(RecordJSON, NullLeavesAFieldAsItIsExceptForIdentifiers) {
  // null reads as "not given" for every kind of field and list element, but
  // an identifier reads null through its own JSON form, which refuses it.
  struct Case {
    const char* record;
    const char* json;
    // Whether the reader must accept the text.
    bool ok;
  };
  const Case cases[] = {
      {"tovu.LogEntry", "{\"message\":null,\"nodeID\":null}", true},          // required record, text
      {"tovu.SessionToken", "{\"validUntil\":null}", true},                      // required time
      {"tovu.ActorLogRequest", "{\"envelopeID\":null,\"Context\":null}", true}, // optional identifier, record
      {"tovu.ProcessFilter", "{\"id\":null,\"status\":null,\"createdTo\":null}", true},
      {"tovu.Event", "{\"index\":null,\"items\":null}", true},
      {"tovu.Actor", "{\"id\":null}", false},
      {"tovu.ProcessFilter", "{\"id\":[null]}", false},
      {"tovu.Envelope", "{\"eventIDs\":[null]}", false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Message> m = NewMessage(c.record);
    ASSERT_NE(m, nullptr) << c.record;
    EXPECT_EQ(ReadError(c.json, m.get()).empty(), c.ok) << c.record << " " << c.json;
    // After a refusal only the error counts; what the record then holds is not checked.
    if (!c.ok) continue;
    // The binary form of a fresh record serves as the yardstick, so a null that made an optional
    // field present or changed a required one would show up as a difference.
    auto zero = NewMessage(c.record)->Marshal();
    auto got = m->Marshal();
    ASSERT_TRUE(zero && got);
    EXPECT_EQ(got->str(), zero->str()) << c.record << " " << c.json;  // nothing was set
  }
  // null elements of other lists stand for zero elements.
  Actor a;
  // A null element still takes a place in its list, so roles has two elements and config has one.
  ASSERT_EQ(ReadError("{\"roles\":[null,\"r\"],\"config\":[null]}", &a), "");
  EXPECT_EQ(a.Roles, (std::vector<std::string>{"", "r"}));
  ASSERT_EQ(a.Config.size(), 1u);
  EXPECT_TRUE(a.Config[0].Key.empty());
}

TEST(RecordJSON, ReaderValues) {
  Actor a;
  ASSERT_EQ(ReadError("{\"kind\":\"WORKER\",\"status\":3,\"roles\":[\"a\",\"\"],\"online\":true,"
                      "\"lastSeen\":\"2001-02-03T04:05:06.7+01:00\",\"name\":null}",
                      &a),
            "");
  // Enumerations are read by name or by number: WORKER came as text, REJECTED as 3.
  EXPECT_EQ(a.Kind, Actor_Kind::WORKER);
  EXPECT_EQ(a.Status, Actor_Status::REJECTED);
  EXPECT_EQ(a.Roles, (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(a.Online);
  // 04:05:06.7 at +01:00 is 03:05:06.7 in UTC. The offset is applied to the instant and then
  // dropped.
  EXPECT_EQ(a.LastSeen.UnixSeconds(), 981169506);
  EXPECT_EQ(a.LastSeen.Nanosecond(), 700000000);
  EXPECT_EQ(a.LastSeen.Offset(), 0);  // held in UTC, as the binary form reads it
  // Enumeration names match exactly here (unlike UnmarshalText).
  EXPECT_EQ(ReadError("{\"kind\":\"worker\"}", &a), "unknown value \"\\\"worker\\\"\" for enum tovu.Actor_Kind");
  // Values are not converted between kinds: a number is no bool, and a single text is no list.
  EXPECT_NE(ReadError("{\"online\":1}", &a), "");
  EXPECT_NE(ReadError("{\"roles\":\"a\"}", &a), "");
  EXPECT_NE(ReadError("{\"lastSeen\":\"yesterday\"}", &a), "");
  EXPECT_NE(ReadError("{\"id\":null}", &a), "");  // identifiers read null through their own form
  EXPECT_NE(ReadError("{\"id\":5}", &a), "");

  EventPosition p;
  // 64-bit numbers are read both quoted and bare, though the writer always quotes them.
  ASSERT_EQ(ReadError("{\"index\":\"12\",\"itemCount\":13}", &p), "");
  EXPECT_EQ(p.Index, 12u);
  EXPECT_EQ(p.ItemCount, 13u);
  EXPECT_NE(ReadError("{\"index\":-1}", &p), "");
  EXPECT_NE(ReadError("{\"index\":1.5}", &p), "");
  GetSessionTokenRequest t;
  // 4294967296 is 2^32, one more than the field can hold. It must be refused, not wrapped round to
  // 0.
  EXPECT_NE(ReadError("{\"expiresIn\":4294967296}", &t), "");
  ASSERT_EQ(ReadError("{\"expiresIn\":\"42\"}", &t), "");
  EXPECT_EQ(t.ExpiresIn, 42u);

  EmitterEnvelopeState s;
  ASSERT_EQ(ReadError("{\"response\":{},\"triggerEnvelope\":null,\"processCreatedAt\":null,\"status\":\"DONE\"}",
                      &s),
            "");
  // An empty object makes an optional record present, while null leaves it absent.
  EXPECT_TRUE(s.Response.has_value());
  EXPECT_FALSE(s.TriggerEnvelope.has_value());
  EXPECT_FALSE(s.ProcessCreatedAt.has_value());
  EXPECT_EQ(s.Status, Process_Status::DONE);

  ActorLogRequest log;
  ASSERT_EQ(ReadError("{\"envelopeID\":\"00000000-0000-0000-0000-000000000000\"}", &log), "");
  // Presence does not depend on the value: an all-zero identifier that was given still counts as
  // set.
  EXPECT_TRUE(log.EnvelopeID.has_value());

  nrpc::Error err;
  ASSERT_EQ(ReadError("{\"type\":\"SERVERTOOBUSY\",\"message\":\"No worker available\"}", &err), "");
  EXPECT_EQ(err.Type, nrpc::Error_Type::SERVERTOOBUSY);
  // Records of the nrpc package use the same reader and writer, and the text comes back unchanged.
  EXPECT_EQ(JSON(err), "{\"type\":\"SERVERTOOBUSY\",\"message\":\"No worker available\"}");
}

// Records without identifiers and items at any depth, where libprotobuf's
// JSON mapping is the same form as ours.
bool PlainJSON(const pb::Descriptor* d) {
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    // Identifiers and items are bytes fields in the schema. The standard mapping writes bytes in
    // base64, while our identifiers have a hyphenated form, so such records cannot be compared.
    if (f->type() == pb::FieldDescriptor::TYPE_BYTES) return false;
    // One unsuitable record anywhere below rules out the whole. The walk does not remember visited
    // types, so it counts on records that do not contain themselves.
    if (f->message_type() != nullptr && f->message_type()->full_name() != "google.protobuf.Timestamp" &&
        !PlainJSON(f->message_type())) {
      return false;
    }
  }
  return true;
}

TEST(RecordJSON, SameFormAsTheReferenceMapping) {
  std::vector<const pb::Descriptor*> records = RandomRecords::AllRecords();
  for (const pb::Descriptor* d : RandomRecords::AllRecords("tovu/control.proto")) records.push_back(d);
  for (const pb::Descriptor* d : RandomRecords::AllRecords("nrpc/nrpc.proto")) records.push_back(d);
  RandomRecords rnd(31);
  // Counts the records that pass the filter. Without the lower bound at the end, a filter that let
  // nothing through would make the test pass without comparing anything.
  int checked = 0;
  for (const pb::Descriptor* d : records) {
    if (!PlainJSON(d)) continue;
    ++checked;
    SCOPED_TRACE(d->full_name());
    for (int i = 0; i < 100; ++i) {
      std::unique_ptr<pb::Message> ref(RandomRecords::NewReference(d));
      rnd.Fill(ref.get());
      std::unique_ptr<Message> ours = NewMessage(d->full_name());
      // The binary form carries the random record from the reference into ours. Unmarshal returns
      // an error, so false means success.
      ASSERT_FALSE(ours->Unmarshal(View(Serialize(*ref))));
      // Ours -> JSON -> the reference reads the same record.
      std::string ours_json = JSON(*ours);
      std::unique_ptr<pb::Message> parsed(RandomRecords::NewReference(d));
      // By default the reference parser refuses unknown members, so a wrongly spelled name in our
      // output fails here.
      ASSERT_TRUE(pb::util::JsonStringToMessage(ours_json, parsed.get()).ok()) << ours_json;
      // Comparing the binary forms covers every field at once, including those that JSON leaves
      // out.
      ASSERT_EQ(Serialize(*parsed), Serialize(*ref)) << ours_json;
      // The reference's JSON -> ours reads the same record.
      std::string ref_json;
      ASSERT_TRUE(pb::util::MessageToJsonString(*ref, &ref_json).ok());
      std::unique_ptr<Message> back = NewMessage(d->full_name());
      ASSERT_EQ(ReadError(ref_json, back.get()), "") << ref_json;
      auto b = back->Marshal();
      ASSERT_TRUE(b.has_value());
      ASSERT_EQ(std::string(b->str()), Serialize(*ref)) << ref_json;
    }
  }
  EXPECT_GE(checked, 10);
}

// Also covers the records that the comparison above skips, those with identifiers and items. Here
// our writer is checked against our own reader.
TEST(RecordJSON, EveryRecordRoundTrips) {
  RandomRecords rnd(77);
  for (const pb::Descriptor* d : RandomRecords::AllRecords()) {
    SCOPED_TRACE(d->full_name());
    for (int i = 0; i < 100; ++i) {
      std::unique_ptr<pb::Message> ref(RandomRecords::NewReference(d));
      rnd.Fill(ref.get());
      const std::string bin = Serialize(*ref);
      std::unique_ptr<Message> ours = NewMessage(d->full_name());
      ASSERT_FALSE(ours->Unmarshal(View(bin)));
      std::string json = JSON(*ours);
      std::unique_ptr<Message> back = NewMessage(d->full_name());
      ASSERT_EQ(ReadError(json, back.get()), "") << json;
      auto b = back->Marshal();
      ASSERT_TRUE(b.has_value());
      // The result is compared with the reference's bytes, not with our first encoding, so a field
      // lost on the way in is noticed as well.
      ASSERT_EQ(std::string(b->str()), bin) << json;
    }
  }
}

}  // namespace
}  // namespace tovu::api
