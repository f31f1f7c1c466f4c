// Checksum: a running CRC-32C (Castagnoli) value.
//
// A checksum under construction starts at 0; Update() continues it over more
// bytes and returns the continued value, so that 0 updated over a string is
// the standard CRC-32C of the string and updating over a then b equals one
// update over a followed by b. Long inputs go through ISA-L (carry-less
// multiplication folding, the fastest path it finds on the processor);
// short ones through the processor's CRC-32C instruction when it has one
// (checked once at run time), which starts faster, and a 256-entry table
// otherwise. Every path gives the same values; the table is the reference
// the others are tested against.
//
// Thread safety: a plain value; the functions below are pure and may run on
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace tovu::record {

class Checksum {
 public:
  static constexpr std::string_view kTypeName = "api.Checksum";

  constexpr Checksum(uint32_t v = 0) : value_(v) {}  // NOLINT: a checksum is its value

  constexpr uint32_t Value() const { return value_; }

  // This checksum continued over the bytes; an empty input gives it back.
  Checksum Update(base::ByteView data) const;
  Checksum Update(std::string_view data) const;

  // This checksum continued over bytes of which `alone` is the checksum
  // started from 0 and `length` the count: the same as Update over those
  // bytes, without reading them (the register advanced over `length` zero
  // bytes, XOR `alone`), so bytes checksummed once can be joined later.
  Checksum Concat(Checksum alone, uint64_t length) const;

  // The value in decimal.
  std::string String() const;

  friend constexpr bool operator==(Checksum a, Checksum b) { return a.value_ == b.value_; }

 private:
  uint32_t value_;
};

// CRC-32C continuation of crc over n bytes: the fastest path available.
uint32_t Crc32c(uint32_t crc, const uint8_t* data, size_t n);
// Inputs of at least this many bytes go through ISA-L in Crc32c.
inline constexpr size_t kCrc32cIsalMin = 256;
// The same through ISA-L's crc32_iscsi.
uint32_t Crc32cIsal(uint32_t crc, const uint8_t* data, size_t n);
// The same through the lookup table, one byte at a time.
uint32_t Crc32cTable(uint32_t crc, const uint8_t* data, size_t n);
// The same through the SSE4.2 CRC-32C instruction; falls back to the table
// when the processor lacks it.
uint32_t Crc32cHardware(uint32_t crc, const uint8_t* data, size_t n);
// The raw CRC-32C register r advanced over n zero bytes (r times x^(8n)
// modulo the polynomial): carry-less multiplication when the processor has
// it, shift and add otherwise.
uint32_t Crc32cZeros(uint32_t r, uint64_t n);
// The same by shift and add only.
uint32_t Crc32cZerosPortable(uint32_t r, uint64_t n);
// True when this processor has the CRC-32C instruction.
bool HasHardwareCrc32c();

}  // namespace tovu::record
