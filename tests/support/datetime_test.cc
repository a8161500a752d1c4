/*
 * Checks a date-time class and its support functions against values obtained another way: a
 * hand-written calendar, literal expected strings, raw bit patterns and the C library's own zone
 * handling. The helpers at the top build the inputs: DayNumber and OleDate turn calendar fields
 * into DATE values, St and FromRule build SYSTEMTIME and zone records, and Fields turns a result
 * into text that can be compared and printed. Tests mostly pass a zone record explicitly, so they
 * don't depend on the machine's zone. The process-wide state is the TZ variable and the default
 * zone; tests that change either in this process save it first and put it back, and the rest of
 * the default-zone checks run in child processes.
 */
#include "support/datetime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <cstring>
#include <random>
#include <string>

#include "common/test_util.h"
#include "support/text.h"

namespace {

// A DATE counts days, so a time step is a fraction of a day: 500 * kMs is half a second. Near
// 45292 (the year 2024) neighbouring doubles lie about 0.6 microseconds apart, which leaves ample
// room for whole milliseconds.
constexpr double kMs = 1.0 / 86400000.0;
constexpr double kSecond = 1.0 / 86400.0;

// ---------------------------------------------------------------------------
// Calendar arithmetic of the test's own, written differently from the
// library's: days counted year by year and month by month from 1 January 1900.

bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int MonthDays(int y, int m) {
  // Indexed by m - 1, so m must be 1 to 12; callers keep to that range, and February is corrected
  // for leap years outside the table.
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : days[m - 1];
}
// Days since 30 December 1899 (1 January 1900 is day 2).
long long DayNumber(int y, int m, int d) {
  // Starts at 1 January 1900, which is day 2, and walks whole years forwards or backwards. For 30
  // December 1899 it goes 2 - 365 = -363, adds the 334 days of January to November to reach -29,
  // then adds 30 - 1 and arrives at 0.
  long long n = 2;
  for (int k = 1900; k < y; ++k) n += Leap(k) ? 366 : 365;
  for (int k = y; k < 1900; ++k) n -= Leap(k) ? 366 : 365;
  for (int k = 1; k < m; ++k) n += MonthDays(y, k);
  return n + d - 1;
}
// The OLE encoding: before the epoch the day counts down, the time of day up.
double OleDate(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
  const long long day = DayNumber(y, m, d);
  const double frac = (hh * 3600 + mm * 60 + ss) / 86400.0;
  // The fraction is moved away from zero on negative days. 29 December 1899 06:00 is day -1 with
  // fraction 0.25, giving -1.25; adding the fraction would give -0.75, which means 18:00 on the
  // 30th.
  return day >= 0 ? day + frac : day - frac;
}
// Sunday = 0; 30 December 1899 was a Saturday.
int Weekday(long long day_number) { return static_cast<int>(((day_number + 6) % 7 + 7) % 7); }

SYSTEMTIME St(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  // Zero-initialised, so wDayOfWeek stays 0. Tests that compare it must set it themselves, while
  // zone rules with year 0 rely on it: there wDay is the occurrence within the month (5 for the
  // last) and day of week 0 is Sunday.
  SYSTEMTIME st{};
  st.wYear = static_cast<std::uint16_t>(y);
  st.wMonth = static_cast<std::uint16_t>(mo);
  st.wDay = static_cast<std::uint16_t>(d);
  st.wHour = static_cast<std::uint16_t>(h);
  st.wMinute = static_cast<std::uint16_t>(mi);
  st.wSecond = static_cast<std::uint16_t>(s);
  st.wMilliseconds = static_cast<std::uint16_t>(ms);
  return st;
}

// Comparing this text covers the fields together, weekday included, and a failed check prints a
// readable date instead of raw bytes.
std::string Fields(const SYSTEMTIME& st) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u dow %u", st.wYear, st.wMonth, st.wDay,
                st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, st.wDayOfWeek);
  return buf;
}

std::string U8(const std::u16string& s) { return support::ToUtf8(s); }

// Central Europe: UTC+1, daylight time UTC+2 from the last Sunday of March
// 02:00 to the last Sunday of October 03:00.
TIME_ZONE_INFORMATION CentralEurope() {
  TIME_ZONE_INFORMATION tz{};
  tz.Bias = -60;
  tz.StandardBias = 0;
  tz.DaylightBias = -60;
  // Year 0 marks a recurring rule: the fifth, that is last, Sunday of March at 02:00 wall-clock
  // time. The October rule at 03:00 is likewise read on the clock in force before the switch,
  // which is daylight time.
  tz.DaylightDate = St(0, 3, 5, 2);
  tz.StandardDate = St(0, 10, 5, 3);
  // The sizes are in bytes and include the terminator: three characters plus the terminator at two
  // bytes apiece make 8, and CEST needs 10.
  std::memcpy(tz.StandardName, u"CET", 8);
  std::memcpy(tz.DaylightName, u"CEST", 10);
  return tz;
}

TIME_ZONE_INFORMATION FromRule(const char* rule) {
  TIME_ZONE_INFORMATION tz;
  // A rejected rule is recorded as a failure but doesn't stop the caller, since a helper that
  // returns a value can't use a fatal assertion. The record is returned either way.
  EXPECT_TRUE(support::TimeZoneFromPosixRule(rule, &tz)) << rule;
  return tz;
}

// Compares field by field, with the names read up to their terminators, so bytes behind a name
// don't matter. The label tells the calls apart in a failure message.
void ExpectSameZone(const TIME_ZONE_INFORMATION& got, const TIME_ZONE_INFORMATION& want, const std::string& what) {
  EXPECT_EQ(got.Bias, want.Bias) << what;
  EXPECT_EQ(got.StandardBias, want.StandardBias) << what;
  EXPECT_EQ(got.DaylightBias, want.DaylightBias) << what;
  EXPECT_EQ(Fields(got.StandardDate), Fields(want.StandardDate)) << what;
  EXPECT_EQ(Fields(got.DaylightDate), Fields(want.DaylightDate)) << what;
  EXPECT_EQ(std::u16string(got.StandardName), std::u16string(want.StandardName)) << what;
  EXPECT_EQ(std::u16string(got.DaylightName), std::u16string(want.DaylightName)) << what;
}

// ---------------------------------------------------------------------------
// The instants the trace path stores and prints.

TEST(DateTimeTest, MillisecondsSplitOffAndRoundedToTheNearestSecond) {
  const TIME_ZONE_INFORMATION utc = FromRule("UTC0");
  struct Case {
    DATE dt;
    const char* stamp;  // Format "%Y-%m-%dT%H:%M:%S." in mode 0
    int ms;
  };
  // Milliseconds are rounded to the nearest whole one before they are split off, and a full 1000
  // carries. 34:56 plus 999.6 ms becomes 34:57 with 0 ms, and the same carry on New Year's Eve
  // must run through to 1 January 2025. 0.4 ms rounds down to 0.
  const Case cases[] = {
      {45292.5 + 500 * kMs, "2024-01-01T12:00:00.", 500},
      {OleDate(2024, 1, 1, 12, 34, 56) + 789 * kMs, "2024-01-01T12:34:56.", 789},
      {OleDate(2024, 1, 1, 12, 34, 56) + 999.6 * kMs, "2024-01-01T12:34:57.", 0},
      {OleDate(2024, 12, 31, 23, 59, 59) + 999.6 * kMs, "2025-01-01T00:00:00.", 0},
      {OleDate(2024, 1, 1, 12, 34, 56) + 0.4 * kMs, "2024-01-01T12:34:56.", 0},
      {OleDate(2024, 1, 1, 12, 34, 56) + 1 * kMs, "2024-01-01T12:34:56.", 1},
      {OleDate(2024, 1, 1, 12, 34, 56) + 999 * kMs, "2024-01-01T12:34:56.", 999},
      {OleDate(9999, 12, 31, 23, 59, 59) + 998 * kMs, "9999-12-31T23:59:59.", 998},
  };
  for (const auto& c : cases) {
    const CCommonDateTime t(c.dt, 0);
    EXPECT_EQ(U8(t.Format(u"%Y-%m-%dT%H:%M:%S.", 0)), c.stamp) << c.stamp;
    EXPECT_EQ(t.GetMilliSecond(), c.ms) << c.stamp;
    EXPECT_EQ(t.GetLocalMilliSecond(&utc), c.ms) << c.stamp;
    // Exact equality is meant here: splitting off milliseconds for display must not alter the
    // stored value.
    EXPECT_EQ(t.GetDateTime(true), c.dt);
  }
  // The flag decides whether wMilliseconds enters the DATE. With false the 500 ms are dropped
  // rather than rounded up, leaving exactly 45292.5.
  EXPECT_DOUBLE_EQ(CCommonDateTime::SystemTimeToDate(St(2024, 1, 1, 12, 0, 0, 500), true), 45292.5 + 500 * kMs);
  EXPECT_EQ(CCommonDateTime::SystemTimeToDate(St(2024, 1, 1, 12, 0, 0, 500), false), 45292.5);
}

// Values a few units in the last place from a half-millisecond tie: both
// word sizes compute the same bits (extended precision in a register would
// round some of them the other way).
TEST(DateTimeTest, NearTiesGiveTheSameBitsOnEveryTarget) {
  // Inputs and results are given as bit patterns because the expected outcome depends on the
  // lowest bits of the double.
  struct Tie {
    std::uint64_t value;
    std::uint16_t ms;
    std::uint64_t without_ms;  // RemoveMilliSeconds
    const char* shown;
  };
  const Tie ties[] = {
      {0x413eac72c018a631, 496, 0x413eac72c01845e1, "7403-10-23 18:00:32"},
      {0x41368a2bd4f56764, 530, 0x41368a2bd4f5007a, "5944-05-01 19:57:53"},
      {0x41024576232ec2de, 269, 0x41024576232d20fd, "2309-10-20 18:24:44"},
      {0x41045c2c208d33e8, 269, 0x41045c2c208b9207, "2356-08-25 12:22:53"},
      {0x410d425c2711effc, 269, 0x410d425c27104e1b, "2556-03-31 12:27:28"},
      {0x41126ef1eb7da60a, 538, 0x41126ef1eb7c0429, "2726-11-17 11:31:09"},
      {0x411eb1d059daf30a, 538, 0x411eb1d059d95129, "3276-11-20 02:06:21"},
      {0x4111493476add086, 538, 0x4111493476ac2ea5, "2675-05-29 02:46:53"},
  };
  for (const auto& tie : ties) {
    DATE dt;
    // Copies the bits into the double. A plain conversion would turn the integer's numeric value
    // into a DATE and lose the pattern under test.
    std::memcpy(&dt, &tie.value, sizeof dt);
    const CCommonDateTime t(dt, 0);
    EXPECT_EQ(t.GetMilliSecond(), tie.ms) << std::hex << tie.value;
    const DATE without = t.GetDateTime(false);
    std::uint64_t bits;
    std::memcpy(&bits, &without, sizeof bits);
    EXPECT_EQ(bits, tie.without_ms) << std::hex << tie.value;
    EXPECT_EQ(U8(t.Format(u"%Y-%m-%d %H:%M:%S", 0)), tie.shown) << std::hex << tie.value;
  }
}

TEST(DateTimeTest, GetDateTimeWithoutMillisecondsCutsToTheShownSecond) {
  // After the epoch the milliseconds are cut, not rounded, so both 250 ms and 999 ms fall back to
  // 10:00:00. The tolerance of 1e-9 day is about 0.09 ms, too small to hide a millisecond that was
  // left in.
  const DATE ten = OleDate(2024, 6, 1, 10, 0, 0);
  EXPECT_NEAR(CCommonDateTime(ten + 250 * kMs, 0).GetDateTime(false), ten, 1e-9);
  EXPECT_NEAR(CCommonDateTime(ten + 999 * kMs, 0).GetDateTime(false), ten, 1e-9);
  // Before 1900 the shown second is the nearest one, and the value stays on its day.
  const DATE before = OleDate(1899, 12, 29, 6, 0, 0);  // -1.25
  ASSERT_EQ(before, -1.25);
  // Subtracting from a negative DATE moves the clock forward within its day, so this is
  // 06:00:00.250, whose nearest second is 06:00:00. The next check is 06:00:00.700, which rounds
  // up to 06:00:01 and is therefore one second further from zero.
  EXPECT_NEAR(CCommonDateTime(before - 250 * kMs, 0).GetDateTime(false), -1.25, 1e-9);
  EXPECT_NEAR(CCommonDateTime(before - 700 * kMs, 0).GetDateTime(false), -1.25 - kSecond, 1e-9);
  // 23:59:59.8 rounds up to midnight. Following the negative scale would give -2.0, which encodes
  // midnight on 28 December, so the carry has to jump to 30 December, and the stored value and the
  // displayed fields must agree on that.
  const CCommonDateTime late(OleDate(1899, 12, 29, 23, 59, 59) - 800 * kMs, 0);
  EXPECT_EQ(Fields(CCommonDateTime::DateToSystemTime(late.GetDateTime(false))),
            Fields(late.ToSystemTime()));
  EXPECT_EQ(Fields(late.ToSystemTime()), "1899-12-30 00:00:00.000 dow 6");
}

TEST(DateTimeTest, FormatLimitsAndInvalidObjects) {
  const CCommonDateTime t(45292.5, 0);
  const std::u16string pattern127(127, u'x');
  EXPECT_EQ(t.Format(pattern127.c_str(), 0), pattern127);
  EXPECT_EQ(t.Format((pattern127 + u"x").c_str(), 0), u"") << "128 characters do not fit";
  // The pattern itself has 126 characters and would fit, but %Y grows to four digits and brings
  // the result to 128. A result over 127 characters gives an empty string, not a shortened one.
  EXPECT_EQ(t.Format((std::u16string(124, u'x') + u"%Y").c_str(), 0), u"") << "expansion counts";
  EXPECT_EQ(t.Format(nullptr, 0), u"");
  EXPECT_EQ(t.Format(u"", 0), u"");
  EXPECT_EQ(t.Format(u"%Q", 0), u"") << "unknown conversion";
  EXPECT_EQ(t.Format(u"%Y%", 0), u"") << "a lone percent sign";

  struct Invalid {
    const char* what;
    CCommonDateTime t;
  };
  VARIANT v;
  VariantInit(&v);
  // The number is a good date, but the type tag says plain double. The tag must be VT_DATE for the
  // constructor to accept the variant.
  v.vt = VT_R8;
  v.dblVal = 45292.5;
  // Different ways to end up without a valid time: an unknown mode, a rejected variant type,
  // explicit construction without a time, and fields that name no date. They must behave alike
  // afterwards, with empty text from both formatters.
  const Invalid invalid[] = {
      {"mode 2", CCommonDateTime(45292.5, 2)},
      {"mode -1 from SYSTEMTIME", CCommonDateTime(St(2024, 1, 1), -1)},
      {"variant of another type", CCommonDateTime(v, 0)},
      {"no time", CCommonDateTime(false)},
      {"month 13", CCommonDateTime(St(2024, 13, 1), 0)},
  };
  for (const auto& c : invalid) {
    EXPECT_FALSE(c.t.IsValid()) << c.what;
    EXPECT_EQ(c.t.Format(u"%Y", 0), u"") << c.what;
    EXPECT_EQ(c.t.FormatDateTime(0, false, LOCALE_INVARIANT), u"") << c.what;
  }
  // A valid object whose value has no calendar date formats empty, too.
  EXPECT_EQ(CCommonDateTime(1e9, 0).Format(u"%Y", 0), u"");
  EXPECT_EQ(CCommonDateTime(std::nan(""), 0).Format(u"%Y", 0), u"");
  // SetValid changes the flag alone. The value underneath is 0.0, so the object now shows the
  // epoch, 30 December 1899.
  CCommonDateTime later(false);
  later.SetValid(true);
  EXPECT_EQ(U8(later.Format(u"%Y-%m-%d %H:%M:%S", 0)), "1899-12-30 00:00:00");
}

TEST(DateTimeTest, FormatConversions) {
  const CCommonDateTime t(OleDate(2024, 3, 5, 7, 8, 9), 0);  // a Tuesday
  const CCommonDateTime pm(OleDate(2024, 3, 5, 19, 0, 0), 0);
  const CCommonDateTime midnight(OleDate(2024, 3, 5), 0);
  struct Case {
    // Held by reference, so the date-times declared above must outlive the table.
    const CCommonDateTime& t;
    const char16_t* pattern;
    const char* want;
  };
  // The # flag drops leading zeros or picks the long date form, while the E and O modifiers change
  // nothing here. 5 March is day 31 + 29 + 5 = 65. The week numbers %U and %W differ because 2024
  // starts on a Monday: Sunday-based weeks give (64 + 7 - 2) / 7 = 9, Monday-based ones (64 + 7 -
  // 1) / 7 = 10.
  const Case cases[] = {
      {t, u"%a %A %b %B %h", "Tue Tuesday Mar March Mar"},
      {t, u"%c", "03/05/24 07:08:09"},
      {t, u"%#c", "Tuesday, March 5, 2024 07:08:09"},
      {t, u"%x|%#x|%X", "03/05/24|Tuesday, March 5, 2024|07:08:09"},
      {t, u"%d %#d %e %m %#m %y %Y %C", "05 5  5 03 3 24 2024 20"},
      {t, u"%H %#H %I %M %S %p", "07 7 07 08 09 AM"},
      {pm, u"%H %I %p %r", "19 07 PM 07:00:00 PM"},
      {midnight, u"%I %p", "12 AM"},
      {t, u"%j %#j %U %W %w %u", "065 65 09 10 2 2"},
      {t, u"%D|%F|%T|%R", "03/05/24|2024-03-05|07:08:09|07:08"},
      {t, u"%G %g %V", "2024 24 10"},
      {t, u"a%nb%tc%%d", "a\nb\tc%d"},
      {t, u"%Ec %OH", "03/05/24 07:08:09 07"},
      {t, u"%z %Z", "+0000 UTC"},
      {t, u"\u00e9t\u00e9 \U0001F600 %Y", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80 2024"},
  };
  for (const auto& c : cases) EXPECT_EQ(U8(c.t.Format(c.pattern, 0)), c.want) << U8(c.pattern);

  // ISO weeks at the turn of the year, against known calendars.
  struct Iso {
    int y, m, d;
    const char* want;
  };
  // An ISO week belongs to the year that holds its Thursday. 1 January 2021 is a Friday whose
  // Thursday is 31 December 2020, hence week 53 of 2020; 30 December 2024 is a Monday whose
  // Thursday is 2 January 2025, hence week 1 of 2025.
  const Iso iso[] = {
      {2021, 1, 1, "2020 53 5"},  {2021, 1, 4, "2021 01 1"},  {2024, 12, 30, "2025 01 1"},
      {2020, 12, 31, "2020 53 4"}, {2027, 1, 1, "2026 53 5"}, {2016, 1, 3, "2015 53 7"},
      {2018, 12, 31, "2019 01 1"}, {2024, 1, 1, "2024 01 1"},
  };
  for (const auto& c : iso) {
    EXPECT_EQ(U8(CCommonDateTime(OleDate(c.y, c.m, c.d), 0).Format(u"%G %V %u", 0)), c.want)
        << c.y << "-" << c.m << "-" << c.d;
  }
}

TEST(DateTimeTest, DayOfYear) {
  struct Case {
    int y, m, d, yday;
  };
  // tm_yday counts from 0, so 1 March is 31 + 29 = 60 in a leap year and 59 otherwise. 1900 checks
  // the century exception and 1800 a negative DATE.
  const Case cases[] = {
      {2024, 1, 1, 0}, {2024, 3, 1, 60}, {2023, 3, 1, 59}, {2024, 12, 31, 365}, {2023, 12, 31, 364},
      {1900, 3, 1, 59}, {2000, 3, 1, 60}, {1800, 7, 4, 184},
  };
  for (const auto& c : cases) {
    std::tm tm;
    ASSERT_TRUE(CCommonDateTime::DateToTm(OleDate(c.y, c.m, c.d, 13), tm));
    EXPECT_EQ(tm.tm_yday, c.yday) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(tm.tm_year, c.y - 1900);
    EXPECT_EQ(tm.tm_mon, c.m - 1);
    EXPECT_EQ(tm.tm_mday, c.d);
    EXPECT_EQ(tm.tm_hour, 13);
    EXPECT_EQ(tm.tm_wday, Weekday(DayNumber(c.y, c.m, c.d)));
    EXPECT_EQ(tm.tm_isdst, 0);
  }
  // Deliberately left uninitialised: the checks after the failed call show that the function fills
  // the structure even when the date lies before year 100.
  std::tm tm;
  EXPECT_FALSE(CCommonDateTime::DateToTm(-700000.0, tm));
  EXPECT_EQ(tm.tm_mon, 0);
  EXPECT_EQ(tm.tm_year, 0) << "never year -1900";
}

// ---------------------------------------------------------------------------
// Calendar conversions against independent values.

TEST(DateTimeTest, KnownDatesAndTheirRepresentations) {
  struct Case {
    DATE dt;
    const char* fields;
    // The value 1 is a marker too: it stands for an expected FILETIME of zero, since 0 already
    // means that the comparison is left out.
    std::uint64_t filetime;  // 0: none (before 1601)
  };
  // FILETIME counts 100 ns steps from 1601, which is day -109205. For 1 January 1970 that is 25569
  // + 109205 = 134774 days, times 864000000000 steps per day, or 116444736000000000. The pairs 0.5
  // and -0.5 encode the same noon and must give the same fields and ticks.
  const Case cases[] = {
      {0.0, "1899-12-30 00:00:00.000 dow 6", 94353120000000000ull},
      {0.5, "1899-12-30 12:00:00.000 dow 6", 94353552000000000ull},
      {-0.5, "1899-12-30 12:00:00.000 dow 6", 94353552000000000ull},
      {-1.25, "1899-12-29 06:00:00.000 dow 5", 94352472000000000ull},
      {-1.75, "1899-12-29 18:00:00.000 dow 5", 94352904000000000ull},
      {2.0, "1900-01-01 00:00:00.000 dow 1", 94354848000000000ull},
      {60.0, "1900-02-28 00:00:00.000 dow 3", 0},  // the filetime is checked below
      {61.0, "1900-03-01 00:00:00.000 dow 4", 0},
      {25569.0, "1970-01-01 00:00:00.000 dow 4", 116444736000000000ull},
      {36526.0, "2000-01-01 00:00:00.000 dow 6", 125911584000000000ull},
      {-109205.0, "1601-01-01 00:00:00.000 dow 1", 1},  // FILETIME 0 (see below)
      {-657434.0, "0100-01-01 00:00:00.000 dow 5", 0},
      {-657434.5, "0100-01-01 12:00:00.000 dow 5", 0},
      {2958465.0 + 86399 * kSecond, "9999-12-31 23:59:59.000 dow 5", 2650467743990000000ull},
  };
  for (const auto& c : cases) {
    const CCommonDateTime t(c.dt, 0);
    const SYSTEMTIME st = t.ToSystemTime();
    EXPECT_EQ(Fields(st), c.fields) << c.dt;
    // Back from the fields: the same instant (the encoding of a day before
    // the epoch may differ in sign, never in the instant).
    EXPECT_EQ(t.Compare(st), 0) << c.dt;
    const FILETIME ft = t.ToFileTime();
    // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    const std::uint64_t ticks = (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
    if (c.filetime > 1) {
      EXPECT_EQ(ticks, c.filetime) << c.dt;
    } else if (c.filetime == 1) {
      EXPECT_EQ(ticks, 0u) << "the FILETIME epoch";
    }
  }
  EXPECT_EQ(CCommonDateTime::SystemTimeToDate(St(1601, 1, 1), true), -109205.0);
  EXPECT_EQ(-109205.0, static_cast<double>(DayNumber(1601, 1, 1)));

  // Outside years 100..9999 nothing converts.
  const DATE outside[] = {-657435.0, -657434.0 - 86399.0 * kSecond - 1.0, 2958466.0, 2958465.0 + 86399.9996 * kSecond,
                          1e300, -1e300, std::nan(""), INFINITY,
                          // So large that their milliseconds overflow into infinity.
                          2.1e300, 3e300, std::numeric_limits<double>::max()};
  // The inputs sit just outside both ends of the range or are not finite. 86399.9996 s on the last
  // day rounds to a full 86400 and so falls into year 10000; 2.1e300 days times 86400000 is about
  // 1.8e308, beyond the largest double.
  for (DATE dt : outside) {
    EXPECT_EQ(Fields(CCommonDateTime::DateToSystemTime(dt)), Fields(SYSTEMTIME{})) << dt;
    // Also keeps NaN out, because a comparison with NaN is false and NaN would not equal itself in
    // the check below.
    if (dt > 0.0) {
      EXPECT_EQ(CCommonDateTime::RemoveMilliSeconds(dt), dt) << "no date: nothing to remove";
    }
    const FILETIME ft = CCommonDateTime::DateToFileTime(dt);
    EXPECT_EQ(ft.dwLowDateTime | ft.dwHighDateTime, 0u) << dt;
  }
  // The milliseconds are split off first: 23:59:59.600 on the last day still converts.
  EXPECT_EQ(Fields(CCommonDateTime::DateToSystemTime(2958465.0 + 86399.6 * kSecond)), "9999-12-31 23:59:59.600 dow 5");
  // This conversion has no separate milliseconds step. 59.6 s rounds to 60 and lands on 1 January
  // 10000, so it refuses the value that DateToSystemTime has just accepted.
  SYSTEMTIME none;
  EXPECT_FALSE(support::VariantTimeToSystemTime(2958465.0 + 86399.6 * kSecond, &none)) << "rounds into year 10000";
  // Years 100..1600 have dates but no FILETIME.
  const FILETIME early = CCommonDateTime(-200000.0, 0).ToFileTime();
  EXPECT_EQ(early.dwLowDateTime | early.dwHighDateTime, 0u);
  // SYSTEMTIME fields that name no date.
  const SYSTEMTIME bad[] = {St(2023, 2, 29), St(2024, 0, 1), St(2024, 13, 1), St(2024, 4, 31), St(2024, 1, 0),
                            St(2024, 1, 1, 24), St(2024, 1, 1, 0, 60), St(2024, 1, 1, 0, 0, 60), St(99, 12, 31),
                            St(10000, 1, 1)};
  for (const auto& st : bad) {
    DATE dt = 1.0;
    EXPECT_FALSE(support::SystemTimeToVariantTime(st, &dt)) << Fields(st);
    // Zero is the failure result, but it is also the valid date 30 December 1899, so callers who
    // need to tell them apart must use the function that returns a bool.
    EXPECT_EQ(CCommonDateTime::SystemTimeToDate(st, true), 0.0) << Fields(st);
    // Starts out valid, so the test proves that a failed SetDateTime clears the flag and doesn't
    // merely leave it as it was.
    CCommonDateTime t(45292.0, 0);
    EXPECT_FALSE(t.SetDateTime(st)) << Fields(st);
    EXPECT_FALSE(t.IsValid()) << "a failed conversion is no success: " << Fields(st);
  }
  // The top bit of the 64-bit count is set, which the conversion rejects; the largest high half
  // without that bit is accepted a few lines on.
  FILETIME huge{0, 0x80000000u};
  SYSTEMTIME st;
  EXPECT_FALSE(support::FileTimeToSystemTime(huge, &st));
  CCommonDateTime t(45292.0, 0);
  EXPECT_FALSE(t.SetDateTime(huge));
  // Beyond year 9999 a FILETIME has fields but no DATE.
  const FILETIME y20000{0, 0x7FFFFFFFu};
  EXPECT_TRUE(support::FileTimeToSystemTime(y20000, &st));
  // The count spans some 29000 years from 1601, which still fits the 16-bit year field but exceeds
  // the DATE limit of 9999.
  EXPECT_GT(st.wYear, 9999);
  EXPECT_FALSE(CCommonDateTime(y20000, 0).IsValid());
}

TEST(DateTimeTest, EveryDayOfTheRangeAgainstAnIndependentCount) {
  // A day every 17 days from year 100 to 9999, at a time of day that walks
  // through the whole day.
  int y = 100, m = 1, d = 1;
  // Kept in step with y, m and d by the walk at the end of the loop, so it is the day number of
  // the current date without another call to DayNumber.
  long long expected = DayNumber(100, 1, 1);
  int secs = 0;
  int checked = 0;
  while (y <= 9999) {
    const int hh = secs / 3600, mm = secs / 60 % 60, ss = secs % 60;
    const DATE dt = CCommonDateTime::SystemTimeToDate(St(y, m, d, hh, mm, ss), true);
    const double frac = secs / 86400.0;
    // The tolerance is tight but needed: near year 9999 neighbouring doubles are already about
    // 4.7e-10 day apart. The assertions are fatal so that a systematic error stops at the first
    // date instead of printing hundreds of thousands.
    ASSERT_NEAR(dt, expected >= 0 ? expected + frac : expected - frac, 1e-9) << y << "-" << m << "-" << d;
    const SYSTEMTIME st = CCommonDateTime::DateToSystemTime(dt);
    ASSERT_EQ(Fields(st), Fields([&] {
                SYSTEMTIME w = St(y, m, d, hh, mm, ss);
                // St leaves the weekday at 0, so the expected record gets it from the test's own
                // count.
                w.wDayOfWeek = static_cast<std::uint16_t>(Weekday(expected));
                return w;
              }()));
    ASSERT_EQ(CCommonDateTime::GetDayOfWeek(y, m, d), Weekday(expected));
    ++checked;
    // Advance 17 days by hand.
    for (int k = 0; k < 17; ++k) {
      ++expected;
      // Carries from day to month to year. The two calendars could drift apart only here, and a
      // wrong month length would show up at the next comparison.
      if (++d > MonthDays(y, m)) {
        d = 1;
        if (++m > 12) {
          m = 1;
          ++y;
        }
      }
    }
    // 7919 and 86400 have no common factor, so the time of day visits every second before it
    // repeats, which takes 86400 rounds. The range yields more than 200000 rounds.
    secs = (secs + 7919) % 86400;
  }
  // Guards against a loop that ends early and so passes without having tested the range.
  EXPECT_GT(checked, 200000);
}

TEST(DateTimeTest, DayOfWeekLeapYearsAndAm) {
  struct Case {
    int y, m, d, want;
  };
  // Out-of-range months and days are carried over, unlike in the SYSTEMTIME conversions, which
  // refuse them. Month 0 is December of the year before, so month -11 of 2024 is January 2023; day
  // 0 of March is the last day of February.
  const Case cases[] = {
      {2024, 1, 1, 1},   {1970, 1, 1, 4},  {1900, 1, 1, 1}, {1601, 1, 1, 1},  {100, 1, 1, 5},
      {9999, 12, 31, 5}, {2000, 2, 29, 2}, {1899, 12, 30, 6},
      {2024, 13, 1, 3},  // = 2025-01-01
      {2024, 3, 0, 4},   // = 2024-02-29
      {2024, 0, 1, 5},   // = 2023-12-01
      {2024, 1, 32, 4},  // = 2024-02-01
      {2024, -11, 1, 0},  // = 2023-01-01
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CCommonDateTime::GetDayOfWeek(c.y, c.m, c.d), c.want) << c.y << "-" << c.m << "-" << c.d;
  }
  // The leap-year rule is independent of the DATE range: year 4 is answered although no DATE can
  // hold it.
  const std::pair<int, bool> leaps[] = {{2024, true}, {2023, false}, {1900, false}, {2000, true}, {2100, false},
                                        {1600, true}, {4, true}};
  for (const auto& [year, leap] : leaps) EXPECT_EQ(CCommonDateTime::IsLeapYear(year), leap) << year;
  EXPECT_TRUE(CCommonDateTime::IsAM(St(2024, 1, 1, 0)));
  EXPECT_TRUE(CCommonDateTime::IsAM(St(2024, 1, 1, 11, 59, 59)));
  EXPECT_FALSE(CCommonDateTime::IsAM(St(2024, 1, 1, 12)));
}

// ---------------------------------------------------------------------------
// Time zones and local time.

TEST(DateTimeTest, ZoneRecordFromPosixRules) {
  // POSIX offsets are positive west of Greenwich, and so is Bias, the minutes to add to local time
  // to get UTC. CET-1 therefore gives -60 and EST5 gives 300. Without a time after the slash the
  // switch is at 02:00, as for the March rule here.
  ExpectSameZone(FromRule("CET-1CEST,M3.5.0,M10.5.0/3"), CentralEurope(), "central Europe");

  TIME_ZONE_INFORMATION us{};
  us.Bias = 300;
  // Relative to Bias, not to UTC: 300 - 60 = 240 minutes in summer. A rule that names no daylight
  // offset gets this one hour.
  us.DaylightBias = -60;
  us.DaylightDate = St(0, 3, 2, 2);
  us.StandardDate = St(0, 11, 1, 2);
  std::memcpy(us.StandardName, u"EST", 8);
  std::memcpy(us.DaylightName, u"EDT", 8);
  ExpectSameZone(FromRule("EST5EDT,M3.2.0/2:00:00,M11.1.0/2:00:00"), us, "explicit US rule");
  ExpectSameZone(FromRule("EST5EDT"), us, "the default rule");
  ExpectSameZone(FromRule("EST+5EDT4"), us, "explicit daylight offset");

  TIME_ZONE_INFORMATION india{};
  // -5:30 is 330 minutes ahead of UTC. With no daylight part the switch dates stay zero, and the
  // standard name fills both name fields.
  india.Bias = -330;
  std::memcpy(india.StandardName, u"IST", 8);
  std::memcpy(india.DaylightName, u"IST", 8);
  ExpectSameZone(FromRule("IST-5:30"), india, "half-hour zone");

  TIME_ZONE_INFORMATION plus3{};
  plus3.Bias = -180;
  std::memcpy(plus3.StandardName, u"+03", 8);
  std::memcpy(plus3.DaylightName, u"+03", 8);
  ExpectSameZone(FromRule("<+03>-3"), plus3, "numeric name");

  // A switch time beyond the day moves to the next weekday.
  const TIME_ZONE_INFORMATION israel = FromRule("IST-2IDT,M3.4.4/26,M10.5.0");
  // Hour 26 of the fourth Thursday is Friday 02:00, so the weekday moves to 5 and the hour to 2.
  // The visible fields now read as the fourth Friday, which in 2024 is 22 March, while the rule
  // means 29 March; a later test checks that switch times follow the rule.
  EXPECT_EQ(Fields(israel.DaylightDate), "0000-03-04 02:00:00.000 dow 5");
  EXPECT_EQ(Fields(israel.StandardDate), "0000-10-05 02:00:00.000 dow 0");
  const TIME_ZONE_INFORMATION greenland = FromRule("<-02>2<-01>,M3.5.0/-1,M10.5.0/0");
  // Hour -1 of the last Sunday is 23:00 on the Saturday before it, hence weekday 6.
  EXPECT_EQ(Fields(greenland.DaylightDate), "0000-03-05 23:00:00.000 dow 6");
  EXPECT_EQ(greenland.Bias, 120);
  EXPECT_EQ(greenland.DaylightBias, -60);

  // Daylight time all year is a zone at the daylight offset.
  const TIME_ZONE_INFORMATION all_year = FromRule("EST5EDT,0/0,J365/25");
  // Daylight time starts as the year begins and ends at hour 25 of 31 December, by which time the
  // next year's has begun. The record becomes a fixed zone with 300 - 60 = 240 minutes; month 0 in
  // both dates means no switches.
  EXPECT_EQ(all_year.Bias, 240);
  EXPECT_EQ(all_year.DaylightDate.wMonth, 0);
  EXPECT_EQ(all_year.StandardDate.wMonth, 0);
  EXPECT_EQ(std::u16string(all_year.StandardName), u"EDT");
  // Other day-of-year rules have no day-of-week form: standard time all year.
  const TIME_ZONE_INFORMATION julian = FromRule("AAA3BBB,J60,J300");
  EXPECT_EQ(julian.Bias, 180);
  EXPECT_EQ(julian.DaylightDate.wMonth, 0);

  const TIME_ZONE_INFORMATION utc = FromRule("");
  EXPECT_EQ(utc.Bias, 0);
  EXPECT_EQ(std::u16string(utc.StandardName), u"UTC");

  // Covers missing offsets, names that are too short or not closed, values just past their limits
  // (month 13, week 6, weekday 7, minute 60), a rule with one switch, and leftover or missing text
  // at the end.
  const char* const invalid[] = {"garbage", "AB1", "CET", "CET-1CEST,M13.1.0,M10.5.0", "CET-1CEST,M3.6.0,M10.5.0",
                                 "CET-1CEST,M3.5.7,M10.5.0", "CET-1CEST,M3.5.0", "CET-1CEST,M3.5.0,M10.5.0/",
                                 "CET-25", "CET-1CEST,M3.5.0,M10.5.0/3x", "<+03-3", "CET-1:60"};
  for (const char* rule : invalid) {
    TIME_ZONE_INFORMATION tz;
    // A value the parser would not produce, so the zero found afterwards proves that the failed
    // call wrote to the record.
    tz.Bias = 12345;
    EXPECT_FALSE(support::TimeZoneFromPosixRule(rule, &tz)) << rule;
    EXPECT_EQ(tz.Bias, 0) << "a rule not understood gives UTC: " << rule;
    EXPECT_EQ(tz.DaylightDate.wMonth, 0) << rule;
  }
}

// A local time and the kLocalTime constant expected for it, shared by the tests for central Europe
// and Dublin.
struct LocalCase {
  DATE local;
  int kind;
};

TEST(DateTimeTest, CentralEuropeSkippedAndDoubledHours) {
  const TIME_ZONE_INFORMATION cet = CentralEurope();
  // 2024: the last Sundays are 31 March and 27 October.
  const DATE march_0230 = OleDate(2024, 3, 31, 2, 30);
  // On this day 02:00 to 02:59:59 happens twice: first at UTC+2, then at UTC+1. In March the same
  // hour is missing from the clock. Both intervals include their first instant and exclude their
  // last, as the cases at 02:00 and 03:00 check.
  const DATE october_0230 = OleDate(2024, 10, 27, 2, 30);
  const LocalCase cases[] = {
      {march_0230, kLocalTimeSkipped},
      {OleDate(2024, 3, 31, 2, 0), kLocalTimeSkipped},
      {OleDate(2024, 3, 31, 1, 0) + 1.0 / 24, kLocalTimeSkipped},  // 02:00 by arithmetic, a bit below
      {OleDate(2024, 3, 31, 1, 59, 59), kLocalTimeNormal},
      {OleDate(2024, 3, 31, 3, 0), kLocalTimeNormal},
      {october_0230, kLocalTimeTwice},
      {OleDate(2024, 10, 27, 2, 0), kLocalTimeTwice},
      {OleDate(2024, 10, 27, 1, 59, 59), kLocalTimeNormal},
      {OleDate(2024, 10, 27, 3, 0), kLocalTimeNormal},
      {OleDate(2024, 3, 24, 2, 30), kLocalTimeNormal},  // a week early
      {OleDate(2024, 7, 1, 12, 0), kLocalTimeNormal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CCommonDateTime::CheckLocalTime(c.local, &cet), c.kind) << c.local;
  }
  EXPECT_EQ(CCommonDateTime::CheckLocalTime(St(2024, 3, 31, 2, 30), &cet), kLocalTimeSkipped);
  // The FILETIME is built in mode 0, so its fields are stored untouched and then read as local
  // time by the check.
  EXPECT_EQ(CCommonDateTime::CheckLocalTime(CCommonDateTime(St(2024, 10, 27, 2, 30), 0).ToFileTime(), &cet),
            kLocalTimeTwice);

  struct SetCase {
    DATE local;
    std::uint32_t flags;
    bool ok;
    const char* utc;
  };
  // A skipped time that may be moved is read with the standard offset: 02:30 becomes 01:30 UTC,
  // which the clock shows as 03:30. A doubled time takes the earlier instant, 00:30 UTC, unless
  // the later flag asks for 01:30. The later flag has no effect on skipped or ordinary times.
  const SetCase sets[] = {
      {march_0230, kLocalTimeFailIfSkipped, false, nullptr},
      {march_0230, 0, false, nullptr},
      {march_0230, kLocalTimeMoveIfSkipped, true, "2024-03-31 01:30:00"},
      {march_0230, kLocalTimeMoveIfSkipped | kLocalTimeLaterIfTwice, true, "2024-03-31 01:30:00"},
      {october_0230, kLocalTimeFailIfSkipped, true, "2024-10-27 00:30:00"},
      {october_0230, kLocalTimeFailIfSkipped | kLocalTimeLaterIfTwice, true, "2024-10-27 01:30:00"},
      {OleDate(2024, 7, 1, 12, 0), kLocalTimeFailIfSkipped, true, "2024-07-01 10:00:00"},
      {OleDate(2024, 1, 1, 12, 0), kLocalTimeFailIfSkipped | kLocalTimeLaterIfTwice, true, "2024-01-01 11:00:00"},
  };
  for (const auto& c : sets) {
    // A known valid starting value separates the effects of a failure: the flag is cleared, but
    // the number stays at 45000.0.
    CCommonDateTime t(45000.0, 0);
    EXPECT_EQ(t.SetLocalDateTime(c.local, c.flags, &cet), c.ok) << c.local << " flags " << c.flags;
    EXPECT_EQ(t.IsValid(), c.ok);
    if (c.ok) {
      EXPECT_EQ(U8(t.Format(u"%Y-%m-%d %H:%M:%S", 0)), c.utc) << c.local << " flags " << c.flags;
    } else {
      EXPECT_EQ(t.GetDateTime(true), 45000.0) << "the value stays as it was";
    }
  }
  // The constructors in mode 1 use flags 1.
  EXPECT_FALSE(CCommonDateTime(march_0230, 1, &cet).IsValid());
  // 00:30 UTC is the earlier of the two instants with local time 02:30, the same choice as
  // SetLocalDateTime makes without the later flag.
  EXPECT_EQ(U8(CCommonDateTime(St(2024, 10, 27, 2, 30), 1, &cet).Format(u"%H:%M", 0)), "00:30");
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DATE;
  v.date = october_0230;
  EXPECT_EQ(U8(CCommonDateTime(v, 1, &cet).Format(u"%H:%M", 0)), "00:30");
}

TEST(DateTimeTest, UtcAndLocalAcrossTheSwitches) {
  const TIME_ZONE_INFORMATION cet = CentralEurope();
  struct Case {
    DATE utc;
    const char* local;
    bool daylight;
    int compare_local;  // the local time read back takes the earlier of two instants
  };
  // The zone's rules apply to years long before they existed, so 1850 has summer time. The 1899
  // case crosses the epoch: -1.9792 is 23:30, and plainly adding 1/24 would give -1.9375, which is
  // 22:30 on the same day, instead of 00:30 on the next.
  const Case cases[] = {
      {OleDate(2024, 3, 31, 0, 59, 59), "2024-03-31 01:59:59 CET +0100", false, 0},
      {OleDate(2024, 3, 31, 1, 0, 0), "2024-03-31 03:00:00 CEST +0200", true, 0},
      {OleDate(2024, 10, 27, 0, 59, 59), "2024-10-27 02:59:59 CEST +0200", true, 0},
      {OleDate(2024, 10, 27, 1, 0, 0), "2024-10-27 02:00:00 CET +0100", false, 1},
      {OleDate(2024, 12, 31, 23, 30, 0), "2025-01-01 00:30:00 CET +0100", false, 0},
      {OleDate(1850, 7, 1, 12, 0, 0), "1850-07-01 14:00:00 CEST +0200", true, 0},
      {OleDate(1899, 12, 29, 23, 30, 0), "1899-12-30 00:30:00 CET +0100", false, 0},
  };
  for (const auto& c : cases) {
    const CCommonDateTime t(c.utc, 0);
    EXPECT_EQ(U8(t.FormatLocal(u"%Y-%m-%d %H:%M:%S %Z %z", &cet)), c.local) << c.utc;
    // The false says that the given value is in UTC. Local times would be ambiguous in the doubled
    // hour.
    EXPECT_EQ(CCommonDateTime::IsDaylightTime(c.utc, false, &cet), c.daylight) << c.utc;
    const DATE local = t.GetLocalDateTime(true, &cet);
    EXPECT_EQ(CCommonDateTime::DateToSystemTime(local).wHour, t.GetLocalHour(&cet));
    // 01:00 UTC on 27 October shows as 02:00, which read back means 00:00 UTC. The object is then
    // the later of the two, so the result is 1.
    EXPECT_EQ(t.CompareLocal(local, &cet), c.compare_local) << c.utc;
    EXPECT_EQ(t.ToLocalVariant(true, &cet).date, local);
    EXPECT_EQ(t.GetLocalSecond(&cet), t.GetSecond());
  }
  EXPECT_EQ(U8(CCommonDateTime(OleDate(2024, 7, 1, 12), 0).FormatLocal(u"%H", &cet)), "14");

  // Switch instants and biases.
  CCommonDateTime on(false), off(false);
  CCommonDateTime::GetSwitchTimes(2024, on, off, &cet);
  ASSERT_TRUE(on.IsValid() && off.IsValid());
  // 02:00 at UTC+1 and 03:00 at UTC+2 are both 01:00 UTC. The calls below, with true as third
  // argument, give those same switches as local wall-clock times.
  EXPECT_EQ(U8(on.Format(u"%Y-%m-%d %H:%M", 0)), "2024-03-31 01:00");
  EXPECT_EQ(U8(off.Format(u"%Y-%m-%d %H:%M", 0)), "2024-10-27 01:00");
  EXPECT_EQ(CCommonDateTime::GetSwitchTime(2024, true, true, &cet), OleDate(2024, 3, 31, 2));
  EXPECT_EQ(CCommonDateTime::GetSwitchTime(2024, false, true, &cet), OleDate(2024, 10, 27, 3));
  EXPECT_EQ(CCommonDateTime::GetSwitchTime(2025, true, true, &cet), OleDate(2025, 3, 30, 2));
  int daylight = 0, standard = 0;
  // The two results are totals that include Bias: -60 - 60 = -120 for daylight time and -60 + 0 =
  // -60 for standard time.
  CCommonDateTime::GetBiasMinutes(daylight, standard, &cet);
  EXPECT_EQ(daylight, -120);
  EXPECT_EQ(standard, -60);
  EXPECT_NEAR(CCommonDateTime::GetDaylightDelta(&cet), 1.0 / 24, 1e-15);

  // A zone without daylight rules never switches.
  const TIME_ZONE_INFORMATION tokyo = FromRule("JST-9");
  CCommonDateTime::GetSwitchTimes(2024, on, off, &tokyo);
  // Both objects were valid after the previous call, so GetSwitchTimes must clear them when the
  // zone has no switches.
  EXPECT_FALSE(on.IsValid());
  EXPECT_FALSE(off.IsValid());
  EXPECT_FALSE(CCommonDateTime::IsDaylightTime(OleDate(2024, 7, 1), false, &tokyo));
  EXPECT_EQ(CCommonDateTime::CheckLocalTime(OleDate(2024, 3, 31, 2, 30), &tokyo), kLocalTimeNormal);
  EXPECT_EQ(U8(CCommonDateTime(OleDate(2024, 7, 1, 20), 0).FormatLocal(u"%d %H %Z %z", &tokyo)), "02 05 JST +0900");
  CCommonDateTime::GetBiasMinutes(daylight, standard, &tokyo);
  EXPECT_EQ(daylight, -540);
  EXPECT_EQ(standard, -540);

  // The southern hemisphere: daylight time spans the turn of the year.
  const TIME_ZONE_INFORMATION sydney = FromRule("AEST-10AEDT,M10.1.0,M4.1.0/3");
  // Daylight time starts later in the year than it ends, so January and December count as daylight
  // time and July does not. A test for dates between the two switches would have to be inverted
  // here.
  EXPECT_TRUE(CCommonDateTime::IsDaylightTime(OleDate(2024, 1, 15), false, &sydney));
  EXPECT_FALSE(CCommonDateTime::IsDaylightTime(OleDate(2024, 7, 15), false, &sydney));
  EXPECT_TRUE(CCommonDateTime::IsDaylightTime(OleDate(2024, 12, 15), false, &sydney));
  EXPECT_EQ(U8(CCommonDateTime(OleDate(2024, 1, 15), 0).FormatLocal(u"%H %Z", &sydney)), "11 AEDT");
  EXPECT_EQ(CCommonDateTime::CheckLocalTime(OleDate(2024, 10, 6, 2, 30), &sydney), kLocalTimeSkipped);
  EXPECT_EQ(CCommonDateTime::CheckLocalTime(OleDate(2024, 4, 7, 2, 30), &sydney), kLocalTimeTwice);

  // "The last Sunday" of a February whose 29th is a Sunday.
  TIME_ZONE_INFORMATION feb = cet;
  // Occurrence 5 means the last one, whether or not a fifth exists: February 2004 has Sundays on
  // 1, 8, 15, 22 and 29, February 2005 has its last on the 27th.
  feb.DaylightDate = St(0, 2, 5, 2);
  EXPECT_EQ(CCommonDateTime::GetSwitchTime(2004, true, true, &feb), OleDate(2004, 2, 29, 2));
  EXPECT_EQ(CCommonDateTime::GetSwitchTime(2005, true, true, &feb), OleDate(2005, 2, 27, 2));
}

// Europe/Dublin keeps its "standard" time in summer: the rule's daylight
// state is an hour behind. The record swaps the states, so the skipped and
// the repeated hour are those of every other European zone.
TEST(DateTimeTest, NegativeDaylightSavingTimeSwapsTheStates) {
  const TIME_ZONE_INFORMATION dublin = FromRule("IST-1GMT0,M10.5.0,M3.5.0/1");
  // The rule's daylight state, GMT, becomes the record's standard state, and IST becomes daylight
  // time one hour ahead. Names and switch dates change places along with the offsets.
  EXPECT_EQ(dublin.Bias, 0);
  EXPECT_EQ(dublin.StandardBias, 0);
  EXPECT_EQ(dublin.DaylightBias, -60);
  EXPECT_EQ(std::u16string(dublin.StandardName), u"GMT");
  EXPECT_EQ(std::u16string(dublin.DaylightName), u"IST");
  // The March switch is the end of the rule's daylight state, given as 01:00 on the GMT clock.
  // October has no explicit time, so it is 02:00 on the IST clock.
  EXPECT_EQ(Fields(dublin.DaylightDate), "0000-03-05 01:00:00.000 dow 0");
  EXPECT_EQ(Fields(dublin.StandardDate), "0000-10-05 02:00:00.000 dow 0");

  const LocalCase cases[] = {
      {OleDate(2024, 3, 31, 1, 30), kLocalTimeSkipped},  // 01:00 GMT becomes 02:00 IST
      {OleDate(2024, 3, 31, 0, 59, 59), kLocalTimeNormal},
      {OleDate(2024, 3, 31, 2, 0), kLocalTimeNormal},
      {OleDate(2024, 10, 27, 1, 30), kLocalTimeTwice},  // 02:00 IST becomes 01:00 GMT
      {OleDate(2024, 10, 27, 2, 0), kLocalTimeNormal},
      {OleDate(2024, 7, 1, 1, 30), kLocalTimeNormal},
  };
  for (const auto& c : cases) EXPECT_EQ(CCommonDateTime::CheckLocalTime(c.local, &dublin), c.kind) << c.local;
  EXPECT_FALSE(CCommonDateTime(OleDate(2024, 3, 31, 1, 30), 1, &dublin).IsValid()) << "a time that does not exist";
  EXPECT_EQ(U8(CCommonDateTime(OleDate(2024, 7, 1, 12), 0).FormatLocal(u"%H:%M %Z %z", &dublin)), "13:00 IST +0100");
  EXPECT_EQ(U8(CCommonDateTime(OleDate(2024, 1, 15, 12), 0).FormatLocal(u"%H:%M %Z %z", &dublin)), "12:00 GMT +0000");
  CCommonDateTime later(false);
  // 01:30 occurs at 00:30 UTC in IST and at 01:30 UTC in GMT; the flag picks the second.
  ASSERT_TRUE(later.SetLocalDateTime(OleDate(2024, 10, 27, 1, 30), kLocalTimeLaterIfTwice, &dublin));
  EXPECT_EQ(U8(later.Format(u"%H:%M", 0)), "01:30") << "the later instant is in GMT";
}

// Seconds since 1970 and OLE dates.
DATE FromUnix(long long seconds) { return seconds / 86400.0 + 25569.0; }
// Plain arithmetic on the DATE works for days from the epoch on, where the fraction is added; the
// callers stay within the years around 2000 to 2038. 25569 is the day number of 1 January 1970,
// and rounding removes the small error of the day fraction.
long long ToUnix(DATE dt) { return std::llround((dt - 25569.0) * 86400.0); }

// The C library's offset (local - UTC, in seconds) at a UTC instant, for the
// zone currently in TZ.
long OffsetAt(long long t) {
  const time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  // localtime_r need not look at TZ again by itself, so whoever changes the variable has to call
  // tzset before using this function. tm_gmtoff is an extension of the platform's C library,
  // positive east of Greenwich.
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

// The first instant of year's UTC span at which the offset becomes `to`,
// found by the C library; -1 when there is none.
long long TransitionTo(long offset_to, int year) {
  // Widened by a day on both sides, because a local year starts and ends up to some hours away
  // from the UTC year.
  const long long begin = ToUnix(OleDate(year, 1, 1)) - 86400;
  const long long end = ToUnix(OleDate(year + 1, 1, 1)) + 86400;
  // Looks for a three-hour step across which the offset turns into the wanted one. This relies on
  // an offset lasting longer than one step, which holds for the rules used here.
  for (long long t = begin; t < end; t += 3 * 3600) {
    if (OffsetAt(t) != offset_to && OffsetAt(t + 3 * 3600) == offset_to) {
      long long lo = t, hi = t + 3 * 3600;  // offset at lo differs, at hi it is the new one
      // Halves the bracket while the offset at lo differs and the one at hi is already new. When
      // they are one second apart, hi is the first second with the new offset; three hours take
      // about 14 rounds.
      while (hi - lo > 1) {
        const long long mid = lo + (hi - lo) / 2;
        (OffsetAt(mid) == offset_to ? hi : lo) = mid;
      }
      return hi;
    }
  }
  return -1;
}

// Switch times outside the day, and ordinary ones, against the C library's
// own reading of the same rules, year by year.
TEST(DateTimeTest, SwitchInstantsFollowTheRuleAsTheCLibraryReadsIt) {
  // The last rule shows the arithmetic: -30 hours from the last Wednesday of February is the
  // Monday before at 18:00, and 100 hours from the first Monday of November is Friday at 04:00.
  const char* const rules[] = {
      "IST-2IDT,M3.4.4/26,M10.5.0",         // Asia/Jerusalem: the Friday after the 4th Thursday, 02:00
      "<-04>4<-03>,M9.1.6/24,M4.1.6/24",    // America/Santiago: the first Saturday, 24:00
      "<-02>2<-01>,M3.5.0/-1,M10.5.0/0",    // America/Nuuk: the day before the last Sunday, 23:00
      "<-01>1<+00>,M3.5.0/0,M10.5.0/1",     // 00:00 and 01:00, within the day
      "IST-1GMT0,M10.5.0,M3.5.0/1",         // Europe/Dublin, negative
      "CET-1CEST,M3.5.0,M10.5.0/3",
      "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",  // half an hour of daylight time
      "AAA3BBB,M2.5.3/-30,M11.1.1/100",     // far outside the day, both ways
  };
  const char* const old_tz = getenv("TZ");
  // Copied at once, because setenv may invalidate the text that getenv returned. The pointer
  // itself serves later just to tell an unset TZ from an empty one.
  const std::string saved = old_tz != nullptr ? old_tz : "";
  for (const char* rule : rules) {
    const TIME_ZONE_INFORMATION tz = FromRule(rule);
    ASSERT_EQ(setenv("TZ", rule, 1), 0);
    // Makes the C library take up the new rule before OffsetAt is called.
    tzset();
    // Bias counts from local time to UTC in minutes and tm_gmtoff the other way in seconds, hence
    // the sign change and the factor 60: central Europe gives -(-60 - 60) * 60 = 7200.
    const long daylight_offset = -(tz.Bias + tz.DaylightBias) * 60;
    const long standard_offset = -(tz.Bias + tz.StandardBias) * 60;
    for (int year = 2000; year <= 2037; ++year) {  // a 32-bit time_t ends in 2038
      CCommonDateTime on(false), off(false);
      CCommonDateTime::GetSwitchTimes(year, on, off, &tz);
      ASSERT_TRUE(on.IsValid() && off.IsValid()) << rule;
      const long long want_on = TransitionTo(daylight_offset, year);
      const long long want_off = TransitionTo(standard_offset, year);
      EXPECT_EQ(ToUnix(on.GetDateTime(true)), want_on) << rule << " " << year << " daylight";
      EXPECT_EQ(ToUnix(off.GetDateTime(true)), want_off) << rule << " " << year << " standard";
      // Either side of each switch the local time is the C library's. (At
      // the very instant a switch into daylight time that spans the turn of
      // the year still counts as standard time.)
      for (long long t : {want_on - 60, want_on + 60, want_off - 60, want_off}) {
        const DATE utc = FromUnix(t);
        // The difference between converted and original seconds is the offset that UtcToLocal
        // applied, so it can be compared with the C library's directly.
        EXPECT_EQ(ToUnix(CCommonDateTime::UtcToLocal(utc, &tz)) - t, OffsetAt(t)) << rule << " at " << t;
      }
    }
  }
  if (old_tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // Setting an empty value instead would not restore the old state, since an empty TZ is not the
    // same as an unset one.
    unsetenv("TZ");
  }
  tzset();

  // Jerusalem in 2024: daylight time from Friday 29 March 02:00 (not the 22nd).
  const TIME_ZONE_INFORMATION jerusalem = FromRule("IST-2IDT,M3.4.4/26,M10.5.0");
  CCommonDateTime on(false), off(false);
  CCommonDateTime::GetSwitchTimes(2024, on, off, &jerusalem);
  // 02:00 at UTC+2 is midnight UTC. 2024 has its fourth Thursday on 28 March, so the Friday after
  // it is the 29th.
  EXPECT_EQ(U8(on.Format(u"%Y-%m-%d %H:%M", 0)), "2024-03-29 00:00");
  EXPECT_EQ(CCommonDateTime::CheckLocalTime(OleDate(2024, 3, 29, 2, 30), &jerusalem), kLocalTimeSkipped);
  EXPECT_EQ(CCommonDateTime::CheckLocalTime(OleDate(2024, 3, 22, 2, 30), &jerusalem), kLocalTimeNormal);
  // A copy of the record is the same zone.
  const TIME_ZONE_INFORMATION copy = jerusalem;
  // A copy carries nothing but the record's own contents, so the shift to the day after the fourth
  // Thursday must be recoverable from those.
  EXPECT_EQ(CCommonDateTime::GetSwitchTime(2024, true, true, &copy), OleDate(2024, 3, 29, 2));
  EXPECT_FALSE(CCommonDateTime::IsDaylightTime(OleDate(2024, 3, 28, 12), false, &copy));
}

TEST(DateTimeTest, ComparisonsFollowTheInstants) {
  const DATE a = OleDate(2024, 1, 1, 12);
  const CCommonDateTime t(a, 0);
  // The result is -1, 0 or 1 as the object lies before, at or after the argument, and a single
  // millisecond is enough to decide.
  EXPECT_EQ(t.Compare(a), 0);
  EXPECT_EQ(t.Compare(a + kMs), -1);
  EXPECT_EQ(t.Compare(a - kMs), 1);
  EXPECT_EQ(t.Compare(St(2024, 1, 1, 12)), 0);
  EXPECT_EQ(t.Compare(St(2024, 1, 1, 12, 0, 0, 1)), -1);
  EXPECT_EQ(t.Compare(CCommonDateTime(a - kSecond, 0).ToFileTime()), 1);
  const TIME_ZONE_INFORMATION cet = CentralEurope();
  EXPECT_EQ(t.CompareLocal(St(2024, 1, 1, 13), &cet), 0);
  // 12:30 in central Europe in January is 11:30 UTC, earlier than the object's 12:00 UTC, so the
  // object compares as later.
  EXPECT_EQ(t.CompareLocal(OleDate(2024, 1, 1, 12, 30), &cet), 1);
  EXPECT_EQ(t.CompareLocal(CCommonDateTime(OleDate(2024, 1, 1, 14), 0).ToFileTime(), &cet), -1);

  // Before 1900 the later time of a day has the smaller double.
  const CCommonDateTime morning(-1.25, 0), evening(-1.75, 0), next_day(-0.25, 0), day_before(-2.9, 0);
  // -1.25 is 06:00 and -1.75 is 18:00 on 29 December, -0.25 is 06:00 on the 30th, and -2.9 is
  // 21:36 on the 28th. Comparing the raw numbers would put evening before morning.
  EXPECT_TRUE(morning < evening);
  EXPECT_TRUE(evening < next_day);
  EXPECT_TRUE(day_before < morning);
  EXPECT_TRUE(CCommonDateTime(-0.5, 0) == CCommonDateTime(0.5, 0)) << "the same instant, twice encoded";

  const CCommonDateTime b(a + kMs, 0);
  EXPECT_TRUE(t < b && t <= b && b > t && b >= t && t != b && !(t == b));
  EXPECT_TRUE(t <= t && t >= t && t == t && !(t != t) && !(t < t));
}

TEST(DateTimeTest, CopiesAndVariants) {
  CCommonDateTime t(45292.25, 0);
  CCommonDateTime copy(t);
  EXPECT_EQ(copy.GetDateTime(true), 45292.25);
  EXPECT_TRUE(copy.IsValid());
  CCommonDateTime other(false);
  other = t;
  EXPECT_EQ(other.GetDateTime(true), 45292.25);
  EXPECT_TRUE(other.IsValid());
  // Assigning an object to itself through an alias must leave its value intact.
  CCommonDateTime& self = other;
  other = self;
  EXPECT_EQ(other.GetDateTime(true), 45292.25);

  const VARIANT v = CCommonDateTime(45292.25 + 250 * kMs, 0).ToVariant(false);
  EXPECT_EQ(v.vt, VT_DATE);
  // 250 ms are about 2.9e-6 day, far above the tolerance, so the check fails if ToVariant(false)
  // keeps them.
  EXPECT_NEAR(v.date, 45292.25, 1e-10);
  CCommonDateTime from_variant(false);
  EXPECT_TRUE(from_variant.SetDateTime(v));
  EXPECT_EQ(from_variant.GetDateTime(true), v.date);
  VARIANT i4;
  VariantInit(&i4);
  EXPECT_EQ(i4.vt, VT_EMPTY);
  i4.vt = VT_I4;
  i4.lVal = 5;
  // Both setters look at the variant's type before they touch the stored value, which the last
  // check confirms.
  EXPECT_FALSE(from_variant.SetDateTime(i4));
  EXPECT_FALSE(from_variant.SetLocalDateTime(i4, kLocalTimeFailIfSkipped));
  EXPECT_EQ(from_variant.GetDateTime(true), v.date) << "a variant of another type changes nothing";
}

TEST(DateTimeTest, NowIsTheRealTimeClockInUtc) {
  using namespace std::chrono;
  // The clock is read before and after the two objects are made, so their time must lie between
  // the readings. The bounds allow one millisecond either way because both readings are cut to
  // whole milliseconds.
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const CCommonDateTime now;
  const CCommonDateTime also_now(true);
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(now.IsValid());
  ASSERT_TRUE(also_now.IsValid());
  const double ms = std::round((now.GetDateTime(true) - 25569.0) * 86400000.0);
  EXPECT_GE(ms, before - 1);
  EXPECT_LE(ms, after + 1);
  EXPECT_LE(now, also_now);
  // The same rounded count gives the expected milliseconds, which is valid because the day offset
  // 25569 is whole and a day has whole seconds.
  EXPECT_EQ(now.GetMilliSecond(), static_cast<int>(static_cast<long long>(ms) % 1000));
}

// Random instants from 1601 to 9999 through every representation.
TEST(DateTimeTest, RandomInstantsRoundTrip) {
  const TIME_ZONE_INFORMATION cet = CentralEurope();
  // A fixed seed makes a failing run repeatable with the same standard library.
  std::mt19937_64 rng(20240101);
  const long long first = DayNumber(1601, 1, 1) * 86400000LL;
  const long long last = DayNumber(9999, 12, 31) * 86400000LL + 86399999LL;
  std::uniform_int_distribution<long long> pick(first, last);
  for (int i = 0; i < 20000; ++i) {
    const long long ms_total = pick(rng);
    // Rounds down for negative counts too. -1 ms gives day -((1 + 86399999) / 86400000) = -1 and
    // then 86399999 ms within that day; ordinary division would give day 0 and a negative time.
    long long day = ms_total >= 0 ? ms_total / 86400000 : -((-ms_total + 86399999) / 86400000);
    const long long ms_of_day = ms_total - day * 86400000;
    // Fields by the test's own walk from the day number.
    int y = 1601;
    long long left = day - DayNumber(1601, 1, 1);
    // The Gregorian calendar repeats after 146097 days, or 400 years, so whole cycles can be
    // skipped and the year loop below runs fewer than 400 times.
    y += 400 * static_cast<int>(left / 146097);  // whole Gregorian cycles first
    left %= 146097;
    while (left >= (Leap(y) ? 366 : 365)) left -= Leap(y++) ? 366 : 365;
    int m = 1;
    while (left >= MonthDays(y, m)) left -= MonthDays(y, m++);
    const int d = static_cast<int>(left) + 1;
    SYSTEMTIME st = St(y, m, d, static_cast<int>(ms_of_day / 3600000), static_cast<int>(ms_of_day / 60000 % 60),
                       static_cast<int>(ms_of_day / 1000 % 60), static_cast<int>(ms_of_day % 1000));
    st.wDayOfWeek = static_cast<std::uint16_t>(Weekday(day));
    // Decides which checks apply, since DATE values before the epoch keep whole seconds while
    // later ones keep milliseconds.
    const bool before_epoch = day < 0;

    const CCommonDateTime t(st, 0);
    ASSERT_TRUE(t.IsValid()) << Fields(st);
    const SYSTEMTIME back = t.ToSystemTime();
    if (!before_epoch) {
      ASSERT_EQ(Fields(back), Fields(st));
      ASSERT_EQ(t.GetMilliSecond(), st.wMilliseconds);
    } else {
      // No milliseconds before 1900: the nearest whole second.
      const long long got = DayNumber(back.wYear, back.wMonth, back.wDay) * 86400000LL + back.wHour * 3600000LL +
                            back.wMinute * 60000LL + back.wSecond * 1000LL;
      // Rounding to the nearest second can be off by half a second at most. Comparing total
      // milliseconds instead of fields lets the rounding carry into the next minute or day.
      ASSERT_LE(std::llabs(got - ms_total), 500) << Fields(st) << " -> " << Fields(back);
      ASSERT_EQ(back.wMilliseconds, 0);
    }

    // FILETIME carries milliseconds everywhere it exists.
    FILETIME ft;
    ASSERT_TRUE(support::SystemTimeToFileTime(st, &ft));
    const std::uint64_t ticks = (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
    // A millisecond is 10000 steps of 100 ns, and the first instant drawn is the FILETIME epoch,
    // so the distance from it is never negative.
    ASSERT_EQ(ticks, static_cast<std::uint64_t>(ms_total - first) * 10000u);
    const CCommonDateTime from_ft(ft, 0);
    // Holds before 1900 as well, because the FILETIME and the SYSTEMTIME route both give up the
    // milliseconds in the same way when they become a DATE.
    ASSERT_EQ(from_ft.Compare(t.GetDateTime(true)), 0) << Fields(st);
    SYSTEMTIME st_back;
    ASSERT_TRUE(support::FileTimeToSystemTime(ft, &st_back));
    ASSERT_EQ(Fields(st_back), Fields(st));
    if (!before_epoch) {
      const FILETIME ft_back = t.ToFileTime();
      ASSERT_EQ(ft_back.dwLowDateTime, ft.dwLowDateTime);
      ASSERT_EQ(ft_back.dwHighDateTime, ft.dwHighDateTime);
    }

    // VARIANT and DATE.
    const CCommonDateTime from_var(t.ToVariant(true), 0);
    ASSERT_EQ(from_var.GetDateTime(true), t.GetDateTime(true));

    // Local time and back, where the local time is unambiguous.
    const DATE local = t.GetLocalDateTime(true, &cet);
    // In the doubled hour a local time stands for two instants, and the way back would pick the
    // earlier, so those values are left out.
    if (CCommonDateTime::CheckLocalTime(local, &cet) == kLocalTimeNormal) {
      CCommonDateTime again(false);
      ASSERT_TRUE(again.SetLocalDateTime(local, kLocalTimeFailIfSkipped, &cet));
      ASSERT_NEAR(again.GetDateTime(true), t.GetDateTime(true), 1e-9) << Fields(st);
      // Adding and removing the offset leaves a small rounding error in the double. After the
      // epoch the fields and Compare must still absorb it; before it, the original milliseconds
      // are already gone.
      if (!before_epoch) {
        ASSERT_EQ(Fields(again.ToSystemTime()), Fields(st));
        ASSERT_EQ(again.Compare(t.GetDateTime(true)), 0) << Fields(st);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Locale formats.

TEST(DateTimeTest, LocaleFormats) {
  const TIME_ZONE_INFORMATION cet = CentralEurope();
  // Late enough in the evening that UTC+1 changes the date as well, so a formatter that converts
  // the time but not the day would be caught.
  const CCommonDateTime t(OleDate(2024, 3, 5, 23, 8, 9), 0);
  EXPECT_EQ(U8(t.FormatDate(0, false, LOCALE_INVARIANT)), "03/05/24");
  EXPECT_EQ(U8(t.FormatDate(0, true, LOCALE_INVARIANT)), "Tuesday, 03/05/24");
  EXPECT_EQ(U8(t.FormatTime(0, LOCALE_INVARIANT)), "23:08:09");
  EXPECT_EQ(U8(t.FormatDateTime(0, false, LOCALE_INVARIANT)), "03/05/24 23:08:09");
  // In local time the fields are those of the zone: past midnight, the next day.
  EXPECT_EQ(U8(t.FormatLocalDate(true, LOCALE_INVARIANT, &cet)), "Wednesday, 03/06/24");
  EXPECT_EQ(U8(t.FormatLocalTime(LOCALE_INVARIANT, &cet)), "00:08:09");
  EXPECT_EQ(U8(t.FormatDateTime(1, false, LOCALE_INVARIANT, &cet)), "03/06/24 00:08:09");
  EXPECT_EQ(U8(t.FormatDateTime(7, false, LOCALE_INVARIANT, &cet)), "03/05/24 23:08:09") << "any mode but 1 is UTC";
  // The user's locale always formats something; an unknown identifier nothing.
  EXPECT_FALSE(t.FormatTime(0, LOCALE_USER_DEFAULT).empty());
  EXPECT_FALSE(t.FormatDate(0, false, LOCALE_SYSTEM_DEFAULT).empty());
  EXPECT_EQ(t.FormatDate(0, false, 0x1234), u"");
  EXPECT_EQ(t.FormatTime(0, 0x1234), u"");
  EXPECT_EQ(t.FormatDateTime(0, false, 0x1234), u"") << "not a lone blank";
  // A known identifier whose locale is not installed here (or that is) is
  // either both parts or nothing.
  for (std::uint32_t lcid : {0x0411u, 0x041Fu, 0x0422u}) {
    const std::u16string both = t.FormatDateTime(0, true, lcid);
    // Whether a locale is installed depends on the machine, so the test asks FormatDate first and
    // then expects the combined form to agree. A lone blank would mean that two empty parts had
    // been joined.
    const bool installed = !t.FormatDate(0, true, lcid).empty();
    EXPECT_EQ(both.empty(), !installed) << lcid;
    EXPECT_NE(both, u" ") << lcid;
  }
  // Without calendar fields or when invalid: empty.
  EXPECT_EQ(CCommonDateTime(1e9, 0).FormatDate(0, false, LOCALE_INVARIANT), u"");
  // The copy keeps a good value and loses just the flag, so the empty results come from the flag
  // alone.
  CCommonDateTime invalid(t);
  invalid.SetValid(false);
  EXPECT_EQ(invalid.FormatTime(0, LOCALE_INVARIANT), u"");
  EXPECT_EQ(invalid.FormatDate(0, true, LOCALE_INVARIANT), u"");
}

// ---------------------------------------------------------------------------
// The default zone.

CT_CHILD(default_zone_is_central_europe) {
  // TZ came from the parent's environment before the library was loaded.
  const TIME_ZONE_INFORMATION& tz = CCommonDateTime::GetDefaultTimeZone();
  const TIME_ZONE_INFORMATION cet = CentralEurope();
  // The return value becomes the child's exit code: 0 for success and a different number for each
  // failed check, so the parent's failure message shows which one it was.
  if (tz.Bias != cet.Bias || tz.DaylightBias != cet.DaylightBias || tz.StandardBias != cet.StandardBias) return 1;
  // A bytewise comparison is sound here because SYSTEMTIME consists of eight 16-bit fields with no
  // padding between them.
  if (std::memcmp(&tz.DaylightDate, &cet.DaylightDate, sizeof(SYSTEMTIME)) != 0) return 2;
  if (std::memcmp(&tz.StandardDate, &cet.StandardDate, sizeof(SYSTEMTIME)) != 0) return 3;
  if (std::u16string(tz.DaylightName) != u"CEST") return 4;
  // A null record means this one.
  if (support::ToUtf8(CCommonDateTime(OleDate(2024, 7, 1, 12), 0).FormatLocal(u"%H %Z")) != "14 CEST") return 5;
  return 0;
}

// The offset 330 minutes ahead of UTC and the absence of a switch month come from the rule text at
// the end of the zone file that the parent writes.
CT_CHILD(default_zone_from_zone_file) {
  const TIME_ZONE_INFORMATION& tz = CCommonDateTime::GetDefaultTimeZone();
  return tz.Bias == -330 && tz.DaylightDate.wMonth == 0 ? 0 : 1;
}

// Runs in child processes because the default zone is taken from the environment when the library
// starts, too early for a running test to influence it.
TEST(DateTimeTest, DefaultZoneIsCapturedFromTheLocalRule) {
  cttest::ChildOptions options;
  options.extra_env = {"TZ=CET-1CEST,M3.5.0,M10.5.0/3"};
  EXPECT_EQ(cttest::RunChild("default_zone_is_central_europe", {}, options), 0);

  cttest::TempRoot root;
  // Builds the smallest version 2 zone file: a 44-byte header made of five bytes of magic and
  // version, 15 reserved bytes and six four-byte counts, all zero. With no transitions listed, the
  // footer rule is the source of the offset.
  std::string tzif = "TZif2";
  tzif.append(15, '\0');
  tzif.append(24, '\0');
  // The right-hand side is built completely before it is appended, so the result is two identical
  // headers followed by the footer between its line breaks. The format requires the second header
  // for version 2.
  tzif += tzif + "\nIST-5:30\n";
  cttest::WriteFile(root / "zones/Asia/Test", tzif);
  cttest::ChildOptions file_options;
  // TZ names the zone relative to TZDIR, so the lookup goes to the temporary directory and not to
  // the system's zone files.
  file_options.extra_env = {"TZ=Asia/Test", "TZDIR=" + (root / "zones")};
  EXPECT_EQ(cttest::RunChild("default_zone_from_zone_file", {}, file_options), 0);
}

TEST(DateTimeTest, TestsMaySetTheDefaultZone) {
  // A copy, not a reference, so it still holds the old zone after the default has been replaced.
  // It is set back at the end because later tests in the process share the default.
  const TIME_ZONE_INFORMATION saved = CCommonDateTime::GetDefaultTimeZone();
  CCommonDateTime::SetDefaultTimeZone(CentralEurope());
  const CCommonDateTime t(OleDate(2024, 1, 1, 12), 0);
  EXPECT_EQ(U8(t.FormatLocal(u"%H %Z")), "13 CET");
  EXPECT_EQ(t.GetLocalHour(), 13);
  EXPECT_EQ(CCommonDateTime::CheckLocalTime(OleDate(2024, 3, 31, 2, 30)), kLocalTimeSkipped);
  CCommonDateTime::SetDefaultTimeZone(FromRule("UTC0"));
  // The same object answers differently after the default changes, so the zone is looked up at the
  // time of the call and not stored at construction.
  EXPECT_EQ(t.GetLocalHour(), 12);
  CCommonDateTime::SetDefaultTimeZone(saved);
}

}  // namespace

namespace {

// The current time of a new date-time is the clock's reading to the
// millisecond, with the very bits that the conversion of its fields gives,
// across second boundaries (about a second of readings).
TEST(DateTimeNow, EveryReadingIsTheConversionOfItsOwnFields) {
  // The steady clock bounds the loop, so adjustments of the system time can't shorten or stretch
  // it. 1100 ms are enough to include at least one change of second.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
  int readings = 0;
  DATE last = 0.0;
  while (std::chrono::steady_clock::now() < end) {
    // The reading is enclosed by two conversions of the system time. They can be compared as plain
    // numbers, since current dates are positive and the double then grows with time.
    const DATE before = CCommonDateTime::SystemTimeToDate(support::GetSystemTime(), true);
    const DATE now = CCommonDateTime().GetDateTime(true);
    const DATE after = CCommonDateTime::SystemTimeToDate(support::GetSystemTime(), true);
    ASSERT_LE(before, now);
    ASSERT_LE(now, after);
    // Successive readings may be equal within a millisecond but must not go backwards.
    ASSERT_GE(now, last);
    const SYSTEMTIME st = CCommonDateTime::DateToSystemTime(now);
    const DATE again = CCommonDateTime::SystemTimeToDate(st, true);
    // Compares bits, so a value computed by another route that differs in the last place fails
    // even though it would show the same time.
    ASSERT_EQ(std::memcmp(&again, &now, sizeof now), 0) << "reading " << readings;
    last = now;
    ++readings;
  }
  // A low floor that shows the loop did take many readings and was not stalled.
  EXPECT_GT(readings, 100);
}

}  // namespace
