// UUID: the 16-byte identifier of accounts, actors, envelopes, events,
// processes and pipelines.
//
// Byte 0 comes first in every form. The text form is 36 lower-case
// characters in the 8-4-4-4-12 grouping; the JSON form is that text between
// double quotes; the binary form is the 16 bytes. Text is read leniently:
// pairs of hexadecimal digits in order, either letter case, any other bytes
// allowed between pairs but never inside one. A parse failure is a
// UUIDParseError (reach it with base::ErrorValue<UUIDParseError>) and leaves
// the bytes decoded before the fault in the target.
//
// The all-zero identifier stands for "not set".
//
// Thread safety: a plain value without locks.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace tovu::record {

// Why a text did not parse as a UUID, with the scan state at the fault.
struct UUIDParseError {
  enum class Kind { TooManyBytes, Uneven, TooFewBytes };
  Kind kind;
  int scanned;  // p: bytes of the text examined
  int written;  // w: identifier bytes stored
  int length;   // n: length of the text in bytes
  std::string ErrorText() const;
};

class UUID {
 public:
  static constexpr std::string_view kTypeName = "api.UUID";
  static constexpr int kSize = 16;

  std::array<uint8_t, 16> bytes{};

  // The 36-character text form.
  std::string String() const;
  // The text form as bytes.
  std::string MarshalText() const;
  // The 38-byte JSON form (the text form in double quotes); the zero
  // identifier is written like any other.
  std::string MarshalJSON() const;
  // Drops the first and last byte of the JSON value unexamined and parses the
  // rest; a value of fewer than two bytes is an error.
  base::Error UnmarshalJSON(std::string_view json);

  // Parse a text form into this identifier (see the file comment).
  base::Error SetString(std::string_view text);
  base::Error ReadBytes(base::ByteView text);
  base::Error UnmarshalText(std::string_view text);

  // The binary form: a new 16-byte copy.
  std::vector<uint8_t> Marshal() const;
  // Writes the 16 bytes at the start of buf, which holds len bytes, and
  // returns 16; a buffer shorter than 16 bytes is refused with an error and
  // nothing is written.
  base::Result<int> MarshalTo(uint8_t* buf, size_t len) const;
  // Empty input: no change. 16 bytes: copied in. Any other length: a new
  // "Invalid UUID" error and no change.
  base::Error Unmarshal(base::ByteView data);

  int Size() const { return kSize; }
  // The encoded size of an identifier that may be absent (nullptr: 0).
  static int Size(const UUID* u) { return u == nullptr ? 0 : kSize; }

  bool IsZero() const;
  void SetZero() { bytes.fill(0); }
  bool Equal(const UUID& o) const { return *this == o; }
  // -1, 0 or +1: the bytes compared as unsigned values from byte 0 on.
  int Compare(const UUID& o) const;

  // Two 8-byte words each, not a call of memcmp: identifiers are compared
  // in every look-up of the tables keyed by them.
  friend bool operator==(const UUID& a, const UUID& b) {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.bytes.data(), 8);
    std::memcpy(&a1, a.bytes.data() + 8, 8);
    std::memcpy(&b0, b.bytes.data(), 8);
    std::memcpy(&b1, b.bytes.data() + 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  friend std::strong_ordering operator<=>(const UUID& a, const UUID& b) { return a.bytes <=> b.bytes; }
};

// A random version-4 identifier from the platform's secure random source.
base::Result<UUID> UUIDV4();

// Parses a text form into a new identifier.
base::Result<UUID> UUIDFromString(std::string_view text);

// As UUIDFromString, but keeps what was decoded: on failure the identifier
// holds the bytes decoded before the fault and zeros after them.
std::pair<UUID, base::Error> UUIDFromStringPartial(std::string_view text);

}  // namespace tovu::record

// Defined here so that look-ups in tables keyed by identifiers inline it.
template <>
struct std::hash<tovu::record::UUID> {
  size_t operator()(const tovu::record::UUID& u) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, u.bytes.data(), 8);
    std::memcpy(&b, u.bytes.data() + 8, 8);
    // Mix both halves (splitmix64 finaliser) so that identifiers differing in
    // any byte spread over the buckets.
    uint64_t x = a ^ (b * 0x9E3779B97F4A7C15ULL);
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return static_cast<size_t>(x);
  }
};
