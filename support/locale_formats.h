// The locale's date and time formats, for Windows locale identifiers mapped
// to the POSIX locales that stand for them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "support/win_types.h"

namespace support {

// The fields of st in the format of the locale lcid names; empty for an
// all-zero st (no calendar date), an unknown or missing locale, or a text
// that does not fit a formatting buffer.
std::u16string FormatWithLocale(const SYSTEMTIME& st, std::uint32_t lcid, platform::LocaleFormat format);

}  // namespace support
