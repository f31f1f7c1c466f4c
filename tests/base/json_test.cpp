/*
 * Checks the JSON reader and writer against tables of inputs and exact results, including the
 * wording and byte offset of errors. Parse and ParseUndecoded turn text into a tree of Values
 * whose raw spans point back into the input, so the input string has to outlive the tree. The
 * number and string helpers then work on those Values or spans, and the Append functions add
 * output to a string the caller owns. Results are tested for a value before being dereferenced
 * wherever a failure is plausible, since an error result holds none.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tovu::base::json {
namespace {

struct MalformedCase {
  std::string input;
  std::string error;
};

// Offsets are zero-based byte positions of the first byte that cannot continue the document: in
// "[1,]" the bracket is byte 3. Input that is a valid beginning but stops too soon gets the
// end-of-input message, which carries no offset. "1." therefore ends unexpectedly, while "1.e5"
// fails on the 'e' at offset 2.
TEST(JsonParse, RejectsMalformedInputWithItsOffset) {
  const MalformedCase cases[] = {
      {"", "json: unexpected end of input"},
      {"   ", "json: unexpected end of input"},
      {"{", "json: unexpected end of input"},
      {"[1,", "json: unexpected end of input"},
      {"\"abc", "json: unexpected end of input"},
      {"tru", "json: unexpected end of input"},
      {"nul", "json: unexpected end of input"},
      {"-", "json: unexpected end of input"},
      {"1.", "json: unexpected end of input"},
      {"1e", "json: unexpected end of input"},
      {"[1,]", "json: invalid character ']' at offset 3"},
      {"{\"a\":1,}", "json: invalid character '}' at offset 7"},
      {"{\"a\" 1}", "json: invalid character '1' at offset 5"},
      {"{a:1}", "json: invalid character 'a' at offset 1"},
      {"[1 2]", "json: invalid character '2' at offset 3"},
      {"01", "json: invalid character '1' at offset 1"},
      {"+1", "json: invalid character '+' at offset 0"},
      {".5", "json: invalid character '.' at offset 0"},
      {"1.e5", "json: invalid character 'e' at offset 2"},
      {"-x", "json: invalid character 'x' at offset 1"},
      {"NaN", "json: invalid character 'N' at offset 0"},
      {"'a'", "json: invalid character '\\'' at offset 0"},
      {"true false", "json: invalid character 'f' at offset 5"},
      {"trUe", "json: invalid character 'U' at offset 2"},
      {"\"a\tb\"", "json: invalid character '\\x09' at offset 2"},
      {"\"\\x\"", "json: invalid character 'x' at offset 2"},
      {"\"\\u12G4\"", "json: invalid character 'G' at offset 5"},
      {"\"\xff\"", "json: invalid UTF-8 in string at offset 1"},
      {"\"\xed\xa0\x80\"", "json: invalid UTF-8 in string at offset 1"},  // an encoded surrogate
      {"\xef\xbb\xbf{}", "json: invalid character '\\xef' at offset 0"},  // no byte order mark
      {std::string("[0\0]", 4), "json: invalid character '\\x00' at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().Message(), c.error) << c.input;
  }
}

TEST(JsonParse, BoundsNesting) {
  // kMaxDepth levels are fine; one more is refused.
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(ok).has_value());

  // One bracket pair more than the limit. The expected message spells out 128, so changing
  // kMaxDepth means changing the text here and below too.
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  auto r = Parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "json: nesting deeper than 128");

  // Far deeper input, objects and arrays mixed and never closed: rejected
  // without running out of stack.
  std::string huge;
  // Each round opens an object and an array, two levels in six bytes. 64 rounds reach level 128,
  // so the object opened by round 65 is the one refused, long before the 400000 levels are used
  // up.
  for (int i = 0; i < 200000; ++i) huge += "{\"a\":[";
  r = Parse(huge);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "json: nesting deeper than 128");
}

TEST(JsonParse, KeepsRawSpansExactly) {
  // The uneven spacing is deliberate: white space inside a container must survive in its raw span,
  // while white space around a value must not be part of it.
  const std::string text = " { \"a\" : [ 1 , {\"b\":null} ] ,\n\"s\":\"x\\u0041\" , \"n\" : -1.5e+3 , \"t\":true} ";
  auto r = Parse(text);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const Value& v = *r;
  EXPECT_EQ(v.kind, Kind::Object);
  // The text has exactly one space before the opening brace and one after the closing brace, so
  // cutting one byte from each end gives the object's own span.
  EXPECT_EQ(v.raw, text.substr(1, text.size() - 2));
  ASSERT_EQ(v.members.size(), 4u);
  EXPECT_EQ(v.members[0].first, "a");
  const Value& a = v.members[0].second;
  EXPECT_EQ(a.raw, "[ 1 , {\"b\":null} ]");
  ASSERT_EQ(a.elements.size(), 2u);
  EXPECT_EQ(a.elements[0].raw, "1");
  EXPECT_EQ(a.elements[1].raw, "{\"b\":null}");
  EXPECT_EQ(a.elements[1].Find("b")->kind, Kind::Null);
  EXPECT_EQ(a.elements[1].Find("b")->raw, "null");
  EXPECT_EQ(v.Find("s")->raw, "\"x\\u0041\"");
  EXPECT_EQ(v.Find("s")->text, "xA");
  EXPECT_EQ(v.Find("n")->raw, "-1.5e+3");
  EXPECT_TRUE(v.Find("t")->boolean);
  EXPECT_EQ(v.Find("missing"), nullptr);
  // The raw span points into the input itself.
  EXPECT_EQ(v.Find("n")->raw.data(), text.data() + text.find("-1.5e+3"));
}

// Both members stay in the list, so a caller that needs the later value has to walk members; Find
// stops at the first match and would return 1 here.
TEST(JsonParse, KeepsDuplicateKeysInOrderAndFindsTheFirst) {
  auto r = Parse("{\"k\":1,\"k\":2}");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->members.size(), 2u);
  EXPECT_EQ(r->Find("k")->raw, "1");
  EXPECT_EQ(r->members[1].second.raw, "2");
}

TEST(JsonParse, DecodesEscapes) {
  struct Case {
    std::string input;
    std::string text;
  };
  // Surrogate halves are the delicate part. The pair d83d, de00 combines as 0x10000 + 0x3d * 0x400
  // + 0x200 = 0x1f600, which takes four UTF-8 bytes. A half without its partner becomes U+FFFD,
  // bytes ef bf bd. When a high half is followed by another high half, only the first is replaced;
  // the second must remain available to pair with what comes next.
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
      {R"("\u20ac")", "\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},          // a surrogate pair
      {R"("\ud83d")", "\xef\xbf\xbd"},                    // a lone high half
      {R"("\ude00x")", "\xef\xbf\xbdx"},                  // a lone low half
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},          // high half, then no low half
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"\"\xe2\x82\xac \xf0\x9f\x98\x80\"", "\xe2\x82\xac \xf0\x9f\x98\x80"},  // raw UTF-8 kept
  };
  for (const auto& c : cases) {
    auto r = Parse(c.input);
    ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().Message();
    EXPECT_EQ(r->kind, Kind::String);
    EXPECT_EQ(r->text, c.text) << c.input;
  }
}

TEST(JsonParse, UndecodedTreeChecksTheSameAndDecodesOnDemand) {
  // The same faults with the same texts as Parse.
  for (const char* input : {"\"abc", "[\"a\tb\"]", "{\"k\": \"\\x\"}", "[\"\\u12G4\"]", "[\"\xff\"]",
                            "{\"a\":\"\xed\xa0\x80\"}", "[\"ok\" \"no\"]"}) {
    auto decoded = Parse(input);
    auto undecoded = ParseUndecoded(input);
    ASSERT_FALSE(decoded.has_value()) << input;
    ASSERT_FALSE(undecoded.has_value()) << input;
    EXPECT_EQ(undecoded.error().Message(), decoded.error().Message()) << input;
  }
  // Long strings: the eight-byte scan meets every kind of byte at every
  // position of a word.
  std::string long_text = "\"";
  std::string long_plain;
  // Runs of 0 to 8 letters are followed by an escape, a two-byte character and 0x7f. A round adds
  // i % 9 + 5 bytes of JSON, so nine rounds add 81; as 81 is one more than a multiple of eight,
  // the pattern shifts by one position within a word on each cycle.
  for (int i = 0; i < 40; ++i) {
    long_text += std::string(static_cast<size_t>(i % 9), 'a') + "\\n\xc3\xa9\x7f";
    long_plain += std::string(static_cast<size_t>(i % 9), 'a') + "\n\xc3\xa9\x7f";
  }
  long_text += "\"";
  const std::string text = "{\"K\u0065y\": [\"x\\u0041\\ud83d\\ude00\", " + long_text + ", \"\"], \"n\": 1}";
  auto tree = ParseUndecoded(text);
  ASSERT_TRUE(tree.has_value()) << tree.error().Message();
  EXPECT_EQ(tree->members[0].first, "Key");  // keys are decoded
  const std::vector<Value>& strings = tree->members[0].second.elements;
  ASSERT_EQ(strings.size(), 3u);
  const std::string want[] = {"xA\xf0\x9f\x98\x80", long_plain, ""};
  for (size_t i = 0; i < strings.size(); ++i) {
    EXPECT_EQ(strings[i].kind, Kind::String);
    // In the undecoded tree a string's text field stays empty even when the string is not, so
    // readers have to go through StringText or DecodeString.
    EXPECT_TRUE(strings[i].text.empty());
    auto t = StringText(strings[i]);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, want[i]);
    std::string buf(strings[i].raw.size() - 2, '\0');
    auto n = DecodeString(strings[i].raw, buf.data());
    ASSERT_TRUE(n.has_value());
    // DecodeString returns how many bytes it wrote, and with escapes that is less than the buffer
    // size, so the unused tail is cut off before comparing.
    EXPECT_EQ(buf.substr(0, *n), want[i]);
  }
  // The decoded tree agrees.
  auto full = Parse(text);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->members[0].second.elements[1].text, long_plain);

  // A string is marked plain only when its bytes are its text, in either tree.
  for (const auto& [input, plain] : std::vector<std::pair<std::string, bool>>{
           {"\"\"", true}, {"\"" + std::string(100, 'a') + "\"", true}, {"\"" + std::string(100, 'a') + "\\n\"", false},
           {"\"\xc3\xa9\"", false}, {"\"a\\u0041\"", false}}) {
    for (bool decode : {false, true}) {
      auto v = decode ? Parse(input) : ParseUndecoded(input);
      ASSERT_TRUE(v.has_value()) << input;
      // A false mark does not prove that decoding changes anything: the two-byte character has no
      // escape and decodes to itself, yet is not plain. Only a true mark lets a caller use the
      // bytes between the quotes directly.
      EXPECT_EQ(v->plain, plain) << input;
    }
  }

  EXPECT_FALSE(StringText(tree->members[1].second).has_value());  // a number
  char none[4];
  // Each input lacks proper enclosing quotes or has a quote in the wrong place. In the last one
  // the final quote is escaped, so the string never closes. At most three bytes lie between outer
  // quotes here, which fits the four-byte buffer.
  for (const char* bad : {"", "\"", "abc", "\"a\"b\"", "\"\\\""}) {
    EXPECT_FALSE(DecodeString(bad, none).has_value()) << bad;
  }
}

// The run of plain string bytes ends exactly at the first byte that stops
// it, wherever that byte falls in a block the scan looks at together, and
// bytes from 0x80 on stop it only when asked.
TEST(JsonStringRun, EndsAtTheFirstStoppingByte) {
  // stops_ascii is the expectation when the scan is asked to stop at bytes from 0x80 on, and
  // stops_any the one when it is not. A quote, a backslash and control bytes below 0x20 stop both;
  // 0x7f stops neither.
  struct Case {
    char byte;
    bool stops_ascii;
    bool stops_any;
  };
  const Case cases[] = {{'"', true, true},   {'\\', true, true},  {'\x1f', true, true}, {'\0', true, true},
                        {'\x80', true, false}, {'\xff', true, false}, {' ', false, false}, {'\x7f', false, false}};
  for (const Case& c : cases) {
    // Lengths sit just below, on and just above 16 and 64, with 130 for a run that continues past
    // two blocks of 64 and leaves a tail.
    for (size_t len : {0, 1, 15, 16, 17, 63, 64, 65, 130}) {
      // The last round has at equal to len, so no special byte is placed and the run must cover
      // the whole input.
      for (size_t at = 0; at <= len; ++at) {
        std::string s(len, 'a');
        if (at < len) s[at] = c.byte;
        const size_t want_ascii = at < len && c.stops_ascii ? at : len;
        const size_t want_any = at < len && c.stops_any ? at : len;
        SCOPED_TRACE(testing::Message() << "byte " << int(static_cast<unsigned char>(c.byte)) << " at " << at
                                        << " of " << len);
        EXPECT_EQ(PlainStringRun(s.data(), s.size(), true), want_ascii);
        EXPECT_EQ(PlainStringRun(s.data(), s.size(), false), want_any);
      }
    }
  }
}

// Conversion goes by numeric value, not by spelling: 1500e-2 is 15 and is accepted, while 15e-1 is
// 1.5 and is refused. A minus sign is refused even on zero. The twelve-digit exponents do not fit
// 32 bits, so they also check that reading the exponent cannot wrap round into an acceptable
// value.
TEST(JsonNumbers, ConvertsToUint64) {
  struct Case {
    std::string input;
    bool ok;
    uint64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"5", true, 5},
      {"18446744073709551615", true, std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", false, 0},
      {"99999999999999999999999", false, 0},
      {"1e3", true, 1000},
      {"1.5e1", true, 15},
      {"1500e-2", true, 15},
      {"0.0", true, 0},
      {"1.5", false, 0},
      {"15e-1", false, 0},
      {"1e20", false, 0},
      {"1e999999999999", false, 0},
      {"1e-999999999999", false, 0},
      {"-1", false, 0},
      {"-0", false, 0},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.input);
    ASSERT_TRUE(v.has_value()) << c.input;
    auto r = ToUint64(*v);
    EXPECT_EQ(r.has_value(), c.ok) << c.input;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.value) << c.input;
    }
  }
  auto s = Parse("\"5\"");
  EXPECT_FALSE(ToUint64(*s).has_value());
}

TEST(JsonNumbers, ConvertsToInt64AndDouble) {
  // The magnitude of the minimum is one more than the largest int64_t, so negating a value already
  // held as a positive int64_t would not work. The same digits without the minus must fail.
  auto v = Parse("-9223372036854775808");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*ToInt64(*v), std::numeric_limits<int64_t>::min());
  v = Parse("9223372036854775808");
  EXPECT_FALSE(ToInt64(*v).has_value());
  v = Parse("9223372036854775807");
  EXPECT_EQ(*ToInt64(*v), std::numeric_limits<int64_t>::max());
  v = Parse("-12e1");
  EXPECT_EQ(*ToInt64(*v), -120);

  v = Parse("-1.25e2");
  EXPECT_DOUBLE_EQ(*ToDouble(*v), -125.0);
  // Too large and too small are treated differently: 1e400 exceeds the range of a double and gives
  // no value, while 1e-400 is below the smallest positive double and gives zero.
  v = Parse("1e400");
  EXPECT_FALSE(ToDouble(*v).has_value());
  v = Parse("1e-400");
  ASSERT_TRUE(ToDouble(*v).has_value());
  EXPECT_EQ(*ToDouble(*v), 0.0);
  v = Parse("true");
  EXPECT_FALSE(ToDouble(*v).has_value());
}

TEST(JsonWrite, AppendStringEscapes) {
  struct Case {
    std::string input;
    std::string json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\b\f", R"("\u0008\u000c")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"/", R"("/")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc3", R"("\ufffd")"},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that AppendString adds to the output and does not
    // overwrite it.
    std::string out = "x";
    AppendString(out, c.input);
    EXPECT_EQ(out, "x" + c.json);
    // What is written reads back as the same text (when it was valid UTF-8).
    if (ValidUtf8(c.input)) {
      auto r = Parse(c.json);
      ASSERT_TRUE(r.has_value()) << c.json;
      EXPECT_EQ(r->text, c.input);
    }
  }
}

TEST(JsonWrite, CompactDropsWhiteSpaceOutsideStrings) {
  struct Case {
    std::string input;
    std::string compact;
    std::string escaped;
  };
  // Finding the end of a string is what matters here. An escaped quote must not end it, but in the
  // third case the backslash is itself escaped, so the quote after it does end the string and the
  // space behind it is dropped. Only the escaped variant rewrites <, >, & and U+2028 inside
  // strings.
  const Case cases[] = {
      {" { \"a\" : [ 1 , 2 ] }\n", R"({"a":[1,2]})", R"({"a":[1,2]})"},
      {"{\"a b\": \" x \\\" y \"}", "{\"a b\":\" x \\\" y \"}", "{\"a b\":\" x \\\" y \"}"},
      {"\"\\\\\" ", R"("\\")", R"("\\")"},
      {"[\"<&>\", \"\xe2\x80\xa8\"]", "[\"<&>\",\"\xe2\x80\xa8\"]", R"(["\u003c\u0026\u003e","\u2028"])"},
      {"\t7\r\n", "7", "7"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendCompact(out, c.input);
    EXPECT_EQ(out, c.compact) << c.input;
    out.clear();
    AppendCompactEscaped(out, c.input);
    EXPECT_EQ(out, c.escaped) << c.input;
  }
}

TEST(JsonUtf8, ValidUtf8) {
  EXPECT_TRUE(ValidUtf8(""));
  EXPECT_TRUE(ValidUtf8("ascii"));
  // The last four bytes encode U+10FFFF, the highest code point, and pair with the rejected f4 90
  // 80 80 just past it.
  EXPECT_TRUE(ValidUtf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"));
  EXPECT_FALSE(ValidUtf8("\xff"));
  EXPECT_FALSE(ValidUtf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(ValidUtf8("\xe0\x80\xaf"));      // overlong
  EXPECT_FALSE(ValidUtf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(ValidUtf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(ValidUtf8("\xe2\x82"));          // cut short
  EXPECT_FALSE(ValidUtf8("\x80"));              // stray continuation byte
}

// Folding reaches past ASCII: the Kelvin sign matches k and the long s matches s. The keys can
// then differ in byte length, as with "items" at five bytes against six, so unequal lengths alone
// cannot rule out a match.
TEST(JsonKeys, EqualFoldKey) {
  EXPECT_TRUE(EqualFoldKey("itemCount", "ITEMCOUNT"));
  EXPECT_TRUE(EqualFoldKey("id", "Id"));
  EXPECT_TRUE(EqualFoldKey("checksum", "chec\xe2\x84\xaasum"));  // Kelvin sign
  EXPECT_TRUE(EqualFoldKey("items", "item\xc5\xbf"));             // long s
  EXPECT_FALSE(EqualFoldKey("id", "ids"));
  EXPECT_FALSE(EqualFoldKey("id", "i d"));
  EXPECT_FALSE(EqualFoldKey("id", ""));
}

}  // namespace
}  // namespace tovu::base::json
