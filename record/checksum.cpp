#include "record/checksum.h"

#include <array>
#include <climits>
#include <cstring>

#include <isa-l/crc.h>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include "base/format.h"

namespace tovu::record {
namespace {

// Reflected CRC-32C polynomial.
constexpr uint32_t kPoly = 0x82F63B78;

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int k = 0; k < 8; ++k) r = (r >> 1) ^ ((r & 1) ? kPoly : 0);
    t[i] = r;
  }
  return t;
}

// Entry i: the register after feeding the byte i into a register of 0.
constexpr std::array<uint32_t, 256> crcTable = MakeCrcTable();

#if defined(__x86_64__)

// The hardware path runs three independent CRC streams over three adjacent
// blocks at once (the instruction has a latency of three cycles and issues
// one per cycle), then joins them: the register of a block followed by
// another equals the first register advanced over as many zero bytes as the
// second block holds, XOR the second block's register started from 0.
// Advancing over a fixed number of zero bytes is linear over GF(2), so it is
// four table lookups, one per byte of the register.
constexpr size_t kLongBlock = 8192;
constexpr size_t kShortBlock = 256;

// A 32x32 matrix over GF(2): column k is the image of bit k.
using Gf2Matrix = std::array<uint32_t, 32>;

constexpr uint32_t Apply(const Gf2Matrix& m, uint32_t v) {
  uint32_t r = 0;
  for (int k = 0; v != 0; ++k, v >>= 1) {
    if (v & 1) r ^= m[k];
  }
  return r;
}

constexpr Gf2Matrix Multiply(const Gf2Matrix& a, const Gf2Matrix& b) {  // a after b
  Gf2Matrix r{};
  for (int k = 0; k < 32; ++k) r[k] = Apply(a, b[k]);
  return r;
}

// The operator that advances a register over n zero bytes.
constexpr Gf2Matrix ZerosOperator(size_t n) {
  Gf2Matrix bit{};  // one zero bit
  bit[0] = kPoly;
  for (int k = 1; k < 32; ++k) bit[k] = 1u << (k - 1);
  Gf2Matrix byte = bit;  // eight zero bits
  for (int i = 0; i < 3; ++i) byte = Multiply(byte, byte);
  Gf2Matrix result{};
  for (int k = 0; k < 32; ++k) result[k] = 1u << k;
  for (Gf2Matrix sq = byte; n != 0; n >>= 1, sq = Multiply(sq, sq)) {
    if (n & 1) result = Multiply(sq, result);
  }
  return result;
}

using ShiftTable = std::array<std::array<uint32_t, 256>, 4>;

constexpr ShiftTable MakeShiftTable(size_t n) {
  Gf2Matrix op = ZerosOperator(n);
  ShiftTable t{};
  for (int i = 0; i < 4; ++i) {
    for (uint32_t b = 0; b < 256; ++b) t[i][b] = Apply(op, b << (8 * i));
  }
  return t;
}

constexpr ShiftTable kShiftLong = MakeShiftTable(kLongBlock);
constexpr ShiftTable kShiftShort = MakeShiftTable(kShortBlock);

inline uint32_t Shift(const ShiftTable& t, uint32_t r) {
  return t[0][r & 0xFF] ^ t[1][(r >> 8) & 0xFF] ^ t[2][(r >> 16) & 0xFF] ^ t[3][r >> 24];
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Three streams over blocks of `block` bytes while 3 * block bytes remain.
__attribute__((target("sse4.2,pclmul"))) inline uint64_t ThreeWay(uint64_t r, const uint8_t*& p, size_t& n,
                                                                    size_t block, const ShiftTable& shift) {
  while (n >= 3 * block) {
    uint64_t r0 = r, r1 = 0, r2 = 0;
    const uint8_t* end = p + block;
    do {
      r0 = _mm_crc32_u64(r0, Load64(p));
      r1 = _mm_crc32_u64(r1, Load64(p + block));
      r2 = _mm_crc32_u64(r2, Load64(p + 2 * block));
      p += 8;
    } while (p < end);
    r0 = Shift(shift, static_cast<uint32_t>(r0)) ^ r1;
    r = Shift(shift, static_cast<uint32_t>(r0)) ^ r2;
    p += 2 * block;
    n -= 3 * block;
  }
  return r;
}

__attribute__((target("sse4.2,pclmul"))) uint32_t Crc32cSse42(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t r = static_cast<uint32_t>(~crc);
  while (n != 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    r = _mm_crc32_u8(static_cast<uint32_t>(r), *p++);
    --n;
  }
  r = ThreeWay(r, p, n, kLongBlock, kShiftLong);
  r = ThreeWay(r, p, n, kShortBlock, kShiftShort);
  while (n >= 8) {
    r = _mm_crc32_u64(r, Load64(p));
    p += 8;
    n -= 8;
  }
  while (n != 0) {
    r = _mm_crc32_u8(static_cast<uint32_t>(r), *p++);
    --n;
  }
  return ~static_cast<uint32_t>(r);
}

#endif  // __x86_64__

}  // namespace

uint32_t Crc32cTable(uint32_t crc, const uint8_t* data, size_t n) {
  uint32_t r = ~crc;
  for (size_t i = 0; i < n; ++i) r = crcTable[(r ^ data[i]) & 0xFF] ^ (r >> 8);
  return ~r;
}

bool HasHardwareCrc32c() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
#else
  return false;
#endif
}

uint32_t Crc32cHardware(uint32_t crc, const uint8_t* data, size_t n) {
#if defined(__x86_64__)
  if (HasHardwareCrc32c()) return Crc32cSse42(crc, data, n);
#endif
  return Crc32cTable(crc, data, n);
}

uint32_t Crc32cIsal(uint32_t crc, const uint8_t* data, size_t n) {
  // ISA-L keeps the register as it is: no inversion on entry or exit, and
  // lengths are ints.
  uint32_t r = ~crc;
  constexpr size_t kChunk = size_t{1} << 30;
  while (n != 0) {
    const size_t k = n < kChunk ? n : kChunk;
    r = crc32_iscsi(const_cast<unsigned char*>(data), static_cast<int>(k), r);
    data += k;
    n -= k;
  }
  return ~r;
}

uint32_t Crc32c(uint32_t crc, const uint8_t* data, size_t n) {
  if (n >= kCrc32cIsalMin) return Crc32cIsal(crc, data, n);
  return Crc32cHardware(crc, data, n);
}

Checksum Checksum::Update(base::ByteView data) const {
  if (data.empty()) return *this;
  return Checksum(Crc32c(value_, data.data(), data.size()));
}

Checksum Checksum::Update(std::string_view data) const {
  if (data.empty()) return *this;
  return Checksum(Crc32c(value_, reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::string Checksum::String() const { return base::Sprintf("%d", value_); }

}  // namespace tovu::record
