// Time: a point in time with nanosecond resolution.
//
// A Time is an instant (whole seconds since 1970-01-01T00:00:00Z, rounded
// towards the past, plus 0..999999999 nanoseconds) together with the offset
// from UTC, in seconds east, and an optional zone abbreviation under which it
// is shown. Comparisons and arithmetic use the instant alone; the offset only
// changes the civil fields (Year() ... Second()) and the text forms.
//
// A default-constructed Time is the zero time 0001-01-01T00:00:00Z, distinct
// from 1970-01-01. Civil dates are computed on 64-bit day counts, so every
// instant from year 1 to year 9999 (and far beyond) is exact to the
// nanosecond, independently of the platform's time_t and gmtime.
//
// Thread safety: a plain value. Now() reads the system clock and zone.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovu::base {

class Time {
 public:
  static constexpr std::string_view kTypeName = "time.Time";
  // Unix seconds of the zero time 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  // The zero time.
  Time() = default;

  // sec seconds and nsec nanoseconds after 1970-01-01T00:00:00Z, in UTC;
  // nsec may lie outside 0..999999999 and is carried into the seconds.
  static Time Unix(int64_t sec, int64_t nsec);
  // The current time, in the system's local zone.
  static Time Now();
  // The instant whose civil time at offset_sec east of UTC is the given date
  // and time. Values out of their usual ranges are carried (month 13 is
  // January of the next year, second 60 the next minute).
  static Time Date(int year, int month, int day, int hour, int minute, int second, int nanosecond,
                   int offset_sec = 0);

  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Offset from UTC in seconds east.
  int Offset() const { return offset_; }
  // The zone abbreviation; empty when none was given.
  std::string_view Zone() const;
  // True for the zero time 0001-01-01T00:00:00Z (whatever the offset).
  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }

  // The same instant shown in UTC.
  Time UTC() const { return In(0); }
  // The same instant shown at offset_sec east of UTC, under the abbreviation
  // (at most 7 bytes are kept).
  Time In(int offset_sec, std::string_view abbreviation = {}) const;

  // Civil fields at the held offset.
  int Year() const;
  int Month() const;  // 1..12
  int Day() const;    // 1..31
  int Hour() const;
  int Minute() const;
  int Second() const;

  // d later (earlier when negative); saturates at the ends of the range.
  Time Add(std::chrono::nanoseconds d) const;
  // This instant minus o, saturated to the range of nanoseconds.
  std::chrono::nanoseconds Sub(const Time& o) const;

  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // RFC 3339 with the fraction's trailing zeros dropped (none when zero) and
  // "Z" for offset 0, else +hh:mm: "2006-01-02T15:04:05.999999999-07:00".
  std::string RFC3339Nano() const;
  // Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)", the fraction of
  // 1 to 9 digits; T and Z may be lower case. Keeps the text's offset.
  static Result<Time> ParseRFC3339(std::string_view text);

  // "2006-01-02 15:04:05.999999999 -0700 MST": the fraction only when not
  // zero, trailing zeros dropped; then the offset and the abbreviation (for
  // none: "UTC" at offset 0, else the offset once more).
  std::string String() const;
  // "2006/01/02 15:04:05.000000" (microseconds) at the held offset, for log
  // lines; AppendLogStamp appends it.
  std::string LogStamp() const;
  void AppendLogStamp(std::string& out) const;

 private:
  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
  };
  Civil ToCivil() const;

  int64_t sec_ = kZeroUnixSeconds;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  std::array<char, 8> zone_{};  // NUL-terminated abbreviation
};

}  // namespace tovu::base
