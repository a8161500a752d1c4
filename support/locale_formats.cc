/*
 * Turns broken-down time fields into text in a locale's own date or time format. An all-zero time
 * is refused first, then the numeric locale identifier is looked up in a fixed table to get a
 * POSIX locale name, and the platform layer formats the fields under that name. The UTF-8 result
 * is converted to UTF-16 and its length checked last. Failure at any of these steps gives an empty
 * string.
 */
#include "support/locale_formats.h"

#include <cstring>

#include "support/calendar.h"
#include "support/datetime.h"
#include "support/text.h"
#include "support/time_format.h"

namespace support {
namespace {

// Locale identifiers and the POSIX locales that stand for them.

struct LocaleName {
  std::uint32_t lcid;
  const char* name;
};

const LocaleName kLocales[] = {
    {0x0000, ""},  // neutral: the user's
    {LOCALE_INVARIANT, "C"},
    {LOCALE_USER_DEFAULT, ""},
    {LOCALE_SYSTEM_DEFAULT, ""},
    {0x0405, "cs_CZ.UTF-8"},
    {0x0406, "da_DK.UTF-8"},
    {0x0407, "de_DE.UTF-8"},
    {0x0807, "de_CH.UTF-8"},
    {0x0C07, "de_AT.UTF-8"},
    {0x0408, "el_GR.UTF-8"},
    {0x0409, "en_US.UTF-8"},
    {0x0809, "en_GB.UTF-8"},
    {0x0C09, "en_AU.UTF-8"},
    {0x1009, "en_CA.UTF-8"},
    {0x0C0A, "es_ES.UTF-8"},
    {0x080A, "es_MX.UTF-8"},
    {0x040B, "fi_FI.UTF-8"},
    {0x040C, "fr_FR.UTF-8"},
    {0x080C, "fr_BE.UTF-8"},
    {0x0C0C, "fr_CA.UTF-8"},
    {0x100C, "fr_CH.UTF-8"},
    {0x040E, "hu_HU.UTF-8"},
    {0x0410, "it_IT.UTF-8"},
    {0x0411, "ja_JP.UTF-8"},
    {0x0412, "ko_KR.UTF-8"},
    {0x0413, "nl_NL.UTF-8"},
    {0x0813, "nl_BE.UTF-8"},
    {0x0414, "nb_NO.UTF-8"},
    {0x0415, "pl_PL.UTF-8"},
    {0x0416, "pt_BR.UTF-8"},
    {0x0816, "pt_PT.UTF-8"},
    {0x0418, "ro_RO.UTF-8"},
    {0x0419, "ru_RU.UTF-8"},
    {0x041B, "sk_SK.UTF-8"},
    {0x041D, "sv_SE.UTF-8"},
    {0x041F, "tr_TR.UTF-8"},
    {0x0422, "uk_UA.UTF-8"},
    {0x0804, "zh_CN.UTF-8"},
    {0x0404, "zh_TW.UTF-8"},
};

// Only an exact match counts, with no fallback to a related language: 0x0C04 gives nullptr
// although 0x0404 and 0x0804 are listed.
const char* LocaleFor(std::uint32_t lcid) {
  for (const auto& l : kLocales) {
    if (l.lcid == lcid) return l.name;
  }
  return nullptr;
}

// DateToSystemTime returns all zeros for a date outside years 100 to 9999, so this catches its
// failure result.
bool IsZero(const SYSTEMTIME& st) {
  const SYSTEMTIME zero{};
  return std::memcmp(&st, &zero, sizeof st) == 0;
}

}  // namespace

std::u16string FormatWithLocale(const SYSTEMTIME& st, std::uint32_t lcid, platform::LocaleFormat format) {
  if (IsZero(st)) return {};
  const char* name = LocaleFor(lcid);
  if (name == nullptr) return {};
  platform::CivilFields f;
  f.year = st.wYear;
  f.month = st.wMonth;
  f.day = st.wDay;
  f.hour = st.wHour;
  f.minute = st.wMinute;
  f.second = st.wSecond;
  // Passed on as given, not worked out from the date, so the caller must have filled it in.
  f.day_of_week = st.wDayOfWeek;
  // Counts from 0: 1 January gives 0, and 1 March gives 60 in a leap year, otherwise 59.
  f.day_of_year =
      static_cast<int>(DaysFromCivil(st.wYear, st.wMonth, st.wDay) - DaysFromCivil(st.wYear, 1, 1));
  std::string text;
  if (!platform::FormatLocaleTime(name, format, f, &text)) return {};
  // Converted before the length check because the limit counts UTF-16 units, not UTF-8 bytes; 127
  // units pass, while 128 yield an empty result, not a shortened one.
  std::u16string out = support::FromUtf8(text);
  // The result has to fit a buffer of 128 characters with its terminator.
  if (out.size() >= kFormatCapacity) return {};
  return out;
}

}  // namespace support
