#include "record/checksum.h"

#include <array>
#include <climits>
#include <cstring>

#include <isa-l/crc.h>

#if defined(__x86_64__)
#include <nmmintrin.h>
#include <wmmintrin.h>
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

// a(x) b(x) modulo the polynomial, both reflected (bit 31 is x^0).
constexpr uint32_t MulModP(uint32_t a, uint32_t b) {
  uint32_t p = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if (a & m) p ^= b;
    b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
  }
  return p;
}

// Entry k: x^(8 * 2^k) modulo the polynomial, reflected.
constexpr std::array<uint32_t, 64> MakeBytePowers() {
  std::array<uint32_t, 64> t{};
  t[0] = 1u << 23;  // x^8
  for (int k = 1; k < 64; ++k) t[k] = MulModP(t[k - 1], t[k - 1]);
  return t;
}

constexpr std::array<uint32_t, 64> kBytePowers = MakeBytePowers();

#if defined(__x86_64__)

// a(x) b(x) x^32 modulo the polynomial, reflected: the carry-less product
// (63 bits, x^62 at bit 0), moved up one bit so that x^63 sits at bit 0,
// is what the CRC-32C instruction reduces, times x^32.
__attribute__((target("sse4.2,pclmul"))) inline uint32_t MulX32(uint32_t a, uint32_t b) {
  const __m128i prod = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(a)),
                                            _mm_cvtsi32_si128(static_cast<int>(b)), 0);
  const uint64_t p = static_cast<uint64_t>(_mm_cvtsi128_si64(prod));
  return static_cast<uint32_t>(_mm_crc32_u64(0, p << 1));
}

// Entry k: x^(32 (2^k - 1)), so that MulX32 of the entries for u and v gives
// the entry for u + v: x^(32 (u - 1)) x^(32 (v - 1)) x^32 = x^(32 (u + v - 1)).
constexpr std::array<uint32_t, 62> MakeWordPowers() {
  std::array<uint32_t, 62> t{};
  t[0] = 1u << 31;  // x^0
  constexpr uint32_t kX32 = MulModP(MulModP(1u << 23, 1u << 23), MulModP(1u << 23, 1u << 23));
  for (int k = 1; k < 62; ++k) t[k] = MulModP(MulModP(t[k - 1], t[k - 1]), kX32);
  return t;
}

constexpr std::array<uint32_t, 62> kWordPowers = MakeWordPowers();

bool HasCarrylessMultiply() {
  static const bool has = __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul");
  return has;
}

__attribute__((target("sse4.2,pclmul"))) uint32_t ZerosClmul(uint32_t r, uint64_t n) {
  for (uint64_t i = n & 3; i != 0; --i) r = _mm_crc32_u8(r, 0);
  uint64_t words = n >> 2;
  if (words == 0) return r;
  // x^(32 (words - 1)), then r times it times x^32.
  int k = __builtin_ctzll(words);
  uint32_t power = kWordPowers[k];
  for (words >>= k + 1, ++k; words != 0; words >>= 1, ++k) {
    if (words & 1) power = MulX32(power, kWordPowers[k]);
  }
  return MulX32(r, power);
}

#endif  // __x86_64__

}  // namespace

uint32_t Crc32cZerosPortable(uint32_t r, uint64_t n) {
  for (int k = 0; n != 0; n >>= 1, ++k) {
    if (n & 1) r = MulModP(kBytePowers[k], r);
  }
  return r;
}

uint32_t Crc32cZeros(uint32_t r, uint64_t n) {
#if defined(__x86_64__)
  if (HasCarrylessMultiply()) return ZerosClmul(r, n);
#endif
  return Crc32cZerosPortable(r, n);
}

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

Checksum Checksum::Concat(Checksum alone, uint64_t length) const {
  // With the register inverted on entry and exit, the inversions of the two
  // parts cancel: crc(a then b) = zeros(crc(a), |b|) ^ crc(b).
  return Checksum(Crc32cZeros(value_, length) ^ alone.value_);
}

std::string Checksum::String() const { return base::Sprintf("%d", value_); }

}  // namespace tovu::record
