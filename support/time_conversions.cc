#include "support/time_conversions.h"

#include <cmath>
#include <cstdint>

#include "support/calendar.h"
#include "support/datetime.h"

namespace support {
namespace {

// 30 December 1899, the OLE Automation epoch, in days before 1 January 1970.
constexpr std::int64_t kOleEpochDays = 25569;
// 1 January 1601, the FILETIME epoch, in days before 1 January 1970.
constexpr std::int64_t kFileTimeEpochDays = 134774;
constexpr std::uint64_t kTicksPerSecond = 10000000;
constexpr std::uint64_t kTicksPerDay = kTicksPerSecond * 86400;

bool IsValidSystemTimeDate(const SYSTEMTIME& st) {
  return st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 && st.wDay <= DaysInMonth(st.wYear, st.wMonth) &&
         st.wHour <= 23 && st.wMinute <= 59 && st.wSecond <= 59;
}

// The record of a day counted from 1 January 1970 (c its calendar date) and
// a time of that day.
SYSTEMTIME FieldsOf(const Civil& c, std::int64_t unix_days, std::uint64_t seconds,
                    std::uint16_t wMilliseconds) {
  SYSTEMTIME st;
  st.wYear = static_cast<std::uint16_t>(c.year);
  st.wMonth = static_cast<std::uint16_t>(c.month);
  st.wDay = static_cast<std::uint16_t>(c.day);
  st.wDayOfWeek = static_cast<std::uint16_t>(WeekdayFromDays(unix_days));
  st.wHour = static_cast<std::uint16_t>(seconds / 3600);
  st.wMinute = static_cast<std::uint16_t>(seconds / 60 % 60);
  st.wSecond = static_cast<std::uint16_t>(seconds % 60);
  st.wMilliseconds = wMilliseconds;
  return st;
}

}  // namespace

bool SystemTimeToVariantTime(const SYSTEMTIME& st, DATE* out) {
  if (st.wYear < 100 || st.wYear > 9999 || !IsValidSystemTimeDate(st)) return false;
  const std::int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kOleEpochDays;
  const double frac = (st.wHour * 3600 + st.wMinute * 60 + st.wSecond) / static_cast<double>(kSecondsPerDay);
  // Before the epoch the day counts backwards and the time of day forwards.
  *out = days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac;
  return true;
}

bool VariantTimeToSystemTime(DATE dt, SYSTEMTIME* out) {
  if (!(dt > kFirstOleDay - 1.0 && dt < kEndOleDay)) return false;  // also false for NaN
  std::int64_t day = static_cast<std::int64_t>(std::trunc(dt));
  const double frac = std::fabs(dt - static_cast<double>(day));
  auto seconds = static_cast<std::int64_t>(std::floor(frac * kSecondsPerDay + 0.5));
  if (seconds >= kSecondsPerDay) {
    seconds -= kSecondsPerDay;
    ++day;
  }
  const std::int64_t unix_days = day - kOleEpochDays;
  const Civil c = CivilFromDays(unix_days);
  if (c.year < 100 || c.year > 9999) return false;
  *out = FieldsOf(c, unix_days, static_cast<std::uint64_t>(seconds), 0);
  return true;
}

bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME* out) {
  if (st.wYear < 1601 || st.wYear > 30827 || !IsValidSystemTimeDate(st) || st.wMilliseconds > 999)
    return false;
  const auto days =
      static_cast<std::uint64_t>(DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kFileTimeEpochDays);
  const std::uint64_t seconds = st.wHour * 3600u + st.wMinute * 60u + st.wSecond;
  const std::uint64_t ticks = days * kTicksPerDay + seconds * kTicksPerSecond + st.wMilliseconds * 10000ull;
  out->dwLowDateTime = static_cast<std::uint32_t>(ticks);
  out->dwHighDateTime = static_cast<std::uint32_t>(ticks >> 32);
  return true;
}

bool FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME* out) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  if (ticks > 0x7FFFFFFFFFFFFFFFull) return false;
  const auto days = static_cast<std::int64_t>(ticks / kTicksPerDay);
  const std::uint64_t rest = ticks % kTicksPerDay;
  const std::int64_t unix_days = days - kFileTimeEpochDays;
  const Civil c = CivilFromDays(unix_days);
  *out = FieldsOf(c, unix_days, rest / kTicksPerSecond,
                  static_cast<std::uint16_t>(rest % kTicksPerSecond / 10000));
  return true;
}

SYSTEMTIME GetSystemTime() { return SystemTimeFromUtc(platform::CurrentUtcTime()); }

SYSTEMTIME SystemTimeFromUtc(const platform::UtcTime& now) {
  // Floor division: the clock may be set before 1970.
  std::int64_t days = now.seconds / kSecondsPerDay;
  std::int64_t secs = now.seconds % kSecondsPerDay;
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  return FieldsOf(CivilFromDays(days), days, static_cast<std::uint64_t>(secs),
                  static_cast<std::uint16_t>(now.milliseconds));
}

}  // namespace support
