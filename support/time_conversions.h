// Conversions between the record types (SYSTEMTIME, OLE Automation DATE,
// FILETIME) and the clock's reading, on the project's own calendar
// arithmetic in place of the platform's.
#pragma once

#include "platform/clock.h"
#include "support/win_types.h"

namespace support {

// The fields of a clock reading.
SYSTEMTIME SystemTimeFromUtc(const platform::UtcTime& now);

}  // namespace support
