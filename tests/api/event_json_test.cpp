/*
 * Checks how an event becomes JSON and is read back, including the exact error texts. On the write
 * path a JSONWriter carries a list of item encodings, and the first one that suits all items of
 * the event is used and named in the output. On the read path that name decides how the raw items
 * are decoded. Small builders make events with fixed field values, which the expected texts
 * repeat, so builders and texts have to change together. The last test joins both paths.
 */
#include "api/event_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tovu::api {
namespace {

using namespace ::tovu::record;

using base::Error;
using Enc = ItemEncoding;

constexpr char kZeroIDText[] = "00000000-0000-0000-0000-000000000000";
// Kept in lower case with hyphens, the form that String() gives, because the tests compare against
// it directly.
constexpr char kSomeID[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// The quotes are added because the parser takes a JSON string, not bare text. A parse failure is
// recorded as a test failure, but an identifier is still returned.
UUID ParseID(std::string_view text) {
  UUID id;
  EXPECT_FALSE(id.UnmarshalJSON("\"" + std::string(text) + "\""));
  return id;
}

// Takes string views so that a caller can pass an explicit length; a plain literal would end at
// its first zero byte.
std::vector<Item> Items(std::initializer_list<std::string_view> texts) {
  std::vector<Item> out;
  for (auto t : texts) out.push_back(Item::FromString(t));
  return out;
}

Event MakeEvent(std::vector<Item> items, std::string type = "t") {
  Event e;
  e.ID = ParseID(kSomeID);
  e.Type = std::move(type);
  e.Index = 1;
  // The count must be read before the items are moved out two lines below.
  e.ItemCount = items.size();
  e.Checksum = Checksum(7);
  e.Items = std::move(items);
  return e;
}

// Goes through the same setter that callers use; the list ends up in w.encodings. With an empty
// list the event is written as binary.
JSONWriter Writer(std::vector<Enc> encodings) {
  JSONWriter w;
  setMarshalerEncodings(w, std::move(encodings));
  return w;
}

// The start of the JSON for an event from MakeEvent, up to the item count, which the caller
// appends with the rest. The values 7, kSomeID and 1 repeat those set there. Members come in
// alphabetical order, so "items" and "type" follow the count.
std::string Head(std::string_view encoding) {
  return std::string("{\"checksum\":7,\"encoding\":\"") + std::string(encoding) + "\",\"id\":\"" + kSomeID +
         "\",\"index\":1,\"itemCount\":";
}

// ---- Writing -----------------------------------------------------------------

TEST(EventJSONWrite, ZeroEventWritesEveryMemberButItems) {
  // Zero numbers and an empty type are still written; an empty item list is the one member left
  // out.
  auto r = MarshalJSONPB(Event(), JSONWriter());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, std::string("{\"checksum\":0,\"encoding\":\"binary\",\"id\":\"") + kZeroIDText +
                    "\",\"index\":0,\"itemCount\":0,\"type\":\"\"}");
}

TEST(EventJSONWrite, PicksTheFirstEncodingThatFitsEveryItem) {
  struct Case {
    std::string name;
    std::vector<Enc> prefs;
    std::vector<Item> items;
    std::string expected;
  };
  const Case cases[] = {
      {"binary by default, empty item kept", {}, Items({"", std::string_view("\x00\xff", 2)}),
       Head("binary") + "2,\"items\":[\"\",\"AP8=\"],\"type\":\"t\"}"},
      {"text with escapes", {Enc::ItemText, Enc::ItemBinary}, Items({"<a&b>", "\xe2\x80\xa8\n"}),
       Head("text") + "2,\"items\":[\"\\u003ca\\u0026b\\u003e\",\"\\u2028\\n\"],\"type\":\"t\"}"},
      {"text unfit for bytes that are not UTF-8", {Enc::ItemText, Enc::ItemBinary}, Items({"ok", "\xff"}),
       Head("binary") + "2,\"items\":[\"b2s=\",\"/w==\"],\"type\":\"t\"}"},
      {"json items compacted", {Enc::ItemJSON}, Items({"{\"a\": 1,\n \"b\" : [1, 2]}", " \"<x>\" ", "null"}),
       Head("json") + "3,\"items\":[{\"a\":1,\"b\":[1,2]},\"\\u003cx\\u003e\",null],\"type\":\"t\"}"},
      {"json unfit for plain text", {Enc::ItemJSON, Enc::ItemText}, Items({"42", "hello"}),
       Head("text") + "2,\"items\":[\"42\",\"hello\"],\"type\":\"t\"}"},
      {"json unfit for an empty item", {Enc::ItemJSON, Enc::ItemBinary}, Items({""}),
       Head("binary") + "1,\"items\":[\"\"],\"type\":\"t\"}"},
      {"unknown encoding skipped", {static_cast<Enc>(7), Enc::ItemBinary}, Items({"a"}),
       Head("binary") + "1,\"items\":[\"YQ==\"],\"type\":\"t\"}"},
      {"no items fit the first encoding", {Enc::ItemText, Enc::ItemBinary}, {},
       Head("text") + "0,\"type\":\"t\"}"},
  };
  for (const auto& c : cases) {
    JSONWriter w = Writer(c.prefs);
    auto r = MarshalJSONPB(MakeEvent(c.items), w);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, c.expected) << c.name;
    EXPECT_EQ(w.encodings, c.prefs) << c.name;  // the writer's list is left as it was
  }
}

TEST(EventJSONWrite, CountersAreNumbersAndTheTypeIsEscaped) {
  Event e = MakeEvent({}, "a\"b</c>");
  // The largest 64-bit value must appear with all its digits and without quotes. Passing it
  // through a double would round it, as doubles are exact only up to 2^53.
  e.Index = std::numeric_limits<uint64_t>::max();
  e.ItemCount = 0;
  e.Checksum = Checksum(0xFFFFFFFFu);
  auto r = MarshalJSONPB(e, JSONWriter());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::string("{\"checksum\":4294967295,\"encoding\":\"binary\",\"id\":\"") + kSomeID +
                    "\",\"index\":18446744073709551615,\"itemCount\":0,\"type\":\"a\\\"b\\u003c/c\\u003e\"}");
}

TEST(EventJSONWrite, NoSuitableEncodingNamesTheEventAndTheList) {
  Event e = MakeEvent(Items({"\xff not json"}));
  JSONWriter w = Writer({Enc::ItemText, Enc::ItemJSON});
  // Filled beforehand so that partial output would show: an encoding has to be chosen before the
  // first byte of the event is appended.
  std::string out = "before";
  Error err = e.MarshalJSONTo(out, w);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), std::string("No suitable encoding for event ") + kSomeID + " in [ItemText ItemJSON]");
  EXPECT_EQ(out, "before");  // nothing is written for the event

  // The same failure through the function that returns the text: the error comes back in the
  // result, and the list in it shows just the encodings that were tried.
  auto r = MarshalJSONPB(MakeEvent(Items({"\xff"})), Writer({Enc::ItemText}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), std::string("No suitable encoding for event ") + kSomeID + " in [ItemText]");
}

TEST(EventJSONWrite, MarshalJSONEncodedPerEncoding) {
  struct Case {
    Enc enc;
    std::string item;
    std::string json;  // expected value, or the error text when !ok
    bool ok;
  };
  // This step handles a single item. JSON must be exactly one value, so "1 2" and empty input are
  // refused, and its blanks stay because compacting happens when the whole event is written.
  const Case cases[] = {
      {Enc::ItemBinary, "", "\"\"", true},
      {Enc::ItemBinary, "foobar", "\"Zm9vYmFy\"", true},
      {Enc::ItemText, "", "\"\"", true},
      {Enc::ItemText, "h\xc3\xa9", "\"h\xc3\xa9\"", true},
      {Enc::ItemText, "\xc3", "Not a valid UTF-8 string", false},
      {Enc::ItemJSON, " {\"a\" : 1} ", " {\"a\" : 1} ", true},  // unchanged here
      {Enc::ItemJSON, "", "Not a valid JSON item", false},
      {Enc::ItemJSON, "1 2", "Not a valid JSON item", false},
      {Enc::ItemJSON, "{\"a\":}", "Not a valid JSON item", false},
      {static_cast<Enc>(7), "x", "unsupported encoding: ItemEncoding(7)", false},
  };
  for (const auto& c : cases) {
    auto r = MarshalJSONEncoded(Item::FromString(c.item), c.enc);
    ASSERT_EQ(r.has_value(), c.ok) << c.item;
    // The json column serves both outcomes: the encoded value on success, the error text on
    // failure.
    EXPECT_EQ(r ? *r : r.error().Message(), c.json) << c.item;
  }
}

// ---- Reading -----------------------------------------------------------------

TEST(EventJSONRead, JSONUnmarshalItemPerEncoding) {
  struct Case {
    Enc enc;
    std::string raw;
    std::string item;  // expected bytes, or the error text when !ok
    bool ok;
  };
  // A null gives an empty item for binary and text, but for JSON it is a value of its own and
  // stays as the four letters. Base64 is read strictly: missing padding and a blank inside are
  // both errors, reported with a byte position.
  const Case cases[] = {
      {Enc::ItemBinary, "\"AP8=\"", std::string("\x00\xff", 2), true},
      {Enc::ItemBinary, "null", "", true},
      {Enc::ItemBinary, "\"\"", "", true},
      {Enc::ItemBinary, "\"AP8\"", "illegal base64 data at input byte 0", false},
      {Enc::ItemBinary, "\"A P8=\"", "illegal base64 data at input byte 1", false},
      {Enc::ItemBinary, "5", "", false},
      {Enc::ItemText, "\"h\\u00e9\"", "h\xc3\xa9", true},
      {Enc::ItemText, "null", "", true},
      {Enc::ItemText, "[\"a\"]", "", false},
      {Enc::ItemJSON, "null", "null", true},
      {Enc::ItemJSON, "{\"a\" :  1}", "{\"a\" :  1}", true},
      {static_cast<Enc>(7), "\"x\"", "Unsupported encoding: ItemEncoding(7)", false},
  };
  for (const auto& c : cases) {
    auto r = JSONUnmarshalItem(c.enc, c.raw);
    ASSERT_EQ(r.has_value(), c.ok) << c.raw;
    // A failing row with an empty item column checks only that the call fails; its error text is
    // left unchecked.
    if (r) {
      EXPECT_EQ(r->ToString(), c.item) << c.raw;
    } else if (!c.item.empty()) {
      EXPECT_EQ(r.error().Message(), c.item) << c.raw;
    }
  }
}

TEST(EventJSONRead, ReadsAFullEventObject) {
  // The members come in another order than the writer uses, with an unknown one at the end that
  // must be skipped. The checksum is the largest 32-bit value, and the null item has to keep its
  // place in the list as an empty item.
  std::string text = std::string("{\"id\":\"") + kSomeID +
                     "\",\"type\":\"t<\",\"index\":2,\"itemCount\":3,\"checksum\":4294967295,"
                     "\"items\":[\"AP8=\",\"\",null],\"encoding\":\"binary\",\"extra\":{\"x\":[1]}}";
  Event e;
  ASSERT_FALSE(UnmarshalJSON(&e, text));
  EXPECT_EQ(e.ID.String(), kSomeID);
  EXPECT_EQ(e.Type, "t<");
  EXPECT_EQ(e.Index, 2u);
  EXPECT_EQ(e.ItemCount, 3u);
  EXPECT_EQ(e.Checksum.Value(), 0xFFFFFFFFu);
  ASSERT_EQ(e.Items.size(), 3u);
  EXPECT_EQ(e.Items[0].ToString(), std::string("\x00\xff", 2));
  EXPECT_TRUE(e.Items[1].empty());
  EXPECT_TRUE(e.Items[2].empty());
}

TEST(EventJSONRead, KeepsJSONItemsExactlyAsTheyStood) {
  // The encoding may come after the items; white space inside an item stays.
  Event e;
  ASSERT_FALSE(UnmarshalJSON(&e, "{\"items\":[ {\"a\" :  [1, 2]} ,\"s\\u0041\", null ],\"encoding\":\"json\"}"));
  ASSERT_EQ(e.Items.size(), 3u);
  EXPECT_EQ(e.Items[0].ToString(), "{\"a\" :  [1, 2]}");
  EXPECT_EQ(e.Items[1].ToString(), "\"s\\u0041\"");
  EXPECT_EQ(e.Items[2].ToString(), "null");
}

TEST(EventJSONRead, FieldRules) {
  // The numbers default to zero, so a row lists values only as far as it needs them, in the order
  // index, item count, checksum, number of items.
  struct Case {
    std::string name;
    std::string json;
    std::string error;  // empty: success
    uint64_t index = 0;
    uint64_t itemCount = 0;
    uint32_t checksum = 0;
    size_t items = 0;
  };
  // The counters accept digits in quotes, and an empty string leaves the item count at 0, but the
  // checksum must be a bare number. The limits are tested one step past the end: 2^64 for the
  // index and 2^32 for the checksum. A null leaves index, checksum and items at their defaults,
  // yet for the identifier it is an error. Member names and encoding names match in any case.
  const Case cases[] = {
      {"index as a number", "{\"index\":5}", "", 5},
      {"index as a string", "{\"index\":\"5\",\"itemCount\":\"7\"}", "", 5, 7},
      {"index null", "{\"index\":null,\"itemCount\":\"\"}", ""},
      {"index max", "{\"index\":18446744073709551615}", "", std::numeric_limits<uint64_t>::max()},
      {"index overflows", "{\"index\":18446744073709551616}", "json: number 18446744073709551616 overflows"},
      {"index negative", "{\"index\":-1}", "json: number -1 is negative"},
      {"index fraction", "{\"index\":1.5}", "json: number 1.5 is not an integer"},
      {"index text", "{\"index\":\"abc\"}", "json: invalid character 'a' at offset 0"},
      {"index object", "{\"index\":{}}", "json: cannot read object {} as an unsigned integer"},
      {"checksum", "{\"checksum\":4294967295}", "", 0, 0, 0xFFFFFFFFu},
      {"checksum as a string", "{\"checksum\":\"5\"}", "json: cannot read string \"5\" as the event checksum"},
      {"checksum too large", "{\"checksum\":4294967296}", "json: cannot read number 4294967296 as the event checksum"},
      {"checksum negative", "{\"checksum\":-1}", "json: cannot read number -1 as the event checksum"},
      {"checksum null", "{\"checksum\":null}", ""},
      {"type not a string", "{\"type\":5}", "json: cannot read number 5 as the event type"},
      {"encoding in capitals", "{\"encoding\":\"JSON\",\"items\":[1,2]}", "", 0, 0, 0, 2},
      {"encoding unknown", "{\"encoding\":\"hex\"}", "Invalid ItemEncoding: 'hex'"},
      {"encoding empty", "{\"encoding\":\"\"}", "Invalid ItemEncoding: ''"},
      {"encoding not a string", "{\"encoding\":1}", "json: cannot read number 1 as the item encoding"},
      {"encoding null is binary", "{\"encoding\":null,\"items\":[\"YQ==\"]}", "", 0, 0, 0, 1},
      {"binary item not base64", "{\"items\":[\"a\"]}", "illegal base64 data at input byte 0"},
      {"binary item not a string", "{\"items\":[1]}", "json: cannot read number 1 as an item string"},
      {"items null", "{\"items\":null}", ""},
      {"items not a list", "{\"items\":\"YQ==\"}", "json: cannot read string as the event items"},
      {"keys without regard to case", "{\"INDEX\":3,\"ItemCount\":4,\"Items\":[\"\"]}", "", 3, 4, 0, 1},
      {"unknown keys ignored", "{\"foo\":[{}],\"index\":1}", "", 1},
      {"id null", "{\"id\":null}",
       "invalid UUID: too few bytes (scanned characters: 2, written bytes: 0, string length: 2)"},
      {"not an object", "[]", "json: cannot read array as an event object"},
      {"null event", "null", ""},
      {"malformed", "{\"index\":1", "json: unexpected end of input"},
  };
  for (const auto& c : cases) {
    // A fresh event for each row, so a zero expected below means that the input did not set the
    // field.
    Event e;
    Error err = UnmarshalJSON(&e, c.json);
    if (c.error.empty()) {
      // Stops the test at the first unexpected error, with the row's name in the message, before
      // fields of a half-read event are compared.
      ASSERT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(e.Index, c.index) << c.name;
      EXPECT_EQ(e.ItemCount, c.itemCount) << c.name;
      EXPECT_EQ(e.Checksum.Value(), c.checksum) << c.name;
      EXPECT_EQ(e.Items.size(), c.items) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message(), c.error) << c.name;
    }
  }
}

TEST(EventJSONRead, IdentifierForms) {
  Event e;
  ASSERT_FALSE(UnmarshalJSON(&e, "{\"type\":\"x\"}"));
  EXPECT_TRUE(e.ID.IsZero());  // absent: zero

  Event braces;
  // Braces, capitals and missing hyphens are all accepted on input, and so is the key "Id";
  // String() then gives the usual lower-case form with hyphens.
  ASSERT_FALSE(UnmarshalJSON(&braces, "{\"Id\":\"{0F1E2D3C4B5A69788796A5B4C3D2E1F0}\"}"));
  EXPECT_EQ(braces.ID.String(), kSomeID);

  Event digit;
  EXPECT_TRUE(UnmarshalJSON(&digit, "{\"id\":5}"));  // a one-digit number is refused
  Event text;
  // Four hex digits are two bytes, too few for an identifier, and are not padded.
  EXPECT_TRUE(UnmarshalJSON(&text, "{\"id\":\"0f1e\"}"));
}

TEST(EventJSONRoundTrip, WhatIsWrittenReadsBack) {
  struct Case {
    std::vector<Enc> prefs;
    std::vector<Item> items;
    std::vector<std::string> readBack;
  };
  // The empty preference list goes through binary, which is the row that carries bytes that are
  // not valid UTF-8. Its literal has an explicit length of 4 because it begins with a zero byte.
  const Case cases[] = {
      {{}, {}, {}},
      {{}, Items({"", std::string_view("\x00\x01\xfe\xff", 4)}), {"", std::string("\x00\x01\xfe\xff", 4)}},
      {{Enc::ItemText}, Items({"<&>", "\xe2\x80\xa9", "\""}), {"<&>", "\xe2\x80\xa9", "\""}},
      // A JSON item reads back as it was written: compacted, and with the
      // extra escapes inside its strings.
      {{Enc::ItemJSON}, Items({"{\"a\": 1, \"s\": \"<b>\"}"}), {"{\"a\":1,\"s\":\"\\u003cb\\u003e\"}"}},
  };
  for (const auto& c : cases) {
    Event in = MakeEvent(c.items);
    auto text = MarshalJSONPB(in, Writer(c.prefs));
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    Event out;
    // The reader is not told which encoding was used; it has to find it in the text itself.
    ASSERT_FALSE(UnmarshalJSON(&out, *text)) << *text;
    EXPECT_EQ(out.ID.String(), in.ID.String());
    EXPECT_EQ(out.Type, in.Type);
    EXPECT_EQ(out.Index, in.Index);
    EXPECT_EQ(out.ItemCount, in.ItemCount);
    EXPECT_EQ(out.Checksum.Value(), in.Checksum.Value());
    // Must stop on a mismatch, since the loop below indexes out.Items by the expected size.
    ASSERT_EQ(out.Items.size(), c.readBack.size()) << *text;
    for (size_t i = 0; i < c.readBack.size(); ++i) EXPECT_EQ(out.Items[i].ToString(), c.readBack[i]) << *text;
  }
}

}  // namespace
}  // namespace tovu::api
