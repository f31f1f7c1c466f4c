// The binary decoders: error texts and their order of checks, skipping of
// undeclared fields (groups included), varint limits, identifiers, points in
// time, packed lists and the merge rules.
#include <gtest/gtest.h>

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


// Runs each row through the decoder of the record it names and compares the error text exactly, so
// a change of wording or of the order of checks shows up here. Where an input breaks two rules at
// once, the expected text fixes which one is reported.
TEST(CodecDecode, ErrorTable) {
  struct Case {
    const char* record;
    // The complete encoding of one record, without an outer length.
    Bytes in;
    std::string want;  // empty: success
  };
  // A key byte is the field number times 8 plus the wire type: 0x0C is field 1 with wire type 4,
  // 0x13 opens a group as field 2 and 0x14 closes it. The five-byte key 80 80 80 80 40 is 1 << 34;
  // shifted right by 3 it is 1 << 31, which reads as -2147483648 in a signed 32-bit field number.
  // In the packed row 32 01 80 01, the value is the one byte 0x80, so its varint may not borrow
  // the 0x01 that follows.
  const std::vector<Case> cases = {
      // The end-of-group test comes first, also for field 0 and declared fields.
      {"tovu.Event", {0x00}, "proto: Event: illegal tag 0 (wire type 0)"},
      {"tovu.Event", {0x04}, "proto: Event: wiretype end group for non-group"},
      {"tovu.Envelope", {0x0C}, "proto: Envelope: wiretype end group for non-group"},
      {"tovu.ActorProcessRequest.Input", {0x04}, "proto: Input: wiretype end group for non-group"},
      {"tovu.Event", {0x80, 0x80, 0x80, 0x80, 0x40}, "proto: Event: illegal tag -2147483648 (wire type 0)"},
      {"tovu.Event", {0x08, 0x01}, "proto: wrong wireType = 0 for field ID"},
      {"tovu.Event", {0x0B, 0x0C}, "proto: wrong wireType = 3 for field ID"},
      {"tovu.Account", {0x42, 0x00}, "proto: wrong wireType = 2 for field CSROrigin"},
      {"tovu.EventPosition", {0x0D, 0, 0, 0, 0}, "proto: wrong wireType = 5 for field EventID"},
      {"tovu.ProcessFilter", {0x31, 1, 2, 3, 4, 5, 6, 7, 8}, "proto: wrong wireType = 1 for field Status"},
      // Undeclared fields of every wire type are skipped; 6 and 7 are illegal.
      {"tovu.Envelope", {0x10, 0x05, 0x28, 0x01}, ""},
      {"tovu.Envelope", {0x11, 1, 2, 3, 4, 5, 6, 7, 8}, ""},
      {"tovu.Envelope", {0x12, 0x01, 0xAA}, ""},
      {"tovu.Envelope", {0x13, 0x14}, ""},
      {"tovu.Envelope", {0x15, 1, 2, 3, 4}, ""},
      {"tovu.Envelope", {0x16}, "proto: illegal wireType 6"},
      {"tovu.Envelope", {0x17}, "proto: illegal wireType 7"},
      {"tovu.Actor", {0x38, 0x01}, ""},
      {"tovu.Actor", {0x3E}, "proto: illegal wireType 6"},
      {"tovu.ActorProcessingState", {0x0A, 0x02, 0x00, 0x00}, ""},
      {"tovu.ActorReadyMsg", {0x08, 0x01, 0x12, 0x00, 0x1D, 1, 2, 3, 4, 0x21, 1, 2, 3, 4, 5, 6, 7, 8}, ""},
      {"tovu.ActorReadyMsg", {0x0F}, "proto: illegal wireType 7"},
      // Groups: nested ones to the outer end key, any end key closes, no end is EOF.
      {"tovu.Envelope", {0x13, 0x1B, 0x08, 0x01, 0x1C, 0x14, 0x28, 0x01}, ""},
      {"tovu.Envelope", {0x13, 0x0C}, ""},
      {"tovu.Envelope", {0x13, 0x08, 0x01}, "unexpected EOF"},
      {"tovu.Envelope", {0x13, 0x12, 0x05, 0x01}, "unexpected EOF"},
      {"tovu.Envelope", {0x13, 0x16, 0x14}, "proto: illegal wireType 6"},
      {"tovu.Envelope", {0x13, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "proto: negative length found during unmarshaling"},
      // Fixed-width and length-delimited fields cut short.
      {"tovu.Envelope", {0x11, 1, 2, 3}, "unexpected EOF"},
      {"tovu.Envelope", {0x15, 1}, "unexpected EOF"},
      {"tovu.Envelope", {0x12, 0x05, 0x01}, "unexpected EOF"},
      // Varints: ten bytes are accepted, an eleventh is an overflow, also at the end.
      {"tovu.Event", Cat({{0x18}, Repeat(0xFF, 9), {0x01}}), ""},
      {"tovu.Event", Cat({{0x18}, Repeat(0xFF, 10), {0x01}}), "proto: integer overflow"},
      {"tovu.Event", Cat({{0x18}, Repeat(0xFF, 10)}), "proto: integer overflow"},
      {"tovu.Event", Cat({{0x18}, Repeat(0xFF, 5)}), "unexpected EOF"},
      {"tovu.Event", {0x80}, "unexpected EOF"},
      {"tovu.Event", Repeat(0x80, 11), "proto: integer overflow"},
      // Lengths.
      {"tovu.Event", {0x12, 0x05, 'a'}, "unexpected EOF"},
      {"tovu.Event", Cat({{0x12}, Varint(~uint64_t{0} >> 1), {'a'}}), "unexpected EOF"},
      {"tovu.Event", Cat({{0x12}, Varint(~uint64_t{0}), {'a'}}), "proto: negative length found during unmarshaling"},
      {"tovu.Envelope", Cat({{0x12}, Varint(uint64_t{1} << 63)}), "proto: negative length found during unmarshaling"},
      // Identifiers.
      {"tovu.Event", Cat({{0x0A, 0x0F}, Repeat(1, 15)}), "Invalid UUID"},
      {"tovu.Event", Cat({{0x0A, 0x11}, Repeat(1, 17)}), "Invalid UUID"},
      {"tovu.Envelope", Cat({{0x1A, 0x01, 0x01}}), "Invalid UUID"},
      // An error inside an embedded record is returned unchanged.
      {"tovu.Envelope", {0x22, 0x01, 0x00}, "proto: Event: illegal tag 0 (wire type 0)"},
      {"tovu.EnvelopeFragmentAndPosition", {0x0A, 0x03, 0x22, 0x01, 0x04},
       "proto: Event: wiretype end group for non-group"},
      // Packed lists: an element must end inside its packed value.
      {"tovu.ProcessFilter", {0x32, 0x01, 0x80, 0x01}, "unexpected EOF"},
      {"tovu.ProcessFilter", {0x4A, 0x03, 0x00, 0x01}, "unexpected EOF"},
      // Points in time.
      {"tovu.LogMessage", {0x0A, 0x01, 0x0C}, "proto: Timestamp: wiretype end group for non-group"},
      {"tovu.LogMessage", {0x0A, 0x01, 0x00}, "proto: Timestamp: illegal tag 0 (wire type 0)"},
      {"tovu.LogMessage", {0x0A, 0x02, 0x0A, 0x00}, "proto: wrong wireType = 2 for field Seconds"},
      {"tovu.LogMessage", {0x0A, 0x05, 0x15, 1, 2, 3, 4}, "proto: wrong wireType = 5 for field Nanos"},
      {"tovu.LogMessage", {0x0A, 0x03, 0x18, 0x05, 0x28}, "unexpected EOF"},
      {"tovu.LogMessage", {0x0A, 0x02, 0x18, 0x05}, ""},
      {"tovu.LogMessage", Field(0x0A, Seconds(-62135596801)),
       "timestamp: &Timestamp{Seconds:-62135596801, Nanos:0} before 0001-01-01"},
      {"tovu.LogMessage", Field(0x0A, Seconds(253402300800)),
       "timestamp: &Timestamp{Seconds:253402300800, Nanos:0} after 10000-01-01"},
      {"tovu.LogMessage", Field(0x0A, Nanos(1000000000)),
       "timestamp: &Timestamp{Seconds:0, Nanos:1000000000}: nanos not in range [0, 1e9)"},
      {"tovu.LogMessage", Field(0x0A, Nanos(-1)), "timestamp: &Timestamp{Seconds:0, Nanos:-1}: nanos not in range [0, 1e9)"},
      {"tovu.LogMessage", Field(0x0A, Cat({Seconds(253402300799), Nanos(999999999)})), ""},
      {"tovu.SessionToken", Field(0x12, Seconds(-62135596800)), ""},
      {"tovu.LogMessage", Cat({{0x0A, 0x0B, 0x08}, Repeat(0xFF, 10)}), "proto: integer overflow"},
  };
  for (const Case& c : cases) {
    if (c.record == nullptr) continue;
    // Decoding merges into what a record holds, so every row starts from a new one.
    std::unique_ptr<Message> m = NewMessage(c.record);
    // An unknown record name ends the test here, before the pointer is dereferenced below.
    ASSERT_NE(m, nullptr) << c.record;
    EXPECT_EQ(DecodeError(*m, c.in), c.want) << c.record << " input of " << c.in.size() << " bytes";
  }
}

// Compares the error values themselves, not their texts. Callers can rely on == for the shared
// errors only as long as the decoders hand out the declared values instead of building new ones
// with the same text.
TEST(CodecDecode, SharedErrorValuesAreReturnedByIdentity) {
  Event e;
  EXPECT_EQ(e.Unmarshal(View({0x80})), ErrUnexpectedEOF);
  // Eleven continuation bytes reach the ten-byte limit, while the single 0x80 above runs into the
  // end of the input first.
  EXPECT_EQ(e.Unmarshal(View(Repeat(0x80, 11))), ErrIntOverflowTovu);
  // Key 0x12 is field 2, length-delimited; a length with all 64 bits set reads as -1.
  EXPECT_EQ(e.Unmarshal(View(Cat({{0x12}, Varint(~uint64_t{0})}))), ErrInvalidLengthTovu);
  // A Timestamp's overflow has the same text but is not the bus schema's value.
  base::Error ts = LogMessage().Unmarshal(View(Cat({{0x0A, 0x0B, 0x08}, Repeat(0xFF, 10)})));
  // The payload length 0x0B covers the key 0x08 and ten continuation bytes, so the varint hits its
  // limit exactly where the payload ends. The limit is tested first, hence overflow and not end of
  // input.
  EXPECT_EQ(ts.Message(), ErrIntOverflowTovu.Message());
  // Invalid UUID is a new value each time.
  Bytes bad = {0x0A, 0x01, 0x00};
  base::Error a = e.Unmarshal(View(bad));
  base::Error b = e.Unmarshal(View(bad));
  // Both must be errors, or the comparison below would prove nothing.
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a == b);
}

// Shows how a decoded varint is fitted to the type of its field: cut to 32 bits for the checksum
// and enumerations, kept at 64 bits for the index, and tested against zero for a bool.
TEST(CodecDecode, Values) {
  Event e;
  // The same number, 2^32 + 5, goes to field 5 (key 0x28) and field 3 (key 0x18). The checksum
  // keeps the low 32 bits, which is 5, and the index keeps it all.
  ASSERT_EQ(DecodeError(e, Cat({{0x28}, Varint((uint64_t{1} << 32) + 5), {0x18}, Varint((uint64_t{1} << 32) + 5)})),
            "");
  EXPECT_EQ(e.Checksum.Value(), 5u);
  EXPECT_EQ(e.Index, (uint64_t{1} << 32) + 5);

  e.Reset();
  // Nine bytes of 0xFF fill bits 0 to 62. Of the tenth byte, 0x7F, only the lowest bit fits, as
  // bit 63.
  ASSERT_EQ(DecodeError(e, Cat({{0x18}, Repeat(0xFF, 9), {0x7F}})), "");
  EXPECT_EQ(e.Index, ~uint64_t{0});  // bits above 63 are dropped

  SurveyRequest s;
  // 2 is neither 0 nor 1, so this tells a test against zero from a look at the lowest bit.
  ASSERT_EQ(DecodeError(s, {0x08, 0x02}), "");
  EXPECT_TRUE(s.OnlineStatus);

  EnvelopeEvent ev;
  ASSERT_EQ(DecodeError(ev, {0x10, 0x02}), "");
  EXPECT_EQ(static_cast<int32_t>(ev.Status), 2);
  // The high half, 7, is dropped, and the low half of all ones is -1 as a signed 32-bit number.
  ASSERT_EQ(DecodeError(ev, Cat({{0x10}, Varint((uint64_t{7} << 32) | 0xFFFFFFFF)})), "");
  EXPECT_EQ(static_cast<int32_t>(ev.Status), -1);

  ConfigEntry c;
  // These three bytes are not valid UTF-8 and include a zero; text fields take them unchanged.
  ASSERT_EQ(DecodeError(c, {0x0A, 0x03, 0xFF, 0x00, 0xC3}), "");
  // The explicit length 3 is needed, because the literal would otherwise end at its zero byte.
  EXPECT_EQ(c.Key, std::string("\xFF\x00\xC3", 3));

  Event items;
  // Four occurrences of field 6 (key 0x32) with lengths 0, 2, 0 and 1. Empty items must keep their
  // places in the list, including one that comes before any item with bytes.
  ASSERT_EQ(DecodeError(items, {0x32, 0x00, 0x32, 0x02, 'a', 'b', 0x32, 0x00, 0x32, 0x01, 'c'}), "");
  ASSERT_EQ(items.Items.size(), 4u);
  EXPECT_EQ(items.Items[0].str(), "");
  EXPECT_EQ(items.Items[1].str(), "ab");
  EXPECT_EQ(items.Items[2].str(), "");
  EXPECT_EQ(items.Items[3].str(), "c");
}

// Decodes from a buffer, overwrites that buffer, then reads the record. An item or text still
// pointing into the input would read as zeros.
TEST(CodecDecode, DecodedItemsAndTextsDoNotReferToTheInput) {
  Envelope env;
  Event& ev = env.Events.emplace_back();
  ev.Type = "type";
  ev.Items = {Item::FromString("first"), Item::FromString("second")};
  auto bytes = env.Marshal();
  ASSERT_TRUE(bytes.has_value());
  // A separate writable copy, so that it can be overwritten below.
  Bytes input(bytes->begin(), bytes->end());
  Envelope out;
  ASSERT_FALSE(out.Unmarshal(View(input)));
  std::fill(input.begin(), input.end(), 0);
  ASSERT_EQ(out.Events.size(), 1u);
  EXPECT_EQ(out.Events[0].Type, "type");
  EXPECT_EQ(out.Events[0].Items[0].str(), "first");
  EXPECT_EQ(out.Events[0].Items[1].str(), "second");
}

// Decodes one encoding twice, through UnmarshalShared and through a plain view. The contents must
// be equal, and only the addresses of the items tell whether the input buffer was shared or
// copied.
TEST(CodecDecode, ItemsShareAnInputThatIsASharedBuffer) {
  Envelope env;
  Event& ev = env.Events.emplace_back();
  ev.Items = {Item::FromString("first"), Item(), Item::FromString("second")};
  env.Events.emplace_back().Items = {Item::FromString("third")};
  auto input = env.Marshal();
  ASSERT_TRUE(input.has_value());
  const uint8_t* begin = input->data();
  const uint8_t* end = begin + input->size();
  // True when the item's bytes lie within the encoded buffer. The input stays alive until the end
  // of the test, so a separate copy cannot come to occupy the same addresses.
  auto inside = [&](const Item& item) { return item.data() >= begin && item.data() + item.size() <= end; };

  Envelope shared;
  ASSERT_FALSE(shared.UnmarshalShared(*input));
  Envelope copied;
  ASSERT_FALSE(copied.Unmarshal(input->view()));
  // The empty item in the middle must not shift the items after it, in either way of decoding.
  for (const Envelope* out : {&shared, &copied}) {
    ASSERT_EQ(out->Events.size(), 2u);
    ASSERT_EQ(out->Events[0].Items.size(), 3u);
    EXPECT_EQ(out->Events[0].Items[0].str(), "first");
    EXPECT_TRUE(out->Events[0].Items[1].empty());
    EXPECT_EQ(out->Events[0].Items[2].str(), "second");
    EXPECT_EQ(out->Events[1].Items.at(0).str(), "third");
  }
  // One item from each event is checked, since both events have to draw on the same buffer.
  EXPECT_TRUE(inside(shared.Events[0].Items[0]));
  EXPECT_TRUE(inside(shared.Events[1].Items[0]));
  EXPECT_FALSE(inside(copied.Events[0].Items[0]));
  EXPECT_FALSE(inside(copied.Events[1].Items[0]));

  // Through the record interface, and for a record without items.
  Envelope viaBase;
  // The call through the base reference must reach the sharing decoder too, not one that copies.
  Message& m = viaBase;
  ASSERT_FALSE(m.UnmarshalShared(*input));
  EXPECT_TRUE(inside(viaBase.Events[0].Items[2]));
  EnvelopeAck ack;
  ack.Status = EnvelopeAck_ReceptionStatus::RECEIVING;
  EnvelopeAck back;
  ASSERT_FALSE(static_cast<Message&>(back).UnmarshalShared(*ack.Marshal()));
  EXPECT_EQ(back.Status, ack.Status);
}

// Keeps single items while every record and buffer they came from is copied, moved, cleared or
// destroyed. The kept items must hold their bytes alive by themselves.
TEST(CodecDecode, DecodedItemsOutliveTheirRecordsAndTheInput) {
  // More items than the decoder takes references for at a time; a count
  // gone wrong shows as a use after free or a leak under AddressSanitizer.
  Envelope env;
  for (int e = 0; e < 2; ++e) {
    Event& ev = env.Events.emplace_back();
    // 150 items exceed ItemAppender::kHeld, which is 32. When such an appender gets its 33rd item
    // it counts the 117 that follow and makes room for 32 + 1 + 117 = 150.
    for (int i = 0; i < 150; ++i) ev.Items.push_back(Item::FromString("item-" + std::to_string(i)));
  }
  std::vector<Item> kept;
  for (bool shared : {true, false}) {
    // Encoded again in each round, because the round gives up its input right after decoding.
    auto input = env.Marshal();
    ASSERT_TRUE(input.has_value());
    {
      Envelope a;
      ASSERT_FALSE(shared ? a.UnmarshalShared(*input) : a.Unmarshal(input->view()));
      *input = base::Bytes();
      // Copying, moving and taking out an event each treat references to the bytes differently, so
      // the kept items are picked from all three results.
      Envelope b = a;
      Envelope c = std::move(b);
      Event moved = std::move(a.Events[1]);
      // Event 0 of a is still intact here; only event 1 was moved out above.
      kept.push_back(a.Events[0].Items[3]);
      kept.push_back(c.Events[1].Items[149]);
      kept.push_back(moved.Items[0]);
      // Clearing a and replacing c drops their items while the kept ones are still in use.
      a.Reset();
      c = Envelope();
    }
  }
  // Two rounds of three items each.
  ASSERT_EQ(kept.size(), 6u);
  // Each round added its items in the same order, so a step of three lands on the start of a
  // round.
  for (size_t k = 0; k < kept.size(); k += 3) {
    EXPECT_EQ(kept[k].str(), "item-3");
    EXPECT_EQ(kept[k + 1].str(), "item-149");
    EXPECT_EQ(kept[k + 2].str(), "item-0");
  }
}

// An empty identifier value has a different effect in each kind of field: a plain field keeps what
// it held, a list gains a zero identifier, and an optional field is set to a new zero identifier.
TEST(CodecDecode, Identifiers) {
  UUID id;
  id.bytes.fill(0xAB);
  Event e;
  e.ID = id;
  ASSERT_EQ(DecodeError(e, {0x0A, 0x00}), "");
  EXPECT_EQ(e.ID, id);  // an empty value keeps the identifier
  // A value of 15 bytes is refused, and the check after it makes sure that no part of it was
  // stored.
  EXPECT_EQ(DecodeError(e, Cat({{0x0A, 0x0F}, Repeat(1, 15)})), "Invalid UUID");
  EXPECT_EQ(e.ID, id);

  Envelope env;
  // Key 0x1A is field 3, the list of event identifiers.
  ASSERT_EQ(DecodeError(env, {0x1A, 0x00}), "");
  ASSERT_EQ(env.EventIDs.size(), 1u);
  EXPECT_TRUE(env.EventIDs[0].IsZero());

  ActorLogRequest log;
  ASSERT_EQ(DecodeError(log, {0x0A, 0x00}), "");
  ASSERT_TRUE(log.EnvelopeID.has_value());
  EXPECT_TRUE(log.EnvelopeID->IsZero());
  // Set to a non-zero value first, so that the next decoding can be seen to replace it.
  log.EnvelopeID = id;
  ASSERT_EQ(DecodeError(log, {0x0A, 0x00}), "");
  EXPECT_TRUE(log.EnvelopeID->IsZero());  // replaced by a new identifier at each occurrence
}

// Covers the two different zeros of time: an empty Timestamp decodes to the Unix epoch, whereas a
// default base::Time lies at the lower limit, -62135596800 seconds.
TEST(CodecDecode, PointsInTime) {
  LogMessage m;
  ASSERT_EQ(DecodeError(m, {0x0A, 0x00}), "");
  EXPECT_EQ(m.Time.UnixSeconds(), 0);
  EXPECT_EQ(m.Time.Nanosecond(), 0);

  ASSERT_EQ(DecodeError(m, Field(0x0A, Seconds(-62135596800))), "");
  EXPECT_EQ(m.Time.UnixSeconds(), base::Time().UnixSeconds());

  // A failing occurrence leaves the former value.
  m.Time = base::Time::Unix(5, 6);
  // This is one second past the upper limit 253402300799. ReadTime stores its result only after
  // the range check, so 5 and 6 survive.
  EXPECT_NE(DecodeError(m, Field(0x0A, Seconds(253402300800))), "");
  EXPECT_EQ(m.Time.UnixSeconds(), 5);
  EXPECT_EQ(m.Time.Nanosecond(), 6);

  // An absent optional time gets a zero time attached even when decoding fails.
  Process p;
  // Key 0x3A is field 7, the optional creation time.
  EXPECT_NE(DecodeError(p, Field(0x3A, Seconds(253402300800))), "");
  ASSERT_TRUE(p.CreatedAt.has_value());
  // The attached value is a default base::Time, not the Unix epoch that an empty Timestamp would
  // give.
  EXPECT_EQ(p.CreatedAt->UnixSeconds(), base::Time().UnixSeconds());
}

// A list field accepts its elements packed into one length-delimited value or one by one as
// varints, and both forms add to the same list in input order.
TEST(CodecDecode, PackedAndUnpackedElementsAccumulate) {
  ProcessFilter f;
  // Key 0x32 is field 6 packed, with the elements 1 and 2; key 0x30 is the same field with the
  // single element 5. Likewise 0x4A carries 0, 1 and 7 packed for field 9, and 0x48 adds a single
  // 0. The 7 becomes true.
  ASSERT_EQ(DecodeError(f, {0x32, 0x02, 0x01, 0x02, 0x30, 0x05, 0x4A, 0x03, 0x00, 0x01, 0x07, 0x48, 0x00}), "");
  ASSERT_EQ(f.Status.size(), 3u);
  EXPECT_EQ(f.Status[0], Process_Status::INITIAL);
  EXPECT_EQ(f.Status[1], Process_Status::RUNNING);
  EXPECT_EQ(f.Status[2], Process_Status::ERROR);
  EXPECT_EQ(f.ResultAcked, (std::vector<bool>{false, true, true, false}));
}

// Goes through what a repeated occurrence or an already filled record does to each kind of field:
// plain values are replaced, lists grow, embedded records merge, and points in time are replaced
// whole.
TEST(CodecDecode, MergeRules) {
  // An optional record given twice ends as one record, merged.
  UUID a, b, c;
  a.bytes.fill(1);
  b.bytes.fill(2);
  c.bytes.fill(3);
  Envelope first;
  first.ID = a;
  first.EventIDs = {a};
  first.Events.emplace_back().Type = "one";
  Envelope second;
  second.ID = b;
  second.EventIDs = {c};
  second.Events.emplace_back().Type = "two";
  second.Last = true;
  EnvelopeFragmentAndPosition f1, f2;
  f1.Fragment = first;
  f2.Fragment = second;
  auto b1 = f1.Marshal();
  auto b2 = f2.Marshal();
  ASSERT_TRUE(b1 && b2);
  // Two encodings placed one after the other form one valid input, in which the fragment field
  // occurs twice.
  Bytes joined(b1->begin(), b1->end());
  joined.insert(joined.end(), b2->begin(), b2->end());
  EnvelopeFragmentAndPosition out;
  ASSERT_EQ(DecodeError(out, joined), "");
  ASSERT_TRUE(out.Fragment.has_value());
  // The later identifier wins, while the lists below hold the elements of both inputs in order.
  EXPECT_EQ(out.Fragment->ID, b);
  EXPECT_EQ(out.Fragment->EventIDs, (std::vector<UUID>{a, c}));
  ASSERT_EQ(out.Fragment->Events.size(), 2u);
  EXPECT_EQ(out.Fragment->Events[0].Type, "one");
  EXPECT_EQ(out.Fragment->Events[1].Type, "two");
  EXPECT_TRUE(out.Fragment->Last);

  // A later point in time replaces an earlier one whole (nanos included).
  LogMessage lm;
  // The second value has no nanos field. Because each Timestamp is decoded from zero, the 7 of the
  // first value must not remain.
  ASSERT_EQ(DecodeError(lm, Cat({Field(0x0A, Cat({Seconds(5), Nanos(7)})), Field(0x0A, Seconds(9))})), "");
  EXPECT_EQ(lm.Time.UnixSeconds(), 9);
  EXPECT_EQ(lm.Time.Nanosecond(), 0);

  // Decoding merges into what the record holds.
  Account acc;
  acc.Name = "kept";
  // Key 0x18 is field 3, the account type; Name does not occur in the input and so stays.
  ASSERT_EQ(DecodeError(acc, {0x18, 0x02}), "");
  EXPECT_EQ(acc.Name, "kept");
  EXPECT_EQ(acc.Type, Account_Type::USER);

  // A required embedded record merges field by field.
  ActorProcessingState st;
  st.Context.NodeID = "node";
  // Field 2 has a length of 0x12, or 18 bytes: the key 0x0A, the length 0x10 and 16 identifier
  // bytes. NodeID is not among them and must be kept.
  ASSERT_EQ(DecodeError(st, Cat({{0x12, 0x12, 0x0A, 0x10}, Repeat(7, 16)})), "");
  EXPECT_EQ(st.Context.NodeID, "node");
  EXPECT_EQ(st.Context.ProcessID.bytes[0], 7);

  // An empty input changes nothing; after Reset everything is zero.
  ASSERT_EQ(DecodeError(acc, {}), "");
  EXPECT_EQ(acc.Name, "kept");
  acc.Reset();
  EXPECT_EQ(acc.Name, "");
  EXPECT_EQ(acc.Type, Account_Type::NOTYPE);

  // Lists of records: an empty value appends an empty record.
  Actor actor;
  // Key 0x5A is field 11. The first occurrence is empty, the second holds a two-byte record whose
  // key text is empty; each one appends an entry.
  ASSERT_EQ(DecodeError(actor, {0x5A, 0x00, 0x5A, 0x02, 0x0A, 0x00}), "");
  ASSERT_EQ(actor.Config.size(), 2u);
  EXPECT_EQ(actor.Config[0].Key, "");
  EXPECT_EQ(actor.Config[1].Key, "");
}

// The result is the length of the first field, counted from its key, whatever follows it in the
// input.
TEST(CodecDecode, SkipReportsTheFieldLength) {
  auto n = skipTovu(View({0x13, 0x1B, 0x08, 0x01, 0x1C, 0x14, 0x28, 0x01}));
  ASSERT_TRUE(n.has_value());
  // The outer group runs from 0x13 to 0x14, with the inner group and its varint field between
  // them: six bytes. The trailing 28 01 is a separate field.
  EXPECT_EQ(*n, 6);
  n = skipTovu(View({0x12, 0x02, 'a', 'b', 0x00}));
  ASSERT_TRUE(n.has_value());
  // Key, length and two bytes of text make four; the final zero byte is left out.
  EXPECT_EQ(*n, 4);
  // 0x0E is field 1 with wire type 6.
  n = skipTovu(View({0x0E}));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Message(), "proto: illegal wireType 6");
}

// Skip keeps the nesting depth in a counter, so 200000 open groups cost no stack. A version that
// recursed for each group would risk running out of stack here.
TEST(CodecDecode, DeeplyNestedGroupsDoNotExhaustTheStack) {
  const size_t depth = 200000;
  Bytes in;
  in.reserve(depth * 2 + 2);
  for (size_t i = 0; i < depth; ++i) in.push_back(0x13);
  for (size_t i = 0; i < depth; ++i) in.push_back(0x14);
  // The field Last after the groups shows that decoding resumes at the right byte once the
  // outermost group is closed.
  in.push_back(0x28);
  in.push_back(0x01);
  Envelope env;
  ASSERT_EQ(DecodeError(env, in), "");
  EXPECT_TRUE(env.Last);
  // Cuts the 400002 bytes to 399999, which removes the two bytes of Last and one end key. One
  // group then stays open when the input ends.
  in.resize(depth * 2 - 1);  // one end key missing
  EXPECT_EQ(DecodeError(env, in), "unexpected EOF");
}

}  // namespace
}  // namespace tovu::api
