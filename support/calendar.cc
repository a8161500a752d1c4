/*
 * Maps dates to day numbers and back in whole 400-year blocks of 146097 days, and moves OLE dates
 * on and off a linear scale where ordinary addition and comparison work.
 */
#include "support/calendar.h"

#include <cmath>

namespace support {

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day last: 1 January 1970 becomes year 1969, day 306.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// The remainder lies in -6 to 6, so adding 11 keeps it positive; day 0 gives 4, Thursday.
int WeekdayFromDays(std::int64_t days) { return static_cast<int>(((days % 7) + 11) % 7); }

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// m must be 1 to 12, as it indexes the table unchecked.
unsigned DaysInMonth(std::int64_t y, unsigned m) {
  return m == 2 && IsLeap(y) ? 29 : static_cast<unsigned>(kDaysPerMonth[m - 1]);
}

double ToLinear(DATE dt) {
  if (dt >= 0.0) return dt;
  // -1.25 has day -1 and time 0.25, so it becomes -0.75.
  const double day = std::trunc(dt);
  return day + (day - dt);
}

DATE FromLinear(double linear) {
  if (linear >= 0.0) return linear;
  const double day = std::floor(linear);
  return day - (linear - day);
}

DATE AddDays(DATE dt, double days) { return FromLinear(ToLinear(dt) + days); }

std::int64_t LinearMs(DATE dt) { return std::llround(ToLinear(dt) * kMsPerDay); }

}  // namespace support
