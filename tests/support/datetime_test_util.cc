/*
 * Implements the calendar arithmetic, record builders and zone records that the date-time tests
 * measure the library against. DayNumber is the base: it counts days by walking years and months,
 * and OleDate adds the time of day in the DATE encoding. Months and days count from 1, and nothing
 * here checks its arguments.
 */
#include "support/datetime_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "support/text.h"

namespace dttest {

bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int MonthDays(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : days[m - 1];
}
long long DayNumber(int y, int m, int d) {
  long long n = 2;
  for (int k = 1900; k < y; ++k) n += Leap(k) ? 366 : 365;
  // Years before 1900 are taken off in full and the months added back: 30 December 1899 is 2 - 365
  // + 334 + 29 = 0.
  for (int k = y; k < 1900; ++k) n -= Leap(k) ? 366 : 365;
  for (int k = 1; k < m; ++k) n += MonthDays(y, k);
  return n + d - 1;
}
double OleDate(int y, int m, int d, int hh, int mm, int ss) {
  const long long day = DayNumber(y, m, d);
  const double frac = (hh * 3600 + mm * 60 + ss) / 86400.0;
  return day >= 0 ? day + frac : day - frac;
}
// The second step keeps negative days in range: day -8 gives -2, then 5, a Friday.
int Weekday(long long day_number) { return static_cast<int>(((day_number + 6) % 7 + 7) % 7); }

SYSTEMTIME St(int y, int mo, int d, int h, int mi, int s, int ms) {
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

std::string Fields(const SYSTEMTIME& st) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u dow %u", st.wYear, st.wMonth, st.wDay,
                st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, st.wDayOfWeek);
  return buf;
}

std::string U8(const std::u16string& s) { return support::ToUtf8(s); }

TIME_ZONE_INFORMATION CentralEurope() {
  TIME_ZONE_INFORMATION tz{};
  tz.Bias = -60;
  tz.StandardBias = 0;
  tz.DaylightBias = -60;
  tz.DaylightDate = St(0, 3, 5, 2);
  tz.StandardDate = St(0, 10, 5, 3);
  // Eight bytes are three UTF-16 units and the terminator.
  std::memcpy(tz.StandardName, u"CET", 8);
  std::memcpy(tz.DaylightName, u"CEST", 10);
  return tz;
}

TIME_ZONE_INFORMATION FromRule(const char* rule) {
  TIME_ZONE_INFORMATION tz;
  EXPECT_TRUE(support::TimeZoneFromPosixRule(rule, &tz)) << rule;
  return tz;
}

}  // namespace dttest
