// Calendar arithmetic shared by the date-time code: the proleptic Gregorian
// calendar as days since 1 January 1970, and the OLE Automation date as a
// linear day count.
#pragma once

#include <cstdint>

#include "support/win_types.h"

namespace support {

inline constexpr double kMsPerDay = 86400000.0;
inline constexpr std::int64_t kSecondsPerDay = 86400;
// The day numbers of 1 January 100 and of the day after 31 December 9999.
inline constexpr double kFirstOleDay = -657434.0;
inline constexpr double kEndOleDay = 2958466.0;

inline constexpr int kDaysPerMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Proleptic Gregorian calendar: days since 1970-01-01 and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d);

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil CivilFromDays(std::int64_t z);

// 0 = Sunday; 1 January 1970 was a Thursday.
int WeekdayFromDays(std::int64_t days);

bool IsLeap(std::int64_t y);

unsigned DaysInMonth(std::int64_t y, unsigned m);

// An OLE date before the epoch counts its day backwards but its time of day
// forwards (-1.25 is 29 December 1899 06:00), so durations and order are
// worked out on a linear day count and turned back afterwards.
double ToLinear(DATE dt);
DATE FromLinear(double linear);
DATE AddDays(DATE dt, double days);

// Order on the linear count, to the millisecond: every switch time and bias
// is a whole number of milliseconds, and this keeps a difference in the last
// bits of a double from moving an instant across a switch.
std::int64_t LinearMs(DATE dt);

}  // namespace support
