/*
 * Checks a 16-byte identifier in its text, JSON and binary forms, its order and hash, and the
 * making of random ones. One identifier, written out both as text and as bytes, anchors most
 * cases, so printing and parsing are held to fixed data and not just to each other. Text parsing
 * reads pairs of hexadecimal digits and skips what stands between them; its errors tell how far
 * the scan came. What a failure leaves behind depends on the form: text parsing keeps the bytes
 * decoded so far, while binary input of a wrong length changes nothing.
 */
#include "record/uuid.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "base/format.h"

namespace tovu::record {
namespace {

constexpr std::string_view kText = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// The same identifier as kText, byte for byte; the two must be changed together.
constexpr uint8_t kBytes[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

UUID Known() {
  UUID u;
  std::copy(std::begin(kBytes), std::end(kBytes), u.bytes.begin());
  return u;
}

base::ByteView View(std::string_view s) {
  return base::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(UUID, ZeroIdentifierForms) {
  UUID zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(zero.MarshalText(), zero.String());
  EXPECT_EQ(zero.MarshalJSON(), "\"00000000-0000-0000-0000-000000000000\"");
  EXPECT_EQ(zero.Marshal(), std::vector<uint8_t>(16, 0));
}

TEST(UUID, TextFormIsLowerCaseAndGrouped) {
  UUID u = Known();
  EXPECT_EQ(u.String(), kText);
  EXPECT_EQ(u.MarshalJSON(), "\"" + std::string(kText) + "\"");
  // %T prints the name "api.UUID", not the C++ namespace.
  EXPECT_EQ(base::Sprintf("%v|%s|%T", u, u, u), std::string(kText) + "|" + std::string(kText) + "|api.UUID");
  UUID ff;
  ff.bytes.fill(0xff);
  EXPECT_EQ(ff.String(), "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

TEST(UUID, LenientParsingAcceptsAnySeparatorsBetweenPairs) {
  // Each entry holds the same 16 pairs, so all must give Known(). The last literal is split
  // because a hexadecimal escape takes in every digit that follows: unsplit, \xa9 would swallow
  // "a7b8...".
  for (std::string_view text : {
           "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
           "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
           "6ba7b8109dad11d180b400c04fd430c8",
           "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
           "6b a7 b8 10 9d ad 11 d1 80 b4 00 c0 4f d4 30 c8",
           "6b\xc3\xa9" "a7b8109dad11d180b400c04fd430c8-",  // a two-byte character between pairs
       }) {
    SCOPED_TRACE(std::string(text));
    auto r = UUIDFromString(text);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, Known());
    EXPECT_EQ(r->String(), kText);
  }
}

// An input and the error expected for it: p, w and n are compared with the error's scanned,
// written and length.
struct ParseCase {
  std::string text;
  UUIDParseError::Kind kind;
  int p, w, n;
};

TEST(UUID, ParseFailuresCarryScanState) {
  using K = UUIDParseError::Kind;
  const std::string digits32 = "6ba7b8109dad11d180b400c04fd430c8";
  // A lone digit is reported by where it stands. Before a separator it is Uneven: in
  // "6ba7b81-0..." three pairs are written, then the 1 at index 6 has no partner, giving 6 and 3.
  // At the end of the text it is TooFewBytes, as with 31 digits (30 scanned, 15 written). After 16
  // bytes any further digit is TooManyBytes, paired or not. Characters that are no digits count as
  // scanned, so "zz" gives 2 scanned and 0 written.
  const ParseCase cases[] = {
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", K::Uneven, 7, 0, 45},  // the d of uuid
      {"6ba7b81-09dad-11d1-80b4-00c04fd430c8", K::Uneven, 6, 3, 36},           // hyphen inside a pair
      {digits32.substr(0, 31), K::TooFewBytes, 30, 15, 31},
      {digits32 + "a", K::TooManyBytes, 32, 16, 33},
      {std::string(kText) + "-0", K::TooManyBytes, 37, 16, 38},
      {"", K::TooFewBytes, 0, 0, 0},
      {"6ba7b810-9dad", K::TooFewBytes, 13, 6, 13},
      {"zz", K::TooFewBytes, 2, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = UUIDFromString(c.text);
    ASSERT_FALSE(r.has_value());
    const UUIDParseError* e = base::ErrorValue<UUIDParseError>(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(e->scanned, c.p);
    EXPECT_EQ(e->written, c.w);
    EXPECT_EQ(e->length, c.n);
  }
}

TEST(UUID, ParseErrorTexts) {
  auto msg = [](std::string_view text) { return UUIDFromString(text).error().Message(); };
  EXPECT_EQ(msg("urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"),
            "invalid UUID: uneven hexadecimal bytes (scanned characters: 7, written bytes: 0, string length: 45)");
  EXPECT_EQ(msg(""), "invalid UUID: too few bytes (scanned characters: 0, written bytes: 0, string length: 0)");
  EXPECT_EQ(msg("6ba7b8109dad11d180b400c04fd430c8a"),
            "invalid UUID: too many bytes (scanned characters: 32, written bytes: 16, string length: 33)");
}

TEST(UUID, FailedParseKeepsDecodedBytes) {
  // In place: the decoded prefix is stored, the rest keeps its former value.
  UUID u;
  // 0xee differs from the identifier's last byte, 0xc8, so an untouched byte can be told from a
  // decoded one.
  u.bytes.fill(0xee);
  base::Error err = u.SetString("6ba7b8109dad11d180b400c04fd430c");  // 31 digits
  ASSERT_TRUE(err);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(u.bytes[i], kBytes[i]) << i;
  EXPECT_EQ(u.bytes[15], 0xee);

  // Into a new identifier: zeros after the prefix.
  auto [partial, perr] = UUIDFromStringPartial("6ba7b810-9da+d");
  // Five pairs are decoded, up to 9d; the a is then followed by "+" and fails as an uneven pair,
  // so it leaves no half byte behind.
  ASSERT_TRUE(perr);
  EXPECT_EQ(partial.String(), "6ba7b810-9d00-0000-0000-000000000000");

  auto [whole, ok] = UUIDFromStringPartial(kText);
  // The second value is an error despite its name here, so false means that the parse succeeded.
  EXPECT_FALSE(ok);
  EXPECT_EQ(whole, Known());
}

TEST(UUID, ReadBytesAndUnmarshalTextParseLikeSetString) {
  UUID a, b;
  EXPECT_FALSE(a.ReadBytes(View(kText)));
  EXPECT_FALSE(b.UnmarshalText("{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}"));
  EXPECT_EQ(a, Known());
  EXPECT_EQ(b, Known());
  // Empty text is an error, whereas empty binary input to Unmarshal is accepted.
  EXPECT_EQ(a.ReadBytes(View("")).Message(),
            "invalid UUID: too few bytes (scanned characters: 0, written bytes: 0, string length: 0)");
}

TEST(UUID, UnmarshalJSON) {
  UUID u;
  ASSERT_FALSE(u.UnmarshalJSON(Known().MarshalJSON()));
  EXPECT_EQ(u, Known());

  // The first and last byte are dropped without looking at them.
  UUID v;
  ASSERT_FALSE(v.UnmarshalJSON("x" + std::string(kText) + "y"));
  EXPECT_EQ(v, Known());

  // One byte: rejected; the identifier keeps its value.
  EXPECT_TRUE(v.UnmarshalJSON("5"));
  EXPECT_TRUE(v.UnmarshalJSON(""));
  EXPECT_EQ(v, Known());

  // null leaves "ul" to parse.
  base::Error err = v.UnmarshalJSON("null");
  // Dropping the outer bytes of "null" leaves two characters that are not hexadecimal digits: both
  // are scanned and nothing is written.
  const UUIDParseError* e = base::ErrorValue<UUIDParseError>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, UUIDParseError::Kind::TooFewBytes);
  EXPECT_EQ(e->scanned, 2);
  EXPECT_EQ(e->written, 0);
  EXPECT_EQ(e->length, 2);
}

TEST(UUID, BinaryForm) {
  UUID u = Known();
  EXPECT_EQ(u.Marshal(), std::vector<uint8_t>(std::begin(kBytes), std::end(kBytes)));
  // Four bytes longer than the binary form and filled with a marker, so that a write past the end
  // shows.
  uint8_t buf[20];
  std::fill(std::begin(buf), std::end(buf), 0xaa);
  // 15 is the largest capacity that must still be refused.
  auto n = u.MarshalTo(buf, 15);
  ASSERT_FALSE(n.has_value());  // a short buffer is refused, untouched
  EXPECT_EQ(buf[0], 0xaa);
  n = u.MarshalTo(buf, sizeof(buf));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 16);
  EXPECT_TRUE(std::equal(std::begin(kBytes), std::end(kBytes), buf));
  EXPECT_EQ(buf[16], 0xaa);  // nothing past the 16 bytes
  EXPECT_EQ(u.Size(), 16);
  EXPECT_EQ(UUID::Size(&u), 16);
  // The static form accepts a null pointer and counts it as 0 bytes.
  EXPECT_EQ(UUID::Size(nullptr), 0);

  UUID v;
  ASSERT_FALSE(v.Unmarshal(base::ByteView(kBytes, 16)));
  EXPECT_EQ(v, u);
}

TEST(UUID, UnmarshalRejectsWrongLengthsAndKeepsValue) {
  UUID u = Known();
  // Empty input succeeds and leaves the value as it was; it does not reset it to zero.
  EXPECT_FALSE(u.Unmarshal(base::ByteView()));
  EXPECT_EQ(u, Known());

  // Zeros differ from Known(), so a partial copy before the length check would show in the last
  // comparison.
  const uint8_t zeros[17] = {};
  base::Error e15 = u.Unmarshal(base::ByteView(zeros, 15));
  base::Error e17 = u.Unmarshal(base::ByteView(zeros, 17));
  ASSERT_TRUE(e15);
  ASSERT_TRUE(e17);
  EXPECT_EQ(e15.Message(), "Invalid UUID");
  EXPECT_EQ(e17.Message(), "Invalid UUID");
  EXPECT_FALSE(e15 == e17);  // a new error value each time
  EXPECT_EQ(u, Known());
}

TEST(UUID, ZeroingAndEquality) {
  UUID u = Known();
  EXPECT_FALSE(u.IsZero());
  // With just the last byte set, a zero test that stopped early would wrongly pass.
  UUID last_byte;
  last_byte.bytes[15] = 1;
  EXPECT_FALSE(last_byte.IsZero());
  EXPECT_TRUE(u.Equal(Known()));
  EXPECT_FALSE(u.Equal(last_byte));
  u.SetZero();
  EXPECT_TRUE(u.IsZero());
  EXPECT_EQ(u, UUID());
}

TEST(UUID, CompareTreatsBytesAsUnsigned) {
  UUID hi, lo;
  // Read as signed, 0x80 would be -128 and sort below 0x7f, turning the order round.
  hi.bytes[0] = 0x80;
  lo.bytes[0] = 0x7f;
  EXPECT_EQ(hi.Compare(lo), 1);
  EXPECT_EQ(lo.Compare(hi), -1);
  EXPECT_EQ(hi.Compare(hi), 0);
  EXPECT_TRUE(lo < hi);
  // The first difference decides, whatever follows.
  UUID a, b;
  // Byte 3 decides (1 before 2), although a is the larger at byte 4 (0xff against 0).
  a.bytes[3] = 1;
  b.bytes[3] = 2;
  a.bytes[4] = 0xff;
  EXPECT_EQ(a.Compare(b), -1);
  EXPECT_TRUE(a < b);
}

TEST(UUID, V4SetsVersionAndVariant) {
  std::unordered_set<UUID> seen;
  for (int i = 0; i < 100; ++i) {
    auto r = UUIDV4();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // The high half of byte 6 holds the version, 4. The top two bits of byte 8 hold the variant,
    // binary 10, so that byte lies between 0x80 and 0xbf.
    EXPECT_EQ(r->bytes[6] & 0xF0, 0x40);
    EXPECT_EQ(r->bytes[8] & 0xC0, 0x80);
    // Index 14 is the first digit of byte 6: eight digits, a hyphen, four digits and a hyphen come
    // before it.
    EXPECT_EQ(r->String()[14], '4');
    auto back = UUIDFromString(r->String());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *r);
    seen.insert(*r);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UUID, HashDistinguishesIdentifiers) {
  std::unordered_set<UUID> set;
  for (int i = 0; i < 16; ++i) {
    UUID u;
    u.bytes[i] = 1;
    set.insert(u);
  }
  set.insert(UUID());
  set.insert(UUID());
  // Sixteen identifiers with one byte set, each at another position, plus zero once. The second
  // zero must be dropped, which needs equal identifiers to hash alike.
  EXPECT_EQ(set.size(), 17u);
  EXPECT_TRUE(set.contains(UUID()));
}

}  // namespace
}  // namespace tovu::record
