/*
 * Turns instants into calendar fields and back with integer arithmetic on day counts, and writes
 * and reads their text forms. Fields become a day number in Date, then seconds, and pass through
 * Unix, which brings the nanoseconds into 0..999999999; the parser checks its fields and ends in
 * Date. The way back is ToCivil, which adds the offset and splits the local seconds into a day and
 * a time of day; the field accessors and text forms build on it. Floor division keeps this right
 * before 1970, where truncation would round the wrong way.
 */
#include "base/time.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/format.h"

namespace tovu::base {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

// Rounds towards minus infinity where C++ truncates towards zero: second -1 lies in day -1, not
// day 0, and FloorMod then gives 86399, the last second of that day.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    // Two operands overflow only when they have the same sign, so the sign of b alone tells which
    // end was passed.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March, so that a leap day is the last day of its year and shifts no later
  // month. January and February therefore belong to the year before: 1970-01-01 is computed in
  // year 1969, with era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 gives
  // 0.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;                                  // 0..399
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // 0..365
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;          // 0..146096
  return era * 146097 + doe - 719468;
}

struct Ymd {
  int64_t year;
  int month;
  int day;
};

// The proleptic Gregorian date of a count of days since 1970-01-01.
Ymd CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;                                  // 0..146096
  // Takes out the leap days passed so far before dividing by 365. Day 0 has doe 135080: (135080 -
  // 92 + 3 - 0) / 365 is 369, which leaves doy 306 and mp 10, hence January 1; the year gains 1
  // back because it was counted from March.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..399
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);           // 0..365
  const int64_t mp = (5 * doy + 2) / 153;                                // 0..11
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Ymd{yoe + era * 400 + (month <= 2), month, day};
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m in 1..12, since it indexes the table unchecked.
int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && IsLeap(y)) ? 29 : kDays[m - 1];
}

void AppendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude has no
  // signed counterpart. The width counts digits without the sign, so -5 at width 4 becomes
  // "-0005".
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) out += '-';
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// ".5", ".000000001": the fraction with trailing zeros dropped; nothing for 0.
void AppendTrimmedFraction(std::string& out, int32_t nsec) {
  if (nsec == 0) return;
  char digits[9];
  // Filled from the right so that leading zeros survive: 50000000 becomes "050000000" and is then
  // cut to ".05". The cut needs no lower bound, because nsec is not 0 here.
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nsec % 10);
    nsec /= 10;
  }
  int n = 9;
  while (digits[n - 1] == '0') --n;
  out += '.';
  out.append(digits, n);
}

// "+hh:mm" or "+hhmm": the offset's whole minutes (seconds are not shown).
void AppendOffset(std::string& out, int offset, bool colon) {
  int minutes = offset / 60;
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  AppendDigits(out, minutes / 60, 2);
  if (colon) out += ':';
  AppendDigits(out, minutes % 60, 2);
}

void AppendDate(std::string& out, int64_t year, int month, int day, char sep) {
  AppendDigits(out, year, 4);
  out += sep;
  AppendDigits(out, month, 2);
  out += sep;
  AppendDigits(out, day, 2);
}

void AppendClock(std::string& out, int hour, int minute, int second) {
  AppendDigits(out, hour, 2);
  out += ':';
  AppendDigits(out, minute, 2);
  out += ':';
  AppendDigits(out, second, 2);
}

// Reads exactly n decimal digits at s[pos]; -1 when any is not a digit.
int ReadDigits(std::string_view s, size_t pos, size_t n) {
  // A field that runs past the end also gives -1, which lets the parser read before it has checked
  // the length. Callers pass at most 9 digits, which fit an int.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

Error ParseError(std::string_view text, std::string_view why) {
  return Errorf("parsing time %q as RFC 3339: %s", text, why);
}

}  // namespace

Time Time::Unix(int64_t sec, int64_t nsec) {
  Time t;
  t.sec_ = SaturatingAdd(sec, FloorDiv(nsec, kNanosPerSecond));
  t.nsec_ = static_cast<int32_t>(FloorMod(nsec, kNanosPerSecond));
  return t;
}

Time Time::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t = Unix(ts.tv_sec, ts.tv_nsec);
  struct tm local;
  time_t secs = ts.tv_sec;
  if (localtime_r(&secs, &local) != nullptr) {
    // If the zone lookup fails, the time stays in UTC.
    t = t.In(static_cast<int>(local.tm_gmtoff), local.tm_zone != nullptr ? local.tm_zone : "");
  }
  return t;
}

Time Time::Date(int year, int month, int day, int hour, int minute, int second, int nanosecond, int offset_sec) {
  // Months are carried from a zero base: month 13 gives m 12, so one year more and January; month
  // 0 gives m -1, so December of the year before. Days are added to the first of the month, so day
  // 0 is the last day of the previous month.
  int64_t m = static_cast<int64_t>(month) - 1;
  int64_t y = year + FloorDiv(m, 12);
  m = FloorMod(m, 12) + 1;
  int64_t days = DaysFromCivil(y, m, 1) + (static_cast<int64_t>(day) - 1);
  int64_t secs = days * kSecondsPerDay + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 +
                 second - offset_sec;
  Time t = Unix(secs, nanosecond);
  return t.In(offset_sec);
}

std::string_view Time::Zone() const { return std::string_view(zone_.data()); }

Time Time::In(int offset_sec, std::string_view abbreviation) const {
  Time t = *this;
  t.offset_ = offset_sec;
  t.zone_.fill(0);
  size_t n = std::min(abbreviation.size(), t.zone_.size() - 1);
  // A default string_view may hold a null pointer, which memcpy must not get even for zero bytes.
  // The copy stops one byte short of the array, so the zero fill leaves the terminator that Zone()
  // relies on.
  if (n != 0) std::memcpy(t.zone_.data(), abbreviation.data(), n);
  return t;
}

Time::Civil Time::ToCivil() const {
  int64_t local = SaturatingAdd(sec_, offset_);
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t rest = local - days * kSecondsPerDay;  // 0..86399
  Ymd ymd = CivilFromDays(days);
  return Civil{ymd.year, ymd.month, ymd.day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
               static_cast<int>(rest % 60)};
}

int Time::Year() const { return static_cast<int>(ToCivil().year); }
int Time::Month() const { return ToCivil().month; }
int Time::Day() const { return ToCivil().day; }
int Time::Hour() const { return ToCivil().hour; }
int Time::Minute() const { return ToCivil().minute; }
int Time::Second() const { return ToCivil().second; }

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t n = d.count();
  // The truncated remainder may be negative and is normalised below. Adding -1.5 s to a time with
  // nsec_ 200000000 gives nsec -300000000 and one second less; the floor then takes another second
  // and leaves 700000000.
  int64_t nsec = nsec_ + n % kNanosPerSecond;  // within (-1e9, 2e9)
  int64_t sec = SaturatingAdd(sec_, n / kNanosPerSecond);
  Time t = *this;
  t.sec_ = SaturatingAdd(sec, FloorDiv(nsec, kNanosPerSecond));
  t.nsec_ = static_cast<int32_t>(FloorMod(nsec, kNanosPerSecond));
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  // Computed in 128 bits, since int64_t nanoseconds span only about 292 years either way; clamping
  // comes after the exact difference is known.
  __int128 d = (static_cast<__int128>(sec_) - o.sec_) * kNanosPerSecond + (nsec_ - o.nsec_);
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  if (d > kMax) return std::chrono::nanoseconds(kMax);
  if (d < kMin) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::string Time::RFC3339Nano() const {
  Civil c = ToCivil();
  std::string out;
  out.reserve(35);
  AppendDate(out, c.year, c.month, c.day, '-');
  out += 'T';
  AppendClock(out, c.hour, c.minute, c.second);
  AppendTrimmedFraction(out, nsec_);
  if (offset_ == 0) {
    out += 'Z';
  } else {
    AppendOffset(out, offset_, true);
  }
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  // 2006-01-02T15:04:05
  const std::string_view s = text;
  // 19 characters of date and time plus at least one for the zone: this length check comes first
  // and keeps the fixed indexes here, and s[19] below, in range.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    return Fail(ParseError(text, "bad format"));
  }
  int year = ReadDigits(s, 0, 4), month = ReadDigits(s, 5, 2), day = ReadDigits(s, 8, 2);
  int hour = ReadDigits(s, 11, 2), minute = ReadDigits(s, 14, 2), second = ReadDigits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
    return Fail(ParseError(text, "bad format"));
  }
  // Date would carry such values silently, turning month 13 into the next January, so ranges are
  // checked here. The month goes first because DaysInMonth indexes by it.
  if (month < 1 || month > 12) return Fail(ParseError(text, "month out of range"));
  if (day < 1 || day > DaysInMonth(year, month)) return Fail(ParseError(text, "day out of range"));
  if (hour > 23) return Fail(ParseError(text, "hour out of range"));
  if (minute > 59) return Fail(ParseError(text, "minute out of range"));
  if (second > 59) return Fail(ParseError(text, "second out of range"));

  size_t pos = 19;
  int nanos = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t digits = pos - start;
    if (digits == 0) return Fail(ParseError(text, "missing fraction digits"));
    if (digits > 9) return Fail(ParseError(text, "fraction of more than 9 digits"));
    nanos = ReadDigits(s, start, digits);
    // Scales the digits to nanoseconds: ".25" reads as 25 and is multiplied by 10 seven times,
    // giving 250000000.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }

  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = ReadDigits(s, pos + 1, 2), om = ReadDigits(s, pos + 4, 2);
    // The digit checks must come before s[pos + 3]: once the minutes were read, the text is known
    // to reach past the colon's place.
    if (oh < 0 || om < 0 || s[pos + 3] != ':') return Fail(ParseError(text, "bad zone offset"));
    if (oh > 23 || om > 59) return Fail(ParseError(text, "zone offset out of range"));
    offset = (oh * 60 + om) * 60;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return Fail(ParseError(text, "missing zone offset"));
  }
  if (pos != s.size()) return Fail(ParseError(text, "extra text after the time"));
  return Date(year, month, day, hour, minute, second, nanos, offset);
}

std::string Time::String() const {
  Civil c = ToCivil();
  std::string out;
  out.reserve(40);
  AppendDate(out, c.year, c.month, c.day, '-');
  out += ' ';
  AppendClock(out, c.hour, c.minute, c.second);
  AppendTrimmedFraction(out, nsec_);
  out += ' ';
  AppendOffset(out, offset_, false);
  out += ' ';
  if (zone_[0] != '\0') {
    out += Zone();
  } else if (offset_ == 0) {
    out += "UTC";
  } else {
    AppendOffset(out, offset_, false);
  }
  return out;
}

std::string Time::LogStamp() const {
  std::string out;
  out.reserve(26);
  AppendLogStamp(out);
  return out;
}

void Time::AppendLogStamp(std::string& out) const {
  Civil c = ToCivil();
  AppendDate(out, c.year, c.month, c.day, '/');
  out += ' ';
  AppendClock(out, c.hour, c.minute, c.second);
  out += '.';
  // Cuts to microseconds without rounding, so 999999999 ns shows as .999999 and never carries into
  // the seconds.
  AppendDigits(out, nsec_ / 1000, 6);
}

}  // namespace tovu::base
