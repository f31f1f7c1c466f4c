#include "record/checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/format.h"

namespace tovu::record {
namespace {

base::ByteView View(const std::vector<uint8_t>& v) { return base::ByteView(v.data(), v.size()); }

// Bytes (i * 31 + 7) mod 256, the pattern the reference values below were
// computed over (with python3-crcmod's "crc-32c").
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
  return v;
}

struct Reference {
  std::string name;
  std::vector<uint8_t> data;
  uint32_t crc;
};

std::vector<Reference> References() {
  auto text = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  return {
      {"check", text("123456789"), 0xE3069283},
      {"fox", text("The quick brown fox jumps over the lazy dog"), 0x22620404},
      {"zeros32", std::vector<uint8_t>(32, 0), 0x8A9136AA},
      {"ones32", std::vector<uint8_t>(32, 0xFF), 0x62A8AB43},
      {"pattern7", Pattern(7), 0x5110A112},
      {"pattern24577", Pattern(24577), 0x8D7D2D1C},  // one byte past three long blocks
      {"pattern100000", Pattern(100000), 0xF3CB210B},
      {"pattern768000", Pattern(768000), 0x4504ACED},
  };
}

TEST(Checksum, MatchesIndependentReferenceOnEveryPath) {
  for (const auto& r : References()) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Crc32cTable(0, r.data.data(), r.data.size()), r.crc);
    EXPECT_EQ(Crc32cHardware(0, r.data.data(), r.data.size()), r.crc);
    EXPECT_EQ(Crc32cIsal(0, r.data.data(), r.data.size()), r.crc);
    EXPECT_EQ(Checksum().Update(View(r.data)).Value(), r.crc);
  }
  EXPECT_EQ(Checksum().Update(std::string_view("123456789")), Checksum(0xE3069283));
}

TEST(Checksum, EmptyUpdateReturnsItsArgument) {
  Checksum c(0xDEADBEEF);
  EXPECT_EQ(c.Update(std::string_view()), c);
  EXPECT_EQ(c.Update(base::ByteView()), c);
  EXPECT_EQ(Checksum().Update(std::string_view()).Value(), 0u);
}

TEST(Checksum, UpdateContinuesAndLeavesReceiverUnchanged) {
  Checksum start;
  Checksum ab = start.Update(std::string_view("ab"));
  EXPECT_EQ(start.Value(), 0u);
  EXPECT_EQ(ab.Update(std::string_view("c")), start.Update(std::string_view("abc")));

  // Continuation across every split point of a buffer long enough for the
  // block-interleaved path.
  std::vector<uint8_t> data = Pattern(70000);
  Checksum whole = Checksum().Update(View(data));
  for (size_t split : {size_t{0}, size_t{1}, size_t{255}, size_t{8191}, size_t{24576}, size_t{69999}}) {
    base::ByteView v = View(data);
    EXPECT_EQ(Checksum().Update(v.subspan(0, split)).Update(v.subspan(split)), whole) << split;
  }
}

// Runs check(p, len, seed) over the cases that reach every loop and tail of
// the fast paths: every short length at every alignment, the edges of the
// three-way blocks and of the switch to ISA-L, random lengths at odd offsets.
template <class Check>
void ForEachCase(Check check) {
  std::mt19937_64 rng(12345);
  std::vector<uint8_t> buf(100000 + 16);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  for (size_t len = 0; len <= 1100; ++len) {
    check(buf.data() + len % 8, len, static_cast<uint32_t>(len * 2654435761u));
  }
  for (size_t edge : {size_t{768}, kCrc32cIsalMin, size_t{3 * 8192}, size_t{6 * 8192}}) {
    for (size_t len = edge - 9; len <= edge + 9; ++len) check(buf.data() + 3, len, 0xFFFFFFFF);
  }
  std::uniform_int_distribution<size_t> length(0, 100000);
  for (int i = 0; i < 300; ++i) {
    size_t off = 1 + 2 * (rng() % 8);
    check(buf.data() + off, length(rng), static_cast<uint32_t>(rng()));
  }
}

TEST(Checksum, HardwareAndTableAgree) {
  if (!HasHardwareCrc32c()) GTEST_SKIP() << "no CRC-32C instruction on this processor";
  ForEachCase([](const uint8_t* p, size_t len, uint32_t seed) {
    ASSERT_EQ(Crc32cHardware(seed, p, len), Crc32cTable(seed, p, len)) << "length " << len << " seed " << seed;
  });
}

TEST(Checksum, IsalAndTableAgree) {
  ForEachCase([](const uint8_t* p, size_t len, uint32_t seed) {
    ASSERT_EQ(Crc32cIsal(seed, p, len), Crc32cTable(seed, p, len)) << "length " << len << " seed " << seed;
    ASSERT_EQ(Crc32c(seed, p, len), Crc32cTable(seed, p, len)) << "length " << len << " seed " << seed;
  });
}

// Joining checksums of parts made apart gives the checksum of the whole, for
// any split: at zero, at every length class of the short path (n mod 4, the
// bytes before whole words) and past the long blocks.
TEST(Checksum, ConcatEqualsUpdateOverTheWhole) {
  const std::vector<uint8_t> data = Pattern(40000);
  std::mt19937_64 rng(7);
  std::vector<size_t> cuts = {0, 1, 2, 3, 4, 5, 7, 8, 63, 64, 65, 255, 256, 257, 8192, 24577, data.size()};
  for (int i = 0; i < 200; ++i) cuts.push_back(rng() % (data.size() + 1));
  for (size_t cut : cuts) {
    for (uint32_t start : {0u, 0xFFFFFFFFu, static_cast<uint32_t>(rng())}) {
      const Checksum a = Checksum(start).Update(base::ByteView(data.data(), cut));
      const Checksum b = Checksum(0).Update(base::ByteView(data.data() + cut, data.size() - cut));
      ASSERT_EQ(a.Concat(b, data.size() - cut), Checksum(start).Update(View(data))) << "cut " << cut;
    }
  }
}

// Advancing the register over zero bytes: both ways agree with feeding the
// zeros, and with each other for lengths too long to feed.
TEST(Checksum, ZerosAgreeWithFeedingZeros) {
  const std::vector<uint8_t> zeros(3000, 0);
  std::mt19937_64 rng(11);
  for (size_t n = 0; n < zeros.size(); n += n < 70 ? 1 : 37) {
    const uint32_t r = static_cast<uint32_t>(rng());
    const uint32_t fed = ~Crc32cTable(~r, zeros.data(), n);
    ASSERT_EQ(Crc32cZeros(r, n), fed) << "n " << n;
    ASSERT_EQ(Crc32cZerosPortable(r, n), fed) << "n " << n;
  }
  for (int i = 0; i < 2000; ++i) {
    const uint32_t r = static_cast<uint32_t>(rng());
    const uint64_t n = rng() >> (rng() % 64);
    ASSERT_EQ(Crc32cZeros(r, n), Crc32cZerosPortable(r, n)) << "n " << n;
  }
  // Zeros over a then b is zeros over a + b.
  for (int i = 0; i < 200; ++i) {
    const uint32_t r = static_cast<uint32_t>(rng());
    const uint64_t a = rng() >> 2, b = rng() >> 2;
    ASSERT_EQ(Crc32cZeros(Crc32cZeros(r, a), b), Crc32cZeros(r, a + b));
  }
}

TEST(Checksum, TextForms) {
  EXPECT_EQ(Checksum(0xE3069283).String(), "3808858755");
  EXPECT_EQ(base::Sprintf("%v %T", Checksum(7), Checksum(7)), "7 api.Checksum");
}

}  // namespace
}  // namespace tovu::record
