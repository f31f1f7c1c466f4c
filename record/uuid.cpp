/*
 * Text, JSON and byte input go through one lenient scanner, Parse, which collects hexadecimal
 * pairs until it has 16 bytes; String writes the canonical lower-case form back. Marshal,
 * MarshalTo and Unmarshal handle the separate binary form, the 16 raw bytes. Parsing writes
 * straight into the target, so callers that need the old value after a failure must parse into a
 * temporary, as UUIDFromString does.
 */
#include "record/uuid.h"

#include <cstring>

#include "base/format.h"
#include "base/secure_random.h"

namespace tovu::record {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// p is the offset where the scan stopped and w the count of bytes already stored.
base::Error ParseError(UUIDParseError::Kind kind, size_t p, int w, size_t n) {
  return base::MakeValueError(
      UUIDParseError{kind, static_cast<int>(p), w, static_cast<int>(n)});
}

// Reads hexadecimal byte pairs from text into u, in order. Bytes between
// pairs are skipped; a pair is never split. Each byte is stored as soon as it
// is decoded, so a failure leaves the decoded prefix in u.
base::Error Parse(const uint8_t* s, size_t n, UUID* u) {
  size_t p = 0;
  int w = 0;
  while (p < n) {
    int hi = HexValue(s[p]);
    // Anything that is not a hexadecimal digit counts as a separator here, so braces, blanks or
    // missing hyphens are accepted. Letters a to f in a prefix are still digits: "urn:uuid:" fails
    // as uneven at its "d:".
    if (hi < 0) {
      ++p;
      continue;
    }
    // Tested only when another digit turns up, so separators after the sixteenth byte are fine,
    // but even a single extra digit is too many.
    if (w == UUID::kSize) return ParseError(UUIDParseError::Kind::TooManyBytes, p, w, n);
    // Must come before the read of s[p + 1], which would pass the end. For "abc" the error reports
    // 2 scanned, 1 written and length 3.
    if (p + 1 == n) return ParseError(UUIDParseError::Kind::TooFewBytes, p, w, n);
    int lo = HexValue(s[p + 1]);
    if (lo < 0) return ParseError(UUIDParseError::Kind::Uneven, p, w, n);
    u->bytes[w] = static_cast<uint8_t>(hi * 16 + lo);
    ++w;
    p += 2;
  }
  // Empty text, or text without digits, skips the pair handling and ends here with 0 bytes
  // written.
  if (w != UUID::kSize) return ParseError(UUIDParseError::Kind::TooFewBytes, p, w, n);
  return nullptr;
}

base::Error Parse(std::string_view text, UUID* u) {
  return Parse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), u);
}

}  // namespace

std::string UUIDParseError::ErrorText() const {
  switch (kind) {
    case Kind::TooManyBytes:
      return base::Sprintf(
          "invalid UUID: too many bytes (scanned characters: %d, written bytes: %d, string length: %d)", scanned,
          written, length);
    case Kind::Uneven:
      return base::Sprintf(
          "invalid UUID: uneven hexadecimal bytes (scanned characters: %d, written bytes: %d, string length: %d)",
          scanned, written, length);
    // Leaves the switch for the final return, so the function returns a text whatever value kind
    // holds.
    case Kind::TooFewBytes:
      break;
  }
  return base::Sprintf(
      "invalid UUID: too few bytes (scanned characters: %d, written bytes: %d, string length: %d)", scanned,
      written, length);
}

std::string UUID::String() const {
  // The string starts as 36 hyphens, so the loop only steps over the four that stay.
  std::string out(36, '-');
  size_t pos = 0;
  for (int i = 0; i < kSize; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++pos;  // keep the hyphen
    out[pos++] = kHexDigits[bytes[i] >> 4];
    out[pos++] = kHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string UUID::MarshalText() const { return String(); }

std::string UUID::MarshalJSON() const {
  std::string out;
  out.reserve(38);
  out += '"';
  out += String();
  out += '"';
  return out;
}

base::Error UUID::UnmarshalJSON(std::string_view json) {
  if (json.size() < 2) {
    return base::Errorf("invalid UUID: JSON value of %d bytes is too short", static_cast<int>(json.size()));
  }
  // The outer two bytes are dropped without being looked at. A JSON null is thus parsed as "ul",
  // which has no digits and fails with too few bytes.
  return Parse(json.substr(1, json.size() - 2), this);
}

base::Error UUID::SetString(std::string_view text) { return Parse(text, this); }

// Takes the hexadecimal text as bytes; the 16 raw bytes belong to Unmarshal.
base::Error UUID::ReadBytes(base::ByteView text) { return Parse(text.data(), text.size(), this); }

base::Error UUID::UnmarshalText(std::string_view text) { return Parse(text, this); }

std::vector<uint8_t> UUID::Marshal() const { return std::vector<uint8_t>(bytes.begin(), bytes.end()); }

base::Result<int> UUID::MarshalTo(uint8_t* buf, size_t len) const {
  // Checked before the copy, so a short buffer is left untouched. On success the result is the
  // number of bytes written.
  if (len < static_cast<size_t>(kSize)) {
    return base::Fail(base::Errorf("UUID: buffer of %d bytes is shorter than the encoding (16 bytes)", len));
  }
  std::memcpy(buf, bytes.data(), kSize);
  return kSize;
}

base::Error UUID::Unmarshal(base::ByteView data) {
  // Empty input succeeds and keeps the current value; it does not clear it.
  if (data.empty()) return nullptr;
  if (data.size() != static_cast<size_t>(kSize)) return base::Error::New("Invalid UUID");
  std::memcpy(bytes.data(), data.data(), kSize);
  return nullptr;
}

bool UUID::IsZero() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

int UUID::Compare(const UUID& o) const {
  int c = std::memcmp(bytes.data(), o.bytes.data(), kSize);  // memcmp compares unsigned bytes
  // memcmp promises only a sign, so the result is reduced to -1, 0 or 1. The order matches that of
  // the String forms.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

base::Result<UUID> UUIDV4() {
  UUID u;
  // A failure of the random source is returned, so no identifier is made from unfilled bytes.
  if (base::Error err = base::SecureRandom(u.bytes.data(), UUID::kSize)) return base::Fail(err);
  // The high four bits of byte 6 carry version 4, so 0xB7 becomes 0x47. The top two bits of byte 8
  // carry the variant, binary 10, so 0xD5 becomes 0x95. The other 122 bits stay random.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

base::Result<UUID> UUIDFromString(std::string_view text) {
  UUID u;
  if (base::Error err = Parse(text, &u)) return base::Fail(err);
  return u;
}

std::pair<UUID, base::Error> UUIDFromStringPartial(std::string_view text) {
  UUID u;
  base::Error err = Parse(text, &u);
  // Returns what was decoded along with the error: "abcd" gives first bytes 0xab and 0xcd and a
  // too few bytes error.
  return {u, err};
}

}  // namespace tovu::record
