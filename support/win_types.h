// The Windows time types the library's date-time values and file times are
// expressed in. Own definitions with the fields and sizes of the originals, so
// that values read as the system's users expect on every target.
#pragma once

#include <cstddef>
#include <cstdint>

// OLE Automation date: days since 30 December 1899 00:00, the fraction the time of day.
using DATE = double;

// Broken-down time; every field 16 bits, Sunday = 0 in wDayOfWeek.
struct SYSTEMTIME {
  std::uint16_t wYear;
  std::uint16_t wMonth;
  std::uint16_t wDayOfWeek;
  std::uint16_t wDay;
  std::uint16_t wHour;
  std::uint16_t wMinute;
  std::uint16_t wSecond;
  std::uint16_t wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);

// 100-nanosecond intervals since 1 January 1601 00:00 UTC, in two halves.
struct FILETIME {
  std::uint32_t dwLowDateTime;
  std::uint32_t dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8);

// A time zone: biases in minutes, UTC = local time + bias. The dates give the
// yearly switches in day-of-week-in-month form (wDay 1..5, 5 = the last
// wDayOfWeek of wMonth, at the wall-clock time of the fields below); a zone
// without daylight saving time has wMonth 0 in both.
struct TIME_ZONE_INFORMATION {
  std::int32_t Bias;
  char16_t StandardName[32];
  SYSTEMTIME StandardDate;
  std::int32_t StandardBias;
  char16_t DaylightName[32];
  SYSTEMTIME DaylightDate;
  std::int32_t DaylightBias;
};
static_assert(sizeof(TIME_ZONE_INFORMATION) == 172);
static_assert(offsetof(TIME_ZONE_INFORMATION, StandardDate) == 68);
static_assert(offsetof(TIME_ZONE_INFORMATION, DaylightName) == 88);
static_assert(offsetof(TIME_ZONE_INFORMATION, DaylightBias) == 168);

// A tagged value; only the members the library reads or writes.
using VARTYPE = std::uint16_t;
constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_NULL = 1;
constexpr VARTYPE VT_I2 = 2;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_R8 = 5;
constexpr VARTYPE VT_DATE = 7;
constexpr VARTYPE VT_BOOL = 11;

struct VARIANT {
  VARTYPE vt;
  std::uint16_t wReserved1;
  std::uint16_t wReserved2;
  std::uint16_t wReserved3;
  union {
    DATE date;
    double dblVal;
    std::int64_t llVal;
    std::int32_t lVal;
    std::int16_t iVal;
    std::int16_t boolVal;
  };
};
static_assert(sizeof(VARIANT) == 16);
static_assert(offsetof(VARIANT, date) == 8);

// Makes v empty (VT_EMPTY, no value).
inline void VariantInit(VARIANT* v) { *v = VARIANT{}; }
