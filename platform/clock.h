// What the date-time class needs from the system: the current UTC time, the
// local zone's rule and the locale's date and time formats. The calendar
// arithmetic itself is the library's own and lives above this layer.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Seconds since 1970-01-01 00:00 UTC, and the milliseconds of that second.
struct UtcTime {
  std::int64_t seconds = 0;
  std::uint32_t milliseconds = 0;
  std::uint32_t nanoseconds = 0;  // within the second (milliseconds is its part in ms)
};
// The real-time clock.
UtcTime CurrentUtcTime();

// The local zone's POSIX rule, such as "CET-1CEST,M3.5.0,M10.5.0/3": the TZ
// variable, else the rule at the end of /etc/localtime. A TZ that names a
// zone file (":Europe/Berlin", "Europe/Berlin", an absolute path) gives that
// file's rule. Empty means UTC (TZ set but empty, no readable zone file).
std::string LocalZoneRule();
// The rule at the end of a TZif file (version 2 or later); empty when the
// file cannot be read, is no such file or carries no rule.
std::string ZoneRuleFromFile(const std::string& path);

// Calendar fields for the locale formats.
struct CivilFields {
  int year = 0;         // e.g. 2024
  int month = 0;        // 1..12
  int day = 0;          // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int day_of_week = 0;  // 0 = Sunday
  int day_of_year = 0;  // 0 = 1 January
};

enum class LocaleFormat {
  kShortDate,  // the locale's date format (nl_langinfo D_FMT)
  kLongDate,   // the full weekday name, a comma and a blank, then the date format
  kTime,       // the locale's time format with seconds (T_FMT)
};

// Formats the fields as the named locale does ("" = the one the environment
// chooses for LC_TIME, "C" = the invariant one), in UTF-8 whatever the
// locale's own character set. False when the locale is not available or the
// text cannot be formed.
bool FormatLocaleTime(const std::string& locale, LocaleFormat format, const CivilFields& fields,
                      std::string* out);

}  // namespace platform
