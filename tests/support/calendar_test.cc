// The calendar and the conversions between SYSTEMTIME, DATE and FILETIME,
// against the tests' own arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "support/datetime.h"
#include "support/datetime_test_util.h"

namespace {

using namespace dttest;

// ---------------------------------------------------------------------------
// Calendar conversions against independent values.

TEST(DateTimeTest, KnownDatesAndTheirRepresentations) {
  struct Case {
    DATE dt;
    const char* fields;
    std::uint64_t filetime;  // 0: none (before 1601)
  };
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
  const DATE outside[] = {-657435.0, -657434.0 - 86399.0 * kSecond - 1.0, 2958466.0,
                          2958465.0 + 86399.9996 * kSecond, 1e300, -1e300, std::nan(""), INFINITY,
                          // So large that their milliseconds overflow into infinity.
                          2.1e300, 3e300, std::numeric_limits<double>::max()};
  for (DATE dt : outside) {
    EXPECT_EQ(Fields(CCommonDateTime::DateToSystemTime(dt)), Fields(SYSTEMTIME{})) << dt;
    if (dt > 0.0) {
      EXPECT_EQ(CCommonDateTime::RemoveMilliSeconds(dt), dt) << "no date: nothing to remove";
    }
    const FILETIME ft = CCommonDateTime::DateToFileTime(dt);
    EXPECT_EQ(ft.dwLowDateTime | ft.dwHighDateTime, 0u) << dt;
  }
  // The milliseconds are split off first: 23:59:59.600 on the last day still converts.
  EXPECT_EQ(Fields(CCommonDateTime::DateToSystemTime(2958465.0 + 86399.6 * kSecond)),
            "9999-12-31 23:59:59.600 dow 5");
  SYSTEMTIME none;
  EXPECT_FALSE(support::VariantTimeToSystemTime(2958465.0 + 86399.6 * kSecond, &none))
      << "rounds into year 10000";
  // Years 100..1600 have dates but no FILETIME.
  const FILETIME early = CCommonDateTime(-200000.0, 0).ToFileTime();
  EXPECT_EQ(early.dwLowDateTime | early.dwHighDateTime, 0u);
  // SYSTEMTIME fields that name no date.
  const SYSTEMTIME bad[] = {
      St(2023, 2, 29),    St(2024, 0, 1),        St(2024, 13, 1),          St(2024, 4, 31), St(2024, 1, 0),
      St(2024, 1, 1, 24), St(2024, 1, 1, 0, 60), St(2024, 1, 1, 0, 0, 60), St(99, 12, 31),  St(10000, 1, 1)};
  for (const auto& st : bad) {
    DATE dt = 1.0;
    EXPECT_FALSE(support::SystemTimeToVariantTime(st, &dt)) << Fields(st);
    EXPECT_EQ(CCommonDateTime::SystemTimeToDate(st, true), 0.0) << Fields(st);
    CCommonDateTime t(45292.0, 0);
    EXPECT_FALSE(t.SetDateTime(st)) << Fields(st);
    EXPECT_FALSE(t.IsValid()) << "a failed conversion is no success: " << Fields(st);
  }
  FILETIME huge{0, 0x80000000u};
  SYSTEMTIME st;
  EXPECT_FALSE(support::FileTimeToSystemTime(huge, &st));
  CCommonDateTime t(45292.0, 0);
  EXPECT_FALSE(t.SetDateTime(huge));
  // Beyond year 9999 a FILETIME has fields but no DATE.
  const FILETIME y20000{0, 0x7FFFFFFFu};
  EXPECT_TRUE(support::FileTimeToSystemTime(y20000, &st));
  EXPECT_GT(st.wYear, 9999);
  EXPECT_FALSE(CCommonDateTime(y20000, 0).IsValid());
}

TEST(DateTimeTest, EveryDayOfTheRangeAgainstAnIndependentCount) {
  // A day every 17 days from year 100 to 9999, at a time of day that walks
  // through the whole day.
  int y = 100, m = 1, d = 1;
  long long expected = DayNumber(100, 1, 1);
  int secs = 0;
  int checked = 0;
  while (y <= 9999) {
    const int hh = secs / 3600, mm = secs / 60 % 60, ss = secs % 60;
    const DATE dt = CCommonDateTime::SystemTimeToDate(St(y, m, d, hh, mm, ss), true);
    const double frac = secs / 86400.0;
    ASSERT_NEAR(dt, expected >= 0 ? expected + frac : expected - frac, 1e-9) << y << "-" << m << "-" << d;
    const SYSTEMTIME st = CCommonDateTime::DateToSystemTime(dt);
    ASSERT_EQ(Fields(st), Fields([&] {
                SYSTEMTIME w = St(y, m, d, hh, mm, ss);
                w.wDayOfWeek = static_cast<std::uint16_t>(Weekday(expected));
                return w;
              }()));
    ASSERT_EQ(CCommonDateTime::GetDayOfWeek(y, m, d), Weekday(expected));
    ++checked;
    // Advance 17 days by hand.
    for (int k = 0; k < 17; ++k) {
      ++expected;
      if (++d > MonthDays(y, m)) {
        d = 1;
        if (++m > 12) {
          m = 1;
          ++y;
        }
      }
    }
    secs = (secs + 7919) % 86400;
  }
  EXPECT_GT(checked, 200000);
}

TEST(DateTimeTest, DayOfWeekLeapYearsAndAm) {
  struct Case {
    int y, m, d, want;
  };
  const Case cases[] = {
      {2024, 1, 1, 1},   {1970, 1, 1, 4},  {1900, 1, 1, 1},   {1601, 1, 1, 1},  {100, 1, 1, 5},
      {9999, 12, 31, 5}, {2000, 2, 29, 2}, {1899, 12, 30, 6}, {2024, 13, 1, 3},  // = 2025-01-01
      {2024, 3, 0, 4},                                                           // = 2024-02-29
      {2024, 0, 1, 5},                                                           // = 2023-12-01
      {2024, 1, 32, 4},                                                          // = 2024-02-01
      {2024, -11, 1, 0},                                                         // = 2023-01-01
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CCommonDateTime::GetDayOfWeek(c.y, c.m, c.d), c.want) << c.y << "-" << c.m << "-" << c.d;
  }
  const std::pair<int, bool> leaps[] = {{2024, true},  {2023, false}, {1900, false}, {2000, true},
                                        {2100, false}, {1600, true},  {4, true}};
  for (const auto& [year, leap] : leaps) EXPECT_EQ(CCommonDateTime::IsLeapYear(year), leap) << year;
  EXPECT_TRUE(CCommonDateTime::IsAM(St(2024, 1, 1, 0)));
  EXPECT_TRUE(CCommonDateTime::IsAM(St(2024, 1, 1, 11, 59, 59)));
  EXPECT_FALSE(CCommonDateTime::IsAM(St(2024, 1, 1, 12)));
}

}  // namespace
