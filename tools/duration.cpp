/*
 * Turns a duration text into signed nanoseconds by adding up number-and-unit pairs from left to
 * right. ParseDuration takes off the sign, then consumes the text pair by pair, with UnitNanos
 * giving the size of each unit. The sum is held as an unsigned magnitude of at most 2^63 and gets
 * its sign only at the end, so that the lowest signed 64-bit value can be reached.
 */
#include "tools/duration.h"

#include <cstdint>

#include "base/format.h"
#include "tools/ascii.h"

namespace tovu::tools {

namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

// The nanoseconds of a unit, or 0 for an unknown one.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s") return 1'000;  // "µs", U+00B5 MICRO SIGN
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return base::Fail(base::Errorf("invalid duration %q", orig)); };
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();

  uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || IsDigit(text[0]))) return invalid();
    // Whole part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      // Up to this limit, ten times the value plus nine still fits in 64 bits, so the exact check
      // after the step never sees a wrapped number.
      if (whole > kMaxMagnitude / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
      if (whole > kMaxMagnitude) return invalid();
    }
    bool had_whole = i > 0;
    // Fraction: digits past what a 64-bit value holds are read and dropped.
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      bool overflow = false;
      for (; i < text.size() && IsDigit(text[i]); ++i) {
        had_frac = true;
        // Once digits are dropped, scale stops growing together with frac, so the two stay in step
        // and only precision is lost.
        if (overflow) continue;
        if (frac > (UINT64_MAX - 9) / 10) {
          overflow = true;
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(text[i] - '0');
        scale *= 10;
      }
    }
    if (!had_whole && !had_frac) return invalid();
    text.remove_prefix(i);
    // Unit: everything up to the next digit or point.
    size_t u = 0;
    while (u < text.size() && text[u] != '.' && !IsDigit(text[u])) ++u;
    if (u == 0) return base::Fail(base::Errorf("missing unit in duration %q", orig));
    std::string_view unit_text = text.substr(0, u);
    text.remove_prefix(u);
    uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) return base::Fail(base::Errorf("unknown unit %q in duration %q", unit_text, orig));
    // For hours the limit is 2562047, so "2562048h" is refused before the product is made.
    if (whole > kMaxMagnitude / unit) return invalid();
    uint64_t v = whole * unit;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10: 5 * (3.6e12 / 10) adds 1.8e12 to the 3.6e12 of the
      // whole part. The cast drops anything below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    if (v > kMaxMagnitude - total) return invalid();
    total += v;
  }
  // A total of 2^63 is allowed here and converts to INT64_MIN; without the minus sign the limit is
  // one less.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace tovu::tools
