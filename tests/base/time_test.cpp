/*
 * Pins how Time turns calendar fields or Unix seconds plus nanoseconds into an instant, and how it
 * reads back as fields, text and differences. Expected values are literals or come from a second
 * calculation, so one conversion is not merely checked against its own inverse. The offset and
 * zone name travel with a Time but count for nothing in comparisons, which is why offsets get
 * checks of their own beside equality. The last test changes the process's TZ variable and relies
 * on a scoped guard to put it back.
 */
#include "base/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/format.h"

namespace tovu::base {
namespace {

using std::chrono::nanoseconds;

// The zero time lies 719162 days before 1970, and 719162 * 86400 = 62135596800. The Unix epoch is
// therefore an ordinary, non-zero time.
TEST(Time, DefaultIsTheZeroTimeOfYearOne) {
  Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(t.UnixSeconds(), -62135596800);
  EXPECT_EQ(t.Nanosecond(), 0);
  EXPECT_EQ(t.Year(), 1);
  EXPECT_EQ(t.RFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(t.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_FALSE(Time::Unix(0, 0).IsZero());
  EXPECT_NE(t, Time::Unix(0, 0));
  EXPECT_EQ(t, Time::Date(1, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(Sprintf("%v %T", t, t), "0001-01-01 00:00:00 +0000 UTC time.Time");
}

// One instant in three forms. The fields serve as input to Date and as the expected readings, so
// they must be in range: a carried field would read back differently. `unix` leaves out `ns`.
struct DateCase {
  int y, mo, d, h, mi, s, ns;
  int64_t unix;
  std::string rfc3339;
};

TEST(Time, CivilDatesAndUnixSeconds) {
  // Unix seconds computed independently (calendar.timegm).
  const DateCase cases[] = {
      {1, 1, 1, 0, 0, 0, 0, -62135596800, "0001-01-01T00:00:00Z"},
      {1969, 12, 31, 23, 59, 59, 0, -1, "1969-12-31T23:59:59Z"},
      {1970, 1, 1, 0, 0, 0, 0, 0, "1970-01-01T00:00:00Z"},
      {2000, 2, 29, 12, 34, 56, 789000000, 951827696, "2000-02-29T12:34:56.789Z"},
      {2020, 3, 2, 12, 0, 0, 500000000, 1583150400, "2020-03-02T12:00:00.5Z"},
      {9999, 12, 31, 23, 59, 59, 999999999, 253402300799, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rfc3339);
    Time t = Time::Date(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns);
    EXPECT_EQ(t.UnixSeconds(), c.unix);
    EXPECT_EQ(t.Nanosecond(), c.ns);
    EXPECT_EQ(t.RFC3339Nano(), c.rfc3339);
    // The way back, from seconds to fields. For the leap day, 951827696 is 11016 whole days
    // (951782400) plus 45296 seconds, which is 12:34:56.
    Time u = Time::Unix(c.unix, c.ns);
    EXPECT_EQ(u, t);
    EXPECT_EQ(u.Year(), c.y);
    EXPECT_EQ(u.Month(), c.mo);
    EXPECT_EQ(u.Day(), c.d);
    EXPECT_EQ(u.Hour(), c.h);
    EXPECT_EQ(u.Minute(), c.mi);
    EXPECT_EQ(u.Second(), c.s);
  }
  EXPECT_EQ(Time::Date(2020, 3, 2, 12, 0, 0, 500000000).String(), "2020-03-02 12:00:00.5 +0000 UTC");
}

TEST(Time, EveryDayFromYearOneToYear9999) {
  // Walks the calendar with its own leap-year rule: each day is exactly 86400
  // seconds after the one before, and reads back as the same date.
  auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int64_t expect = Time::kZeroUnixSeconds;
  // Counted rather than asserted day by day: a systematic error would otherwise print up to
  // 3652059 failures. The first four are shown, and the total decides after the walk.
  int64_t mismatches = 0;
  for (int y = 1; y <= 9999; ++y) {
    for (int m = 1; m <= 12; ++m) {
      int days = kDays[m - 1] + (m == 2 && leap(y) ? 1 : 0);
      // `expect` moves on with the day and is not reset per month or year, so a day too many or
      // too few shifts every later date.
      for (int d = 1; d <= days; ++d, expect += 86400) {
        Time t = Time::Unix(expect, 0);
        if (Time::Date(y, m, d, 0, 0, 0, 0).UnixSeconds() != expect || t.Year() != y || t.Month() != m ||
            t.Day() != d) {
          if (++mismatches < 5) ADD_FAILURE() << y << "-" << m << "-" << d;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  // Checks the walk itself: 3652059 days of 86400 seconds, counted from -62135596800, end exactly
  // here.
  EXPECT_EQ(expect, 253402300800);  // 10000-01-01T00:00:00Z
}

// Nanoseconds outside 0..999999999 are carried into the seconds by flooring, so the stored part
// stays non-negative. From {0, -1500000000}, -1.5 s becomes -2 s plus 500000000 ns; truncating
// towards zero would give -1 s and a negative remainder.
TEST(Time, NegativeSecondsRoundTowardsThePast) {
  struct Case {
    int64_t sec, nsec;
    int64_t want_sec;
    int32_t want_nsec;
    std::string rfc3339;
  };
  for (const Case& c : {
           Case{-1, 500000000, -1, 500000000, "1969-12-31T23:59:59.5Z"},
           Case{0, -1, -1, 999999999, "1969-12-31T23:59:59.999999999Z"},
           Case{0, -1500000000, -2, 500000000, "1969-12-31T23:59:58.5Z"},
           Case{5, 2500000000, 7, 500000000, "1970-01-01T00:00:07.5Z"},
           Case{-62135596800, -1, -62135596801, 999999999, "0000-12-31T23:59:59.999999999Z"},
       }) {
    SCOPED_TRACE(c.rfc3339);
    Time t = Time::Unix(c.sec, c.nsec);
    EXPECT_EQ(t.UnixSeconds(), c.want_sec);
    EXPECT_EQ(t.Nanosecond(), c.want_nsec);
    EXPECT_EQ(t.RFC3339Nano(), c.rfc3339);
  }
}

TEST(Time, DateCarriesOutOfRangeFields) {
  // Month 13 is January of the next year, and month 0 is December of the one before.
  EXPECT_EQ(Time::Date(2019, 13, 1, 0, 0, 0, 0), Time::Date(2020, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(Time::Date(2020, 0, 1, 0, 0, 0, 0), Time::Date(2019, 12, 1, 0, 0, 0, 0));
  // February 2020 has 29 days, so day 30 is one past its end.
  EXPECT_EQ(Time::Date(2020, 2, 30, 0, 0, 0, 0), Time::Date(2020, 3, 1, 0, 0, 0, 0));
  EXPECT_EQ(Time::Date(2021, 12, 31, 23, 59, 60, 0), Time::Date(2022, 1, 1, 0, 0, 0, 0));
  // A single nanosecond borrows through every field up to the year.
  EXPECT_EQ(Time::Date(2021, 1, 1, 0, 0, 0, -1), Time::Date(2020, 12, 31, 23, 59, 59, 999999999));
}

TEST(Time, OffsetsChangeTheTextNotTheInstant) {
  // The fields are wall-clock time at the given offset: 15:04:05 at -07:00 is 22:04:05 UTC.
  Time mst = Time::Date(2006, 1, 2, 15, 4, 5, 999999999, -7 * 3600);
  EXPECT_EQ(mst.UnixSeconds(), 1136239445);
  EXPECT_EQ(mst.Offset(), -25200);
  EXPECT_EQ(mst.Hour(), 15);
  EXPECT_EQ(mst.RFC3339Nano(), "2006-01-02T15:04:05.999999999-07:00");
  // With no zone name given, the numeric offset stands in for it and so appears twice.
  EXPECT_EQ(mst.String(), "2006-01-02 15:04:05.999999999 -0700 -0700");
  EXPECT_EQ(mst.In(-25200, "MST").String(), "2006-01-02 15:04:05.999999999 -0700 MST");
  EXPECT_EQ(mst.In(-25200, "MST").Zone(), "MST");

  Time utc = mst.UTC();
  EXPECT_EQ(utc, mst);
  EXPECT_EQ(utc.Offset(), 0);
  EXPECT_EQ(utc.Hour(), 22);
  EXPECT_EQ(utc.RFC3339Nano(), "2006-01-02T22:04:05.999999999Z");
  EXPECT_EQ(utc.String(), "2006-01-02 22:04:05.999999999 +0000 UTC");

  // Half-hour zone across a date line.
  Time ist = Time::Date(1999, 12, 31, 20, 0, 0, 0).In(5 * 3600 + 1800);
  // 20:00 plus 5:30 is 01:30 the next day, so the day and year read from the Time must change
  // along with the hour.
  EXPECT_EQ(ist.RFC3339Nano(), "2000-01-01T01:30:00+05:30");
  EXPECT_EQ(ist.Year(), 2000);
  EXPECT_EQ(ist.Day(), 1);
  EXPECT_EQ(ist.String(), "2000-01-01 01:30:00 +0530 +0530");
}

TEST(Time, ComparisonsUseTheInstantOnly) {
  Time a = Time::Date(2020, 1, 1, 1, 0, 0, 0, 3600);
  Time b = Time::Date(2020, 1, 1, 0, 0, 0, 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a <=> b, std::strong_ordering::equal);
  Time c = Time::Unix(b.UnixSeconds(), 1);
  EXPECT_LT(b, c);
  // The wall clocks are in the opposite order here: c shows 23:00 of the day before and b shows
  // 02:00. Comparing fields instead of instants would fail.
  EXPECT_GT(c.In(-3600), b.In(7200));
  EXPECT_LT(Time::Unix(-1, 999999999), Time::Unix(0, 0));
  EXPECT_LT(Time(), Time::Unix(0, 0));
}

TEST(Time, AddAndSub) {
  using namespace std::chrono_literals;
  // Starts at 0.8 s so that the sums cross a second both ways: 0.8 + 1.5 = 2.3, and 0.8 - 0.9 =
  // -0.1, held as -1 s plus 900000000 ns.
  Time t = Time::Unix(0, 800000000);
  EXPECT_EQ(t.Add(1500ms), Time::Unix(2, 300000000));
  EXPECT_EQ(t.Add(-1s), Time::Unix(-1, 800000000));
  EXPECT_EQ(t.Add(-900ms), Time::Unix(-1, 900000000));
  EXPECT_EQ(t.Add(0ns), t);
  EXPECT_EQ(t.In(3600).Add(1s).Offset(), 3600);  // keeps the offset

  EXPECT_EQ(Time::Unix(2, 300000000).Sub(t), 1500ms);
  EXPECT_EQ(t.Sub(Time::Unix(2, 300000000)), -1500ms);
  Time end = Time::Date(9999, 12, 31, 23, 59, 59, 999999999);
  // A 64-bit count of nanoseconds reaches only about 292 years.
  EXPECT_EQ(end.Sub(Time()), nanoseconds::max());  // about 10000 years: saturates
  EXPECT_EQ(Time().Sub(end), nanoseconds::min());
  // The difference is exactly the largest duration, so it must come out whole although the sum
  // lies beyond year 9999.
  EXPECT_EQ(end.Add(nanoseconds::max()).Sub(end), nanoseconds::max());
  EXPECT_EQ(Time::Unix(INT64_MAX, 0).Add(1s).UnixSeconds(), INT64_MAX);  // no overflow
}

TEST(Time, RFC3339RoundTrips) {
  // Each text is already in the form the formatter writes, with no trailing zeros in the fraction
  // and Z for offset zero; other valid spellings would not come back unchanged.
  for (std::string text : {
           "0001-01-01T00:00:00Z",
           "9999-12-31T23:59:59.999999999Z",
           "1969-12-31T23:59:59.5Z",
           "1970-01-01T00:00:00.000000001Z",
           "2000-02-29T00:00:00+05:30",
           "2006-01-02T15:04:05.999999999-07:00",
           "2020-03-02T12:00:00.123Z",
       }) {
    SCOPED_TRACE(text);
    auto r = Time::ParseRFC3339(text);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->RFC3339Nano(), text);
    auto again = Time::ParseRFC3339(r->RFC3339Nano());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *r);
    // Equality ignores the offset, so losing it would go unnoticed without this check.
    EXPECT_EQ(again->Offset(), r->Offset());
  }
}

TEST(Time, ParseRFC3339Values) {
  // A failed parse is recorded here and then yields the zero time. Some cases below expect that
  // very value, so the check inside the lambda is what tells them from a failure.
  auto parse = [](std::string_view s) {
    auto r = Time::ParseRFC3339(s);
    EXPECT_TRUE(r.has_value()) << s << ": " << (r ? "" : r.error().Message());
    return r.value_or(Time());
  };
  EXPECT_EQ(parse("2006-01-02T15:04:05-07:00"), Time::Unix(1136239445, 0));
  EXPECT_EQ(parse("2006-01-02T15:04:05-07:00").Offset(), -25200);
  EXPECT_EQ(parse("2000-01-01T00:00:00.100Z").RFC3339Nano(), "2000-01-01T00:00:00.1Z");
  EXPECT_EQ(parse("2000-01-01t00:00:00z"), Time::Date(2000, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(parse("2000-01-01T00:00:00+00:00").RFC3339Nano(), "2000-01-01T00:00:00Z");
  EXPECT_EQ(parse("1969-12-31T23:59:59.000000001Z"), Time::Unix(-1, 1));
  EXPECT_TRUE(parse("0001-01-01T00:00:00Z").IsZero());
  EXPECT_EQ(parse("0001-01-01T01:00:00+01:00"), Time());
}

TEST(Time, ParseRFC3339Rejects) {
  // Parsing is stricter than Date: February 29 of 2001 and second 60 are refused, not carried
  // over. The fraction needs one to nine digits, the offset needs its colon, and nothing may
  // follow.
  for (std::string text : {
           "",
           "2000-01-01",
           "2000-01-01T00:00:00",
           "2000-01-01 00:00:00Z",
           "2000-13-01T00:00:00Z",
           "2000-00-01T00:00:00Z",
           "2001-02-29T00:00:00Z",
           "2000-04-31T00:00:00Z",
           "2000-01-01T24:00:00Z",
           "2000-01-01T00:60:00Z",
           "2000-01-01T00:00:60Z",
           "2000-01-01T00:00:00.Z",
           "2000-01-01T00:00:00.1234567890Z",
           "2000-01-01T00:00:00+24:00",
           "2000-01-01T00:00:00+05:3",
           "2000-01-01T00:00:00+0530",
           "2000-01-01T00:00:00Z ",
           "2000-01-01T00:00:00ZZ",
           "+200-01-01T00:00:00Z",
           "2000-1-01T00:00:00Z",
       }) {
    SCOPED_TRACE(text);
    auto r = Time::ParseRFC3339(text);
    ASSERT_FALSE(r.has_value());
    // rfind with position 0 can match only at the start, so this is a prefix test. The reason
    // after the colon is left open.
    EXPECT_EQ(r.error().Message().rfind("parsing time \"" + text + "\" as RFC 3339: ", 0), 0u)
        << r.error().Message();
  }
}

TEST(Time, LogStamp) {
  // Digits below a microsecond are cut, not rounded: rounding 123456789 would give .123457.
  EXPECT_EQ(Time::Date(2006, 1, 2, 15, 4, 5, 123456789).LogStamp(), "2006/01/02 15:04:05.123456");
  EXPECT_EQ(Time().LogStamp(), "0001/01/01 00:00:00.000000");
  // The stamp shows the wall clock at the Time's offset, here one hour on and into the next day.
  EXPECT_EQ(Time::Date(2006, 1, 2, 23, 0, 0, 999).In(3600).LogStamp(), "2006/01/03 00:00:00.000000");
}

// Sets TZ for the life of the object (a POSIX rule, so no zone files are needed).
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied before setenv, which may invalidate the pointer getenv returned. An unset TZ leaves
    // old_ empty, distinct from one set to an empty string.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new value.
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Time, NowCarriesTheLocalOffsetAndAbbreviation) {
  // POSIX writes the offset as what must be added to local time to reach UTC, so -5:30 means east
  // of Greenwich, +05:30.
  ScopedTZ tz("XST-5:30");
  auto before = std::chrono::system_clock::now();
  Time now = Time::Now();
  auto after = std::chrono::system_clock::now();
  auto ns = [](auto tp) {
    return std::chrono::duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  };
  // Now is held between two readings of the system clock. The bounds are inclusive because
  // readings in quick succession may be equal.
  EXPECT_LE(Time::Unix(0, ns(before)), now);
  EXPECT_LE(now, Time::Unix(0, ns(after)));
  EXPECT_EQ(now.Offset(), 5 * 3600 + 1800);
  EXPECT_EQ(now.Zone(), "XST");
  EXPECT_TRUE(now.String().ends_with(" +0530 XST")) << now.String();
}

}  // namespace
}  // namespace tovu::base
