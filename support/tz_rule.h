// POSIX TZ rules ("CET-1CEST,M3.5.0,M10.5.0/3") as time-zone records: the
// parts of a rule that the record cannot show, for the switch instants.
#pragma once

#include "support/win_types.h"

namespace support {

// One switch date of a rule: Mm.w.d, Jn (1..365, no leap day) or n (0..365).
struct SwitchRule {
  enum Kind { kMonthWeekDay, kJulian1, kJulian0 } kind = kMonthWeekDay;
  long month = 0, week = 0, weekday = 0, day = 0;
  long time = 7200;  // 02:00 unless given
};

// A switch time outside the day (Jerusalem's "M3.4.4/26": the Friday after
// the fourth Thursday, 02:00) has no day-of-week-in-month form; the record
// shows its nearest approximation, and the switch instants of such a record
// are computed from the rule itself. Records built from such rules are kept
// by TimeZoneFromPosixRule, told apart by their whole contents (a copy of
// the record is the same zone); the list only grows, and readers take no lock.
struct ExactSwitches {
  TIME_ZONE_INFORMATION record;
  SwitchRule daylight;  // the rule behind DaylightDate
  SwitchRule standard;  // the rule behind StandardDate
};

// The rules behind a record, or null when the record shows them as they are.
const ExactSwitches* FindExactSwitches(const TIME_ZONE_INFORMATION& z);

}  // namespace support
