// Helpers of the date-time tests: calendar arithmetic of the tests' own,
// records built and shown field by field, and the zones several tests use.
#pragma once

#include <cstdint>
#include <string>

#include "support/datetime.h"

namespace dttest {

inline constexpr double kMs = 1.0 / 86400000.0;
inline constexpr double kSecond = 1.0 / 86400.0;

// Calendar arithmetic of the test's own, written differently from the
// library's: days counted year by year and month by month from 1 January 1900.
bool Leap(int y);
int MonthDays(int y, int m);
// Days since 30 December 1899 (1 January 1900 is day 2).
long long DayNumber(int y, int m, int d);
// The OLE encoding: before the epoch the day counts down, the time of day up.
double OleDate(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0);
// Sunday = 0; 30 December 1899 was a Saturday.
int Weekday(long long day_number);

SYSTEMTIME St(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0);
std::string Fields(const SYSTEMTIME& st);
std::string U8(const std::u16string& s);

// Central Europe: UTC+1, daylight time UTC+2 from the last Sunday of March
// 02:00 to the last Sunday of October 03:00.
TIME_ZONE_INFORMATION CentralEurope();
// The record of a rule, which has to be understood.
TIME_ZONE_INFORMATION FromRule(const char* rule);

// A local time and what CheckLocalTime says of it.
struct LocalCase {
  DATE local;
  int kind;
};

}  // namespace dttest
