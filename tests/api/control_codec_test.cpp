// The control schema's records: their registration, descriptors and
// getters, the encodings the encoder writes, and the decoder's error table
// with its own error values and skip rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/control/control.rec.h"
#include "api/tovu.rec.h"
#include "record/registry.h"
#include "record/wire.h"
#include "codec_test_util.h"

namespace tovu::api::control {
namespace {

using namespace ::tovu::record;
using namespace ::tovu::testing;


// Compares the whole registry listing with a hand-written order, so adding, dropping or moving a
// control record means changing the list below. A nested record stands directly after its parent
// and its name is joined with a dot.
TEST(ControlSchema, RegisteredAfterTheBusSchemaInSchemaOrder) {
  const std::vector<std::string> want = {
      "tovu.control.OctetStreamList",       "tovu.control.OctetStreamList.Chunk",
      "tovu.control.AccountListRequest",    "tovu.control.AccountListReply",
      "tovu.control.AccountUpdateRequest",  "tovu.control.AccountIDRequest",
      "tovu.control.AccountPasswordSetRequest", "tovu.control.ActorRequest",
      "tovu.control.ActorReply",            "tovu.control.PipelineQueryRequest",
      "tovu.control.PipelineQueryReply",    "tovu.control.PipelineSaveRequest",
      "tovu.control.PipelineSaveReply",     "tovu.control.PipelineSetStatusReply",
      "tovu.control.LogsPurgeRequest",      "tovu.control.LogsPurgeReply",
      "tovu.control.PMProcessQueryRequest", "tovu.control.PMProcessQueryReply",
      "tovu.control.PMProcessSetStatusRequest", "tovu.control.ProcessQueryRequest",
      "tovu.control.ProcessQueryReply",     "tovu.control.ProcessControlRequest",
      "tovu.control.ProcessExportRequest",  "tovu.control.ProcessExportReply",
      "tovu.control.ProcessPurgeRequest",   "tovu.control.TaskProgress"};
  const std::vector<std::string> all = RegisteredMessages();
  std::vector<std::string> got;
  // The start values suit a running minimum and maximum. With no control record at all,
  // first_control stays at all.size() and the order check further down would pass, so it is the
  // comparison of got with want that catches an empty schema.
  size_t first_control = all.size(), last_bus = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    // The longer prefix has to be tried first: "tovu.control." names also begin with "tovu." and
    // would otherwise be counted as bus records.
    if (all[i].starts_with("tovu.control.")) {
      got.push_back(all[i]);
      first_control = std::min(first_control, i);
    } else if (all[i].starts_with("tovu.")) {
      last_bus = i;
    }
  }
  EXPECT_EQ(got, want);
  // The lowest control index lying above the highest bus index means that the two schemas are not
  // interleaved.
  EXPECT_GT(first_control, last_bus);
  // Creates a record from its registered name and asks it for that name again, which ties the
  // factory to the right type and not just to some type.
  for (const std::string& n : want) {
    std::unique_ptr<Message> m = NewMessage(n);
    ASSERT_NE(m, nullptr) << n;
    EXPECT_EQ(m->FullName(), n);
  }

  // A nested enumeration is looked up with an underscore between the record and its own name,
  // unlike a nested record, which uses a dot.
  EnumTables t = FindEnum("tovu.control.ProcessControlRequest_Command");
  ASSERT_NE(t.values, nullptr);
  ASSERT_NE(t.names, nullptr);
  EXPECT_EQ(t.values->Find("CANCEL"), 3);
  EXPECT_EQ(t.names->Find(1), "PAUSE");
  EXPECT_EQ(ToString(ProcessControlRequest_Command::RESUME), "RESUME");
  EXPECT_EQ(ToString(static_cast<ProcessControlRequest_Command>(-4)), "-4");
  // Registering a name a second time is refused even when the very same tables are passed, and the
  // refusal comes back as an error value.
  base::Error dup = RegisterEnum("tovu.control.ProcessControlRequest_Command", &ProcessControlRequest_Command_name,
                                 &ProcessControlRequest_Command_value);
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.Message(), "proto: duplicate enum registered: tovu.control.ProcessControlRequest_Command");

  auto file = FindFile("tovu/control.proto");
  ASSERT_TRUE(file.has_value());
  // Compares addresses, not contents: the descriptor must point at the registry's own bytes, so an
  // equal copy would fail here.
  EXPECT_EQ(TaskProgress::Descriptor().file.data(), file->data());
  // A path holds positions in the schema file. TaskProgress is at index 25 of the list above, but
  // the nested Chunk takes up one entry there, so its position among the top-level records is 24.
  EXPECT_EQ(std::vector<int>(TaskProgress::Descriptor().path.begin(), TaskProgress::Descriptor().path.end()),
            std::vector<int>{24});
  auto chunk = OctetStreamList_Chunk::Descriptor().path;
  EXPECT_EQ(std::vector<int>(chunk.begin(), chunk.end()), (std::vector<int>{0, 0}));
  // ProcessControlRequest is at index 21 of the list, less one for Chunk, which gives 20; the 0
  // after it picks the first enumeration inside that record.
  auto cmd = EnumDescriptor(ProcessControlRequest_Command{}).path;
  EXPECT_EQ(std::vector<int>(cmd.begin(), cmd.end()), (std::vector<int>{20, 0}));
}

// The free getters take a pointer and must accept null, giving the field's default in place of
// reading through it. The second half uses a real record to show that Reset clears what was set.
TEST(ControlSchema, GettersOnAnAbsentRecordGiveZeroValues) {
  const AccountUpdateRequest* none = nullptr;
  EXPECT_EQ(GetExpire(none), base::Time());
  EXPECT_EQ(GetAccount(none).Name, "");
  const PipelineSaveReply* no_reply = nullptr;
  EXPECT_TRUE(GetValidationMessages(no_reply).empty());
  EXPECT_FALSE(GetIsValid(no_reply));
  const ProcessExportRequest* no_export = nullptr;
  EXPECT_EQ(GetLogLevel(no_export), LogLevel::NOTICE);
  TaskProgress p;
  p.Message = "m";
  p.Progression = 3;
  EXPECT_EQ(GetMessage(&p), "m");
  EXPECT_EQ(p.GetProgression(), 3u);
  p.Reset();
  // A zeroed text and a zeroed number are both left out of the encoding, so a reset record encodes
  // to no bytes.
  EXPECT_EQ(Encoded(p), Bytes{});
}

// Pins which zero values are written. Plain numbers, flags and enumerations at zero are left out,
// while identifiers, times and embedded records are written even when zero, so a default
// AccountIDRequest still takes 18 bytes: key, length and 16 zeros.
TEST(ControlCodec, EncodingsOfTheEncoder) {
  // The default time lies at -62135596800 seconds, the earliest second the decoder accepts. As a
  // negative number it takes ten varint bytes, which with the key 0x08 makes 11, the 0x0B used as
  // length in the cases.
  const Bytes zero_time = {0x08, 0x80, 0x92, 0xB8, 0xC3, 0x98, 0xFE, 0xFF, 0xFF, 0xFF, 0x01};
  ProcessControlRequest cancel;
  cancel.ProcessID = Id(1);
  cancel.Command = ProcessControlRequest_Command::CANCEL;
  // Copied from cancel so that Command is the one difference; the pair 0x10, 0x03 then disappears
  // from the expected bytes.
  ProcessControlRequest none = cancel;
  none.Command = ProcessControlRequest_Command::NONE;
  LogsPurgeRequest half;
  half.Before = base::Time::Unix(1704067200, 500000000);
  PMProcessQueryRequest level;
  // A negative enumeration number is widened to 64 bits before it is written, so -1 becomes nine
  // 0xFF bytes and a final 0x01, not a five-byte varint.
  level.Level = static_cast<LogLevel>(-1);
  TaskProgress progress;
  progress.Message = "abc";
  // 300 is 2 * 128 + 44. The low group goes first with the continuation bit, 44 | 0x80 = 0xAC,
  // followed by 0x02.
  progress.Progression = 300;
  ProcessExportReply texts;
  // An empty text inside a list is still written, as key and length 0, because dropping it would
  // change the number of entries.
  texts.ProcessList = {"", "a"};
  ProcessExportRequest order;
  // Both fields encode to the value 1, so the keys carry the test: 0x18 is field 3 and 0x40 is
  // field 8, written in rising order of field number.
  order.EnvelopeSizeLimit = 1;
  order.ExportJobs = true;
  PipelineSetStatusReply valid;
  valid.IsValid = true;
  const AccountListRequest list;
  const ProcessQueryRequest filter;
  const AccountIDRequest zero_id;
  const LogsPurgeRequest zero_purge;
  const AccountUpdateRequest zero_update;
  const PipelineSetStatusReply zero_status;

  struct Case {
    const char* what;
    // A reference, since the table mixes record types behind their common base. The records are
    // therefore locals declared before the table, and must outlive it.
    const Message& m;
    Bytes want;
  };
  const std::vector<Case> cases = {
      {"empty request", list, {}},
      {"empty filter", filter, {0x0A, 0x00}},
      {"zero identifier", zero_id, Cat({{0x0A, 0x10}, Repeat(0, 16)})},
      {"cancel", cancel, Cat({{0x0A, 0x10}, Raw(Id(1)), {0x10, 0x03}})},
      {"none", none, Cat({{0x0A, 0x10}, Raw(Id(1))})},
      {"zero time", zero_purge, Cat({{0x0A, 0x0B}, zero_time})},
      {"half second", half, {0x0A, 0x0C, 0x08, 0x80, 0x81, 0xC8, 0xAC, 0x06, 0x10, 0x80, 0xCA, 0xB5, 0xEE, 0x01}},
      {"zero update", zero_update, Cat({{0x0A, 0x12, 0x0A, 0x10}, Repeat(0, 16), {0x12, 0x0B}, zero_time})},
      {"zero status reply", zero_status, Cat({{0x0A, 0x12, 0x0A, 0x10}, Repeat(0, 16)})},
      {"valid status reply", valid, Cat({{0x0A, 0x12, 0x0A, 0x10}, Repeat(0, 16), {0x10, 0x01}})},
      {"negative level", level, Cat({{0x08}, Repeat(0xFF, 9), {0x01}})},
      {"progress", progress, {0x0A, 0x03, 'a', 'b', 'c', 0x10, 0xAC, 0x02}},
      {"texts", texts, {0x0A, 0x00, 0x0A, 0x01, 'a'}},
      {"number order", order, {0x18, 0x01, 0x40, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Encoded(c.m), c.want);
    // Encoded already compares Size with the bytes produced; this compares it with the length of
    // the hand-written bytes as well.
    EXPECT_EQ(static_cast<size_t>(c.m.Size()), c.want.size());
  }

  LogsPurgeRequest late;
  late.Before = base::Time::Unix(253402300800, 0);
  // Size has no way to report an error. For a time one second past the last valid one it gives 2,
  // enough for a key and a zero length, and the failure shows up in Marshal.
  EXPECT_EQ(late.Size(), 2);
  auto failed = late.Marshal();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "timestamp: &Timestamp{Seconds:253402300800, Nanos:0} after 10000-01-01");
}

// A key is the field number times 8 plus the wire type. The five-byte key in the table is 2^34,
// whose field number 2^31 turns into -2147483648 as a signed 32-bit number. 0x04 has field number
// 0 and also wire type 4, and the end-group error wins. 0x4B opens a group for field 9, which 0x4C
// closes, and so does 0x54, the end key of field 10.
TEST(ControlCodec, DecoderErrorTable) {
  struct Case {
    const char* record;
    Bytes in;
    std::string want;  // empty: success
  };
  const uint64_t kMaxCount = ~uint64_t{0} >> 1;  // 2^63 - 1
  // For the undeclared field 0x12 the key takes one byte and the length prefix nine, ten in all.
  // That is why kMaxCount - 10 adds up to exactly 2^63 - 1, while kMaxCount itself wraps to a
  // negative count. The last row puts an undeclared field 3 through wire types 0, 1, 2, 3 and 5,
  // and each is skipped without error.
  const std::vector<Case> cases = {
      {"tovu.control.TaskProgress", {}, ""},
      {"tovu.control.TaskProgress", {0x00}, "proto: TaskProgress: illegal tag 0 (wire type 0)"},
      {"tovu.control.TaskProgress", {0x80, 0x80, 0x80, 0x80, 0x40},
       "proto: TaskProgress: illegal tag -2147483648 (wire type 0)"},
      {"tovu.control.TaskProgress", {0x04}, "proto: TaskProgress: wiretype end group for non-group"},
      {"tovu.control.TaskProgress", {0x0C}, "proto: TaskProgress: wiretype end group for non-group"},
      {"tovu.control.TaskProgress", {0x12, 0x00}, "proto: wrong wireType = 2 for field Progression"},
      {"tovu.control.LogsPurgeReply", Cat({{0x09}, Repeat(0, 8)}), "proto: wrong wireType = 1 for field Count"},
      {"tovu.control.AccountListRequest", {0x7E}, "proto: illegal wireType 6"},
      {"tovu.control.TaskProgress", {0x7F}, "proto: illegal wireType 7"},
      {"tovu.control.TaskProgress", {0x7D, 1, 2, 3}, "unexpected EOF"},
      // An undeclared group, closed by its own or another end key, or never.
      {"tovu.control.TaskProgress", {0x4B, 0x08, 0x01, 0x4C, 0x10, 0x01}, ""},
      {"tovu.control.TaskProgress", {0x4B, 0x08, 0x01, 0x54}, ""},
      {"tovu.control.TaskProgress", {0x4B, 0x08, 0x01}, "unexpected EOF"},
      {"tovu.control.TaskProgress", Cat({{0x4B, 0x0A}, Varint(kMaxCount)}), "unexpected EOF"},
      {"tovu.control.TaskProgress", {0x4B, 0x7E, 0x4C}, "proto: illegal wireType 6"},
      {"tovu.control.LogsPurgeReply", Cat({{0x08}, Repeat(0xFF, 10), {0x01}}), "proto: integer overflow"},
      {"tovu.control.LogsPurgeReply", Cat({{0x08}, Repeat(0xFF, 10)}), "proto: integer overflow"},
      {"tovu.control.LogsPurgeReply", {0x08, 0x80}, "unexpected EOF"},
      {"tovu.control.PipelineQueryRequest", Cat({{0x0A}, Varint(uint64_t{1} << 63)}),
       "proto: negative length found during unmarshaling"},
      {"tovu.control.PipelineQueryRequest", Cat({{0x0A}, Varint(kMaxCount)}), "unexpected EOF"},
      {"tovu.control.PipelineQueryRequest", {0x0A, 0x05, 'a'}, "unexpected EOF"},
      // Undeclared length-delimited fields: a count (key and length prefix
      // included) past 2^63 - 1 is a negative count; one of exactly 2^63 - 1 runs
      // past the end.
      {"tovu.control.PipelineQueryRequest", Cat({{0x12}, Varint(kMaxCount)}),
       "proto: negative length found during unmarshaling"},
      {"tovu.control.PipelineQueryRequest", Cat({{0x12}, Varint(kMaxCount - 10)}), "unexpected EOF"},
      {"tovu.control.PipelineQueryRequest", Cat({{0x12}, Varint(uint64_t{1} << 63)}),
       "proto: negative length found during unmarshaling"},
      {"tovu.control.AccountIDRequest", Cat({Field(0x0A, Repeat(7, 15))}), "Invalid UUID"},
      {"tovu.control.ProcessPurgeRequest", Cat({Field(0x0A, Repeat(7, 17))}), "Invalid UUID"},
      {"tovu.control.LogsPurgeRequest", Field(0x0A, Seconds(-62135596801)),
       "timestamp: &Timestamp{Seconds:-62135596801, Nanos:0} before 0001-01-01"},
      {"tovu.control.LogsPurgeRequest", Field(0x0A, Seconds(253402300800)),
       "timestamp: &Timestamp{Seconds:253402300800, Nanos:0} after 10000-01-01"},
      {"tovu.control.LogsPurgeRequest", Field(0x0A, Nanos(1000000000)),
       "timestamp: &Timestamp{Seconds:0, Nanos:1000000000}: nanos not in range [0, 1e9)"},
      {"tovu.control.LogsPurgeRequest", Field(0x0A, {0x12, 0x00}), "proto: wrong wireType = 2 for field Nanos"},
      {"tovu.control.OctetStreamList", Field(0x0A, {0x00}), "proto: Chunk: illegal tag 0 (wire type 0)"},
      {"tovu.control.PMProcessQueryReply", Field(0x0A, {0x00}), "proto: PMProcess: illegal tag 0 (wire type 0)"},
      {"tovu.control.PipelineSaveReply", {0x1A, 0x00}, "proto: wrong wireType = 2 for field IsValid"},
      {"tovu.control.PipelineSetStatusReply", {0x18, 0x01, 0x19, 1, 2, 3, 4, 5, 6, 7, 8, 0x1A, 0x00, 0x1B, 0x1C,
                                               0x1D, 1, 2, 3, 4}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    // A new record per row keeps an earlier partial decode from leaking into the next one.
    // Creating it by name lets a single table cover many record types.
    std::unique_ptr<Message> m = NewMessage(c.record);
    ASSERT_NE(m, nullptr);
    base::Error err = m->Unmarshal(View(c.in));
    // The input bytes are printed because many rows share a record name, so the trace alone would
    // not tell which row failed.
    EXPECT_EQ(err ? err.Message() : "", c.want) << ::testing::PrintToString(c.in);
  }
}

// Compares error values, not texts, since callers may tell the two schemas' errors apart by value.
TEST(ControlCodec, ErrorValuesAreTheControlSchemasOwn) {
  LogsPurgeReply r;
  // Here the key itself never ends: eleven continuation bytes exceed the longest varint, whereas
  // the single 0x80 below merely runs out of input.
  EXPECT_EQ(r.Unmarshal(View(Repeat(0x80, 11))), ErrIntOverflowControl);
  EXPECT_EQ(r.Unmarshal(View({0x80})), ErrUnexpectedEOF);
  PipelineQueryRequest q;
  // A length with all 64 bits set reads as -1. The next check uses the largest positive length on
  // an undeclared field, which turns negative once key and prefix are added; both give the same
  // error value.
  EXPECT_EQ(q.Unmarshal(View(Cat({{0x0A}, Varint(~uint64_t{0})}))), ErrInvalidLengthControl);
  EXPECT_EQ(q.Unmarshal(View(Cat({{0x12}, Varint(~uint64_t{0} >> 1)}))), ErrInvalidLengthControl);
  // The two values differ although their texts are equal, so comparing messages cannot replace
  // comparing values.
  EXPECT_NE(ErrInvalidLengthControl, ErrInvalidLengthTovu);
  EXPECT_EQ(ErrInvalidLengthControl.Message(), ErrInvalidLengthTovu.Message());

  // Inside a carried bus record the bus schema's values come back unchanged.
  AccountUpdateRequest u;
  base::Error inner = u.Unmarshal(View(Field(0x0A, Repeat(0x80, 11))));
  EXPECT_EQ(inner, ErrIntOverflowTovu);
  // The bus schema keeps the end-of-input error for an overflowing skip count.
  Account a;
  EXPECT_EQ(a.Unmarshal(View(Cat({{0x7A}, Varint(~uint64_t{0} >> 1)}))), ErrUnexpectedEOF);

  auto n = skipControl(View(Cat({{0x12}, Varint(~uint64_t{0} >> 1)})));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), ErrInvalidLengthControl);
  // The skip covers one field and stops there: the group takes four bytes from 0x4B to 0x4C, and
  // the trailing 0x00, an illegal key, is not looked at.
  n = skipControl(View({0x4B, 0x08, 0x01, 0x4C, 0x00}));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 4);

  uint8_t buf[10];
  // The second argument is the offset to write at and the result is the offset after the last
  // byte: 300 takes two bytes, so 1 becomes 3.
  EXPECT_EQ(encodeVarintControl(buf, 1, 300), 3u);
  EXPECT_EQ(buf[1], 0xAC);
  // 64 significant bits at seven per byte need ten bytes, the longest varint there is.
  EXPECT_EQ(sovControl(uint64_t{1} << 63), 10);
}

// Unmarshal does not clear the record first. What a repeated or empty field does to the existing
// value depends on the field's type, and the blocks below take the types in turn.
TEST(ControlCodec, DecodingMergesIntoTheRecord) {
  AccountIDRequest id;
  id.AccountID = Id(9);
  // An empty payload leaves a single identifier as it was, while in the list of identifiers
  // further down it adds a zero entry.
  ASSERT_FALSE(id.Unmarshal(View({0x0A, 0x00})));
  EXPECT_EQ(id.AccountID, Id(9));

  PMProcessQueryRequest q;
  ASSERT_FALSE(q.Unmarshal(View(Cat({Field(0x1A, Raw(Id(1))), Field(0x1A, {}), Field(0x1A, Raw(Id(2)))}))));
  EXPECT_EQ(q.ProcessIDs, (std::vector<UUID>{Id(1), UUID{}, Id(2)}));

  LogsPurgeReply r;
  // Nine 0xFF bytes fill the lower 63 bits, so the tenth byte has room for one more. The other
  // bits of 0x7F are dropped without an overflow error, and the result is -1.
  ASSERT_FALSE(r.Unmarshal(View(Cat({{0x08}, Repeat(0xFF, 9), {0x7F}}))));
  EXPECT_EQ(r.Count, -1);

  TaskProgress p;
  // Progression keeps the low 32 bits of the varint, so 2^32 + 5 arrives as 5 and not as an error.
  ASSERT_FALSE(p.Unmarshal(View(Cat({{0x10}, Varint((uint64_t{1} << 32) + 5)}))));
  EXPECT_EQ(p.Progression, 5u);

  PMProcessSetStatusRequest s;
  ASSERT_FALSE(s.Unmarshal(View({0x10, 0x07})));
  EXPECT_EQ(static_cast<int32_t>(s.Status), 7);

  PipelineSaveReply v;
  // The flag is sent as the varint 128. Any nonzero value counts as true, so the decoder must test
  // the whole number and not its lowest bit.
  ASSERT_FALSE(v.Unmarshal(View(Cat({{0x18, 0x80, 0x01}, Field(0x22, {'a'}), Field(0x22, {}), Field(0x22, {'b'})}))));
  EXPECT_TRUE(v.IsValid);
  EXPECT_EQ(v.ValidationMessages, (std::vector<std::string>{"a", "", "b"}));

  AccountUpdateRequest u;
  Account named;
  named.Name = "n";
  Account disabled;
  disabled.Status = Account_Status::DISABLED;
  // Two occurrences of an embedded record merge field by field. The second one omits its empty
  // name, so the name from the first survives next to the new status.
  ASSERT_FALSE(u.Unmarshal(View(Cat({Field(0x0A, Encoded(named)), Field(0x0A, Encoded(disabled))}))));
  EXPECT_EQ(u.Account.Name, "n");
  EXPECT_EQ(u.Account.Status, Account_Status::DISABLED);

  LogsPurgeRequest b;
  ASSERT_FALSE(b.Unmarshal(View(Cat({Field(0x0A, Seconds(100)), Field(0x0A, Nanos(5))}))));
  // A time does not merge: the second payload has no seconds, which count as 0, and the 100 from
  // the first payload is lost.
  EXPECT_EQ(b.Before, base::Time::Unix(0, 5));
  const base::Time kept = b.Before;
  // Negative nanos are refused, and the time held before the failed call must still be there
  // afterwards.
  EXPECT_TRUE(b.Unmarshal(View(Field(0x0A, Nanos(-1)))));
  EXPECT_EQ(b.Before, kept);
}

}  // namespace
}  // namespace tovu::api::control
