// The binary form of records, byte for byte: always-present fields, presence
// of optional and empty values, packed lists, negative enumerations, points in
// time, field order, and the failures of out-of-range times.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "record/registry.h"
#include "api/tovu.rec.h"
#include "record/wire.h"
#include "codec_test_util.h"

namespace tovu::api {
namespace {

using namespace ::tovu::record;
using namespace ::tovu::testing;


// Compares encoded records with fixed byte strings, so a change to the wire form shows even where
// a decoder would still accept the result. Records are filled, encoded through Encoded, Marshal or
// MarshalTo, and checked for bytes, length or error text; the last test calls the varint helpers
// directly. A tag byte is the field number times eight plus the wire type: 0x0A is field 1 with a
// length, 0x10 is field 2 as a varint. The tests share nothing but constants, so their order does
// not matter.
Bytes Zeros(size_t n) { return Bytes(n, 0); }

const Bytes kZeroTimeSeconds = {0x80, 0x92, 0xB8, 0xC3, 0x98, 0xFE, 0xFF, 0xFF, 0xFF, 0x01};  // seconds of 0001-01-01
// Minus one has all 64 bits set: nine bytes of 0xFF carry 63 of them, and the final 0x01 carries
// the last.
const Bytes kMinusOne = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};

TEST(CodecEncode, RecordsWithEveryFieldZero) {
  struct Case {
    const char* name;
    std::unique_ptr<Message> m;
    Bytes want;
  };
  // The unique_ptr makes Case move-only, and an initializer list would have to copy its elements,
  // so the cases are pushed one at a time.
  std::vector<Case> cases;
  cases.push_back({"ActorReadyMsg", std::make_unique<ActorReadyMsg>(), {}});
  // An identifier is written even when zero: tag, length 0x10, then 16 bytes, 18 in all.
  cases.push_back({"AckResultRequest", std::make_unique<AckResultRequest>(), Cat({{0x0A, 0x10}, Zeros(16)})});
  // The inner length 0x0B is one tag byte plus ten bytes of seconds. Nanos are zero and left out,
  // which gives 13 bytes in total.
  cases.push_back({"LogMessage", std::make_unique<LogMessage>(), Cat({{0x0A, 0x0B, 0x08}, kZeroTimeSeconds})});
  cases.push_back({"SessionToken", std::make_unique<SessionToken>(), Cat({{0x12, 0x0B, 0x08}, kZeroTimeSeconds})});
  // The identifier sits one level down, so its 18 bytes (0x12) get a tag and length of their own,
  // making 20.
  cases.push_back({"ActorProcessingState", std::make_unique<ActorProcessingState>(),
                   Cat({{0x12, 0x12, 0x0A, 0x10}, Zeros(16)})});
  cases.push_back({"ProcessFilter", std::make_unique<ProcessFilter>(), {}});
  for (const Case& c : cases) {
    EXPECT_EQ(Encoded(*c.m), c.want) << c.name;
  }
}

// The sizes add up from the fields that are always written. Actor is two identifiers and a time,
// 18 + 18 + 13 = 49; LogEntry is three identifiers and a nested LogMessage, 54 + 2 + 13 = 69.
TEST(CodecEncode, ZeroRecordSizes) {
  // The length of each record's encoding with every field at its zero value.
  const std::vector<std::pair<std::string, int>> want = {
      {"tovu.LogMessage", 13},       {"tovu.Account", 18},          {"tovu.Actor", 49},
      {"tovu.EnvelopeEvent", 18},    {"tovu.ProcessNodeReadyEvent", 36}, {"tovu.EmitterEnvelopeState", 18},
      {"tovu.Event", 18},            {"tovu.EventPosition", 18},    {"tovu.AckResultRequest", 18},
      {"tovu.GetEnvelopeStateRequest", 18}, {"tovu.EnvelopePosition", 18}, {"tovu.ProcessingContext", 18},
      {"tovu.Envelope", 18},         {"tovu.EnvelopeAck", 18},      {"tovu.EnvelopeTarget", 18},
      {"tovu.PipelineInfo", 18},     {"tovu.LogEntry", 69},         {"tovu.PMProcess", 74},
      {"tovu.Process", 72},          {"tovu.ProcessFilter", 0},     {"tovu.Registration", 18},
      {"tovu.ActorProcessingState", 20}, {"tovu.ClientGetActorsRequest", 18}, {"tovu.SessionToken", 13},
      {"tovu.ConfigEntry", 0},       {"tovu.CoreEvent", 0},         {"tovu.EmitterEnvelopeStateList", 0},
      {"tovu.EnvelopeFragmentAndPosition", 0}, {"tovu.OutputRequest", 0}, {"tovu.StringReply", 0},
      {"tovu.ActorLogRequest", 0},   {"tovu.ActorProcessRequest", 0}, {"tovu.ActorProcessRequest.Input", 0},
      {"tovu.ActorReadyMsg", 0},     {"tovu.ClientGetActorsReply", 0}, {"tovu.RegistrationRequest", 0},
      {"tovu.SurveyRequest", 0},     {"tovu.GetSessionTokenRequest", 0},
  };
  // Guards the table itself, so that dropping a row cannot quietly shrink the coverage.
  ASSERT_EQ(want.size(), 38u);
  for (const auto& [name, size] : want) {
    std::unique_ptr<Message> m = NewMessage(name);
    ASSERT_NE(m, nullptr) << name;
    // Size and Marshal are checked separately because callers size MarshalTo buffers from Size;
    // the two must agree.
    EXPECT_EQ(m->Size(), size) << name;
    auto b = m->Marshal();
    ASSERT_TRUE(b.has_value()) << name;
    EXPECT_EQ(b->size(), static_cast<size_t>(size)) << name;
  }
  Bytes pm = Encoded(PMProcess());
  ASSERT_EQ(pm.size(), 74u);
  // The length byte 0x48 is 72, the size of a zero Process in the table above; two bytes of
  // framing make 74.
  EXPECT_EQ(Bytes(pm.begin(), pm.begin() + 2), (Bytes{0x0A, 0x48}));
}

TEST(CodecEncode, PointsInTime) {
  LogMessage m;
  m.Time = base::Time::Unix(0, 0);
  // At the epoch both seconds and nanos are zero and omitted, but the time field itself is still
  // written, with length 0.
  EXPECT_EQ(Encoded(m), (Bytes{0x0A, 0x00}));
  m.Time = base::Time::Unix(1, 500000000);
  // Inner length 8 is two bytes for seconds, one tag for nanos and five bytes of varint for
  // 500000000.
  EXPECT_EQ(Encoded(m), (Bytes{0x0A, 0x08, 0x08, 0x01, 0x10, 0x80, 0xCA, 0xB5, 0xEE, 0x01}));
  // Before 1970 with a fraction: seconds round towards the past.
  m.Time = base::Time::Unix(-1, 250000000);  // 1969-12-31T23:59:59.25Z
  // Inner length 0x10 is 1 + 10 for the seconds and 1 + 4 for the nanos. The nanos stay positive:
  // -1 s plus 0.25 s is the instant 0.75 s before the epoch.
  EXPECT_EQ(Encoded(m), Cat({{0x0A, 0x10, 0x08}, kMinusOne, {0x10, 0x80, 0xE5, 0x9A, 0x77}}));
  // The upper limit is judged on whole seconds, so the largest fraction within the last second
  // still encodes.
  m.Time = base::Time::Unix(wire::kMaxTimestampSeconds, 999999999);  // last encodable instant
  EXPECT_TRUE(m.Marshal().has_value());
}

TEST(CodecEncode, TimeOutOfRangeFailsAtEveryDepth) {
  LogMessage late;
  late.Time = base::Time::Unix(wire::kMaxTimestampSeconds + 1, 0);  // 10000-01-01
  LogMessage early;
  early.Time = base::Time::Unix(wire::kMinTimestampSeconds - 1, 0);

  auto r = late.Marshal();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "timestamp: &Timestamp{Seconds:253402300800, Nanos:0} after 10000-01-01");
  r = early.Marshal();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "timestamp: &Timestamp{Seconds:-62135596801, Nanos:0} before 0001-01-01");
  // Size counts such a time as an empty Timestamp.
  EXPECT_EQ(late.Size(), 2);

  ActorLogRequest log;
  log.Messages.push_back(LogMessage());
  // A valid message comes first, so the failure must come from a later list element and pass up
  // through the outer record.
  log.Messages.push_back(late);
  r = log.Marshal();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("after 10000-01-01"), std::string::npos);

  ActorProcessingState state;
  state.Messages.push_back(early);
  // The buffer is sized from Size, which counts the bad time as empty; MarshalTo still has to
  // report the time itself.
  std::vector<uint8_t> buf(static_cast<size_t>(state.Size()));
  auto n = state.MarshalTo(buf.data(), buf.size());
  ASSERT_FALSE(n.has_value());
  EXPECT_NE(n.error().Message().find("before 0001-01-01"), std::string::npos);

  EmitterEnvelopeStateList list;
  // Covers a third path: an optional time inside a list element.
  list.List.emplace_back().ProcessCreatedAt = late.Time;
  EXPECT_FALSE(list.Marshal().has_value());
}

TEST(CodecEncode, PresenceAndLists) {
  SurveyRequest s;
  s.OnlineStatus = true;
  EXPECT_EQ(Encoded(s), (Bytes{0x08, 0x01}));
  s.OnlineStatus = false;
  // A plain bool has no presence, so setting it back to false leaves no trace of the earlier true.
  EXPECT_EQ(Encoded(s), Bytes{});

  Envelope env;
  env.Last = true;
  Bytes with_last = Encoded(env);
  // 0x28 is field 5 as a varint; it lands at the very end because no higher field is set.
  EXPECT_EQ(Bytes(with_last.end() - 2, with_last.end()), (Bytes{0x28, 0x01}));
  env.Last = false;
  EXPECT_EQ(Encoded(env).size(), 18u);

  Actor a;
  // An empty string inside a list must still be written, as 0x32 0x00, or the reader would see one
  // role instead of two.
  a.Roles = {"", "x"};
  Bytes actor = Encoded(a);
  // ID (18), then roles (field 6) before lastSeen (field 8) and accountID (field 5) before them.
  Bytes roles = {0x32, 0x00, 0x32, 0x01, 0x78};
  EXPECT_NE(std::search(actor.begin(), actor.end(), roles.begin(), roles.end()), actor.end());
  EXPECT_EQ(actor.size(), 49u + 5u);

  Event e;
  e.Items.push_back(Item());
  Bytes event = Encoded(e);
  EXPECT_EQ(Bytes(event.end() - 2, event.end()), (Bytes{0x32, 0x00}));

  // An optional record present with every field zero is written.
  OutputRequest out;
  out.Context.emplace();
  EXPECT_EQ(Encoded(out), Cat({{0x0A, 0x12, 0x0A, 0x10}, Zeros(16)}));
  ActorProcessRequest_Input in;
  in.Envelope.emplace();
  EXPECT_EQ(Encoded(in), Cat({{0x1A, 0x12, 0x0A, 0x10}, Zeros(16)}));
  // The one optional identifier: absent writes nothing, present (zero) writes 18 bytes.
  ActorLogRequest log;
  EXPECT_EQ(Encoded(log), Bytes{});
  log.EnvelopeID.emplace();
  EXPECT_EQ(Encoded(log), Cat({{0x0A, 0x10}, Zeros(16)}));
}

TEST(CodecEncode, PackedListsAndNegativeEnumerations) {
  ProcessFilter f;
  f.Status = {Process_Status::RUNNING, Process_Status::DONE};
  // One tag and one length cover the whole list; 2 and 4 are the numbers of RUNNING and DONE.
  EXPECT_EQ(Encoded(f), (Bytes{0x32, 0x02, 0x02, 0x04}));
  f.Status.clear();
  f.ResultAcked = {true, false};
  // A false inside a packed list keeps its byte, unlike a single bool field, because dropping it
  // would shorten the list.
  EXPECT_EQ(Encoded(f), (Bytes{0x4A, 0x02, 0x01, 0x00}));
  f.ResultAcked.clear();
  f.Status = {static_cast<Process_Status>(-1)};
  // Negative enumeration values are sign-extended to 64 bits, so a single -1 fills ten bytes and
  // the packed length is 0x0A.
  EXPECT_EQ(Encoded(f), Cat({{0x32, 0x0A}, kMinusOne}));

  EnvelopeEvent ev;
  ev.Status = static_cast<EnvelopeEvent_Status>(-1);
  EXPECT_EQ(Encoded(ev), Cat({{0x0A, 0x10}, Zeros(16), {0x10}, kMinusOne}));
}

TEST(CodecEncode, FieldNumberOrderNotDeclarationOrder) {
  Account a;
  // Assigned before APIKey yet written after it: 0x40 is field 8 and 0x3A is field 7.
  a.CSROrigin = Account_CSROrigin::AUTHACCOUNT;
  a.APIKey = "k";
  EXPECT_EQ(Encoded(a), Cat({{0x0A, 0x10}, Zeros(16), {0x3A, 0x01, 'k', 0x40, 0x01}}));

  EmitterEnvelopeState s;
  s.ProcessCreatedAt = base::Time::Unix(0, 0);
  s.Status = Process_Status::DONE;
  EXPECT_EQ(Encoded(s), Cat({{0x0A, 0x10}, Zeros(16), {0x10, 0x04, 0x32, 0x00}}));

  ProcessFilter f;
  f.CreatedTo = base::Time::Unix(0, 0);
  f.ID.emplace_back();
  f.ResultAcked = {true};
  // Tags 0x0A, 0x4A and 0x5A are fields 1, 9 and 11, the reverse of the order in which CreatedTo
  // and ID were set.
  EXPECT_EQ(Encoded(f), Cat({{0x0A, 0x10}, Zeros(16), {0x4A, 0x01, 0x01, 0x5A, 0x00}}));
}

TEST(CodecEncode, MarshalToRefusesAShortBuffer) {
  Envelope env;
  env.EventIDs.resize(2);
  const size_t n = static_cast<size_t>(env.Size());
  // The 0xEE filler and four spare bytes make a stray write visible.
  std::vector<uint8_t> buf(n + 4, 0xEE);
  auto r = env.MarshalTo(buf.data(), n - 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(buf[0], 0xEE);  // nothing written
  r = env.MarshalTo(buf.data(), buf.size());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(static_cast<size_t>(*r), n);
  // The record starts at the front of a larger buffer and the first byte past its end stays
  // untouched.
  EXPECT_EQ(buf[n], 0xEE);

  ActorReadyMsg empty;
  // A record that encodes to nothing needs no storage, so a null buffer of length 0 succeeds.
  auto zero = empty.MarshalTo(nullptr, 0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, 0);
}

TEST(CodecEncode, SharedVarintHelpers) {
  uint8_t buf[10];
  EXPECT_EQ(encodeVarintTovu(buf, 0, 0), 1u);
  EXPECT_EQ(buf[0], 0);
  // The result is the offset after the value, not its length: 300 written at offset 1 takes two
  // bytes and returns 3. Its low seven bits, 0x2C, plus the continuation bit give 0xAC, and the
  // remaining 2 follows.
  EXPECT_EQ(encodeVarintTovu(buf, 1, 300), 3u);
  EXPECT_EQ(buf[1], 0xAC);
  EXPECT_EQ(buf[2], 0x02);
  EXPECT_EQ(sovTovu(0), 1);
  EXPECT_EQ(sovTovu(127), 1);
  EXPECT_EQ(sovTovu(128), 2);
  // Each byte holds seven bits, so 63 bits fit exactly in nine bytes and bit 63 forces a tenth.
  EXPECT_EQ(sovTovu(~uint64_t{0} >> 1), 9);
  EXPECT_EQ(sovTovu(uint64_t{1} << 63), 10);
}

}  // namespace
}  // namespace tovu::api
