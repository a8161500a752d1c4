/*
 * Keeps a point in time as a UTC OLE date with a validity flag, and converts it to and from system
 * times, file times, variants, local time and text. Input passes through the setters, which bring
 * local values to UTC first; output is worked out anew from the stored date on each request. The
 * static functions below do the zone arithmetic: a zone record gives the biases and the two switch
 * times of a year, and these decide which bias applies to a given instant. A null zone pointer
 * means one shared default record, filled during static initialisation and replaceable later. Date
 * arithmetic goes through the linear day count, because OLE dates before the epoch do not add or
 * compare like plain numbers.
 */
#include "support/datetime.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/clock.h"
#include "support/calendar.h"
#include "support/locale_formats.h"
#include "support/text.h"
#include "support/time_conversions.h"
#include "support/time_format.h"
#include "support/tz_rule.h"

using support::AddDays;
using support::DaysFromCivil;
using support::DaysInMonth;
using support::ExactSwitches;
using support::FindExactSwitches;
using support::FormatTm;
using support::FormatWithLocale;
using support::FromLinear;
using support::IsLeap;
using support::kDaysPerMonth;
using support::kEndOleDay;
using support::kFirstOleDay;
using support::kMsPerDay;
using support::kSecondsPerDay;
using support::LinearMs;
using support::SwitchRule;
using support::ToLinear;
using support::WeekdayFromDays;
using support::ZoneText;

namespace {

constexpr double kMinutesPerDay = 1440.0;

// The default is looked up at each call, so replacing it affects later calls that pass null.
const TIME_ZONE_INFORMATION& Zone(const TIME_ZONE_INFORMATION* tzi) {
  return tzi != nullptr ? *tzi : CCommonDateTime::GetDefaultTimeZone();
}

// Converts the whole second first and adds the milliseconds separately. *out is written only on
// success, which lets callers tell a failure from the genuine date 0.0.
bool TrySystemTimeToDate(const SYSTEMTIME& st, bool with_ms, DATE* out) {
  SYSTEMTIME copy = st;
  copy.wMilliseconds = 0;
  DATE dt;
  if (!support::SystemTimeToVariantTime(copy, &dt)) return false;
  // AddDays is needed instead of a plain sum because before the epoch the time of day grows away
  // from zero: a quarter of a day added to -1.25 must give -1.5, not -1.0.
  if (with_ms && st.wMilliseconds != 0) dt = AddDays(dt, st.wMilliseconds / kMsPerDay);
  *out = dt;
  return true;
}

bool TryFileTimeToDate(const FILETIME& ft, DATE* out) {
  SYSTEMTIME st;
  return support::FileTimeToSystemTime(ft, &st) && TrySystemTimeToDate(st, true, out);
}

// The milliseconds that DateToSystemTime splits off, for dt > 0; none for a
// time past the date range (of no date, and huge values would overflow the
// product into infinity, whose remainder is NaN and no number to convert).
std::uint16_t SplitMilliseconds(DATE dt) {
  // The negated comparison is also true for NaN, which dt >= kEndOleDay would let through to the
  // integer conversion.
  if (!(dt < kEndOleDay)) return 0;
  // Adding 0.5 before the remainder rounds to the nearest millisecond and keeps the result within
  // 0 to 999: a product ending in 1234.6 gives 235, and one ending in 1999.7 gives 0, not 1000.
  return static_cast<std::uint16_t>(static_cast<int>(std::floor(std::fmod(dt * kMsPerDay + 0.5, 1000.0))));
}

// The limit of 32 is the size of the array, since a name that fills the field has no room for a
// terminator.
std::u16string NameOf(const char16_t (&name)[32]) {
  return std::u16string(name, support::BoundedLength(name, 32));
}

// ---------------------------------------------------------------------------
// The default time-zone record: captured once while the library loads.

TIME_ZONE_INFORMATION& DefaultZoneStorage() {
  // A function-local static is initialised exactly once, on first use, even when several threads
  // arrive together.
  static TIME_ZONE_INFORMATION zone = [] {
    TIME_ZONE_INFORMATION scratch = support::GetTimeZoneInformation();
    return scratch;
  }();
  return zone;
}

// Reads the zone during static initialisation, so that the first trace call
// never has to; the function-local static above also serves callers that run
// before this initialiser.
[[maybe_unused]] const bool kDefaultZoneCaptured = (DefaultZoneStorage(), true);

}  // namespace

// ===========================================================================
// CCommonDateTime

namespace {
// SystemTimeToDate(GetSystemTime(), true), which every trace record takes:
// the date of the whole second is the same for every call in that second,
// so each thread works it out once a second and adds the milliseconds to
// it, as SystemTimeToDate does.
DATE DateWithMilliseconds(std::int64_t nSeconds, std::uint32_t nMilliseconds) {
  // The cached conversion of one second. valid is stored next to the date so that a second that
  // names no date is remembered as well.
  struct Second {
    std::int64_t seconds;
    bool valid;
    DATE date;
  };
  // The starting key is paired with valid = false, so even a call for that very second gets 0.0
  // and not an unset date.
  thread_local Second t_second{std::numeric_limits<std::int64_t>::min(), false, 0.0};
  if (nSeconds != t_second.seconds) {
    const SYSTEMTIME st = support::SystemTimeFromUtc({nSeconds, 0});
    t_second.valid = TrySystemTimeToDate(st, false, &t_second.date);
    // The key is stored after a failure too; otherwise a second outside the date range would be
    // converted again on every call.
    t_second.seconds = nSeconds;
  }
  if (!t_second.valid) return 0.0;
  return nMilliseconds != 0 ? AddDays(t_second.date, nMilliseconds / kMsPerDay) : t_second.date;
}

DATE NowWithMilliseconds() {
  // Seconds and milliseconds come from a single clock reading. Two readings could straddle a
  // second boundary and be off by almost a second.
  const platform::UtcTime now = platform::CurrentUtcTime();
  return DateWithMilliseconds(now.seconds, now.milliseconds);
}
}  // namespace

DATE CCommonDateTime::UtcDate(std::int64_t nSeconds, std::uint32_t nMilliseconds) {
  return DateWithMilliseconds(nSeconds, nMilliseconds);
}

CCommonDateTime::CCommonDateTime() : m_dtTime(NowWithMilliseconds()), m_bValid(true) {}

// Without bNow the object holds 0.0 and stays invalid until a setter succeeds.
CCommonDateTime::CCommonDateTime(bool bNow) : m_dtTime(0.0), m_bValid(false) {
  if (bNow) {
    m_dtTime = NowWithMilliseconds();
    m_bValid = true;
  }
}

namespace {
// The constructors' modes: 0 the value is UTC, 1 it is local time (a skipped
// local time leaves the object invalid), any other no time at all.
template <typename T>
void SetByMode(CCommonDateTime& dt, const T& value, int nMode, const TIME_ZONE_INFORMATION* pTzi) {
  // The setters' results can be dropped because each constructor that calls this starts from 0.0
  // and invalid, and a refused value leaves exactly that state.
  if (nMode == 0) {
    dt.SetDateTime(value);
  } else if (nMode == 1) {
    dt.SetLocalDateTime(value, kLocalTimeFailIfSkipped, pTzi);
  }
}
}  // namespace

CCommonDateTime::CCommonDateTime(DATE dtTime, int nMode, const TIME_ZONE_INFORMATION* pTzi)
    : m_dtTime(0.0), m_bValid(false) {
  SetByMode(*this, dtTime, nMode, pTzi);
}

CCommonDateTime::CCommonDateTime(const SYSTEMTIME& stTime, int nMode, const TIME_ZONE_INFORMATION* pTzi)
    : m_dtTime(0.0), m_bValid(false) {
  SetByMode(*this, stTime, nMode, pTzi);
}

CCommonDateTime::CCommonDateTime(const FILETIME& ftTime, int nMode, const TIME_ZONE_INFORMATION* pTzi)
    : m_dtTime(0.0), m_bValid(false) {
  SetByMode(*this, ftTime, nMode, pTzi);
}

CCommonDateTime::CCommonDateTime(const VARIANT& varTime, int nMode, const TIME_ZONE_INFORMATION* pTzi)
    : m_dtTime(0.0), m_bValid(false) {
  SetByMode(*this, varTime, nMode, pTzi);
}

CCommonDateTime::CCommonDateTime(const CCommonDateTime& other) = default;

CCommonDateTime& CCommonDateTime::operator=(const CCommonDateTime& other) {
  if (this != &other) {
    m_dtTime = other.m_dtTime;
    m_bValid = other.m_bValid;
  }
  return *this;
}

CCommonDateTime::~CCommonDateTime() = default;

// Takes the number as it is, with no range check. A value outside the calendar shows only on
// conversion, where DateToSystemTime answers with an all-zero record.
bool CCommonDateTime::SetDateTime(DATE dtTime) {
  m_dtTime = dtTime;
  m_bValid = true;
  return true;
}

// A source that names no date (a month 13, a FILETIME beyond year 9999)
// makes the object invalid rather than silently 30 December 1899.
bool CCommonDateTime::SetDateTime(const SYSTEMTIME& stTime) {
  DATE dt;
  if (!TrySystemTimeToDate(stTime, true, &dt)) {
    // m_dtTime keeps its earlier value, so after a failure only the flag and the return value tell
    // that the object holds no usable time.
    m_bValid = false;
    return false;
  }
  return SetDateTime(dt);
}

bool CCommonDateTime::SetDateTime(const FILETIME& ftTime) {
  DATE dt;
  if (!TryFileTimeToDate(ftTime, &dt)) {
    m_bValid = false;
    return false;
  }
  return SetDateTime(dt);
}

bool CCommonDateTime::SetDateTime(const VARIANT& varTime) {
  // A variant of another type leaves the object untouched, its validity included, unlike a
  // SYSTEMTIME or FILETIME that cannot be converted.
  if (varTime.vt != VT_DATE) return false;
  return SetDateTime(varTime.date);
}

// Sorts the local time into normal, skipped or repeated before converting it. Take a zone one hour
// ahead of UTC whose clocks go from 02:00 to 03:00: 02:30 on that day does not exist, so it either
// fails or is moved by delta to 03:30, which is 01:30 UTC.
bool CCommonDateTime::SetLocalDateTime(DATE dtTime, std::uint32_t dwFlags,
                                       const TIME_ZONE_INFORMATION* pTzi) {
  const int kind = CheckLocalTime(dtTime, pTzi);
  const double delta = GetDaylightDelta(pTzi);
  if (kind == kLocalTimeSkipped) {
    // The low byte of the flags is compared as one value, while the choice for repeated times is
    // tested as a bit. Any low byte other than the move value refuses a skipped time.
    if ((dwFlags & 0xFF) != kLocalTimeMoveIfSkipped) {
      m_bValid = false;
      return false;
    }
    dtTime = AddDays(dtTime, delta);
  }
  // For a repeated time LocalToUtc picks the daylight reading, the earlier of the two instants.
  // The later one is delta further on, hence the addition in the next step.
  m_dtTime = LocalToUtc(dtTime, pTzi);
  if (kind == kLocalTimeTwice && (dwFlags & kLocalTimeLaterIfTwice) != 0) m_dtTime = AddDays(m_dtTime, delta);
  m_bValid = true;
  return true;
}

bool CCommonDateTime::SetLocalDateTime(const SYSTEMTIME& stTime, std::uint32_t dwFlags,
                                       const TIME_ZONE_INFORMATION* pTzi) {
  DATE dt;
  if (!TrySystemTimeToDate(stTime, true, &dt)) {
    m_bValid = false;
    return false;
  }
  return SetLocalDateTime(dt, dwFlags, pTzi);
}

bool CCommonDateTime::SetLocalDateTime(const FILETIME& ftTime, std::uint32_t dwFlags,
                                       const TIME_ZONE_INFORMATION* pTzi) {
  DATE dt;
  if (!TryFileTimeToDate(ftTime, &dt)) {
    m_bValid = false;
    return false;
  }
  return SetLocalDateTime(dt, dwFlags, pTzi);
}

bool CCommonDateTime::SetLocalDateTime(const VARIANT& varTime, std::uint32_t dwFlags,
                                       const TIME_ZONE_INFORMATION* pTzi) {
  if (varTime.vt != VT_DATE) return false;
  return SetLocalDateTime(varTime.date, dwFlags, pTzi);
}

DATE CCommonDateTime::GetDateTime(bool bWithMilliSeconds) const {
  // Validity is not consulted: an invalid object hands out whatever number it holds, so callers
  // check the flag first.
  return bWithMilliSeconds ? m_dtTime : RemoveMilliSeconds(m_dtTime);
}

DATE CCommonDateTime::GetLocalDateTime(bool bWithMilliSeconds, const TIME_ZONE_INFORMATION* pTzi) const {
  return UtcToLocal(GetDateTime(bWithMilliSeconds), pTzi);
}

VARIANT CCommonDateTime::ToVariant(bool bWithMilliSeconds) const {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DATE;
  v.date = GetDateTime(bWithMilliSeconds);
  return v;
}

VARIANT CCommonDateTime::ToLocalVariant(bool bWithMilliSeconds, const TIME_ZONE_INFORMATION* pTzi) const {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DATE;
  v.date = GetLocalDateTime(bWithMilliSeconds, pTzi);
  return v;
}

SYSTEMTIME CCommonDateTime::ToSystemTime() const { return DateToSystemTime(m_dtTime); }

SYSTEMTIME CCommonDateTime::ToLocalSystemTime(const TIME_ZONE_INFORMATION* pTzi) const {
  return DateToSystemTime(UtcToLocal(m_dtTime, pTzi));
}

FILETIME CCommonDateTime::ToFileTime() const {
  FILETIME ft{};
  // ft is cleared again on failure, so the result for a time without a date is zero whatever the
  // failed call left in it.
  if (!support::SystemTimeToFileTime(ToSystemTime(), &ft)) ft = FILETIME{};
  return ft;
}

FILETIME CCommonDateTime::ToLocalFileTime(const TIME_ZONE_INFORMATION* pTzi) const {
  FILETIME ft{};
  if (!support::SystemTimeToFileTime(ToLocalSystemTime(pTzi), &ft)) ft = FILETIME{};
  return ft;
}

// Each of these getters converts the whole date again. Code that needs several fields does better
// with one ToSystemTime call. A time outside the calendar gives 0 for every field.
std::uint16_t CCommonDateTime::GetYear() const { return ToSystemTime().wYear; }
std::uint16_t CCommonDateTime::GetMonth() const { return ToSystemTime().wMonth; }
std::uint16_t CCommonDateTime::GetDay() const { return ToSystemTime().wDay; }
std::uint16_t CCommonDateTime::GetHour() const { return ToSystemTime().wHour; }
std::uint16_t CCommonDateTime::GetMinute() const { return ToSystemTime().wMinute; }
std::uint16_t CCommonDateTime::GetSecond() const { return ToSystemTime().wSecond; }
std::uint16_t CCommonDateTime::GetMilliSecond() const { return DateToSystemTime(m_dtTime).wMilliseconds; }

std::uint16_t CCommonDateTime::GetLocalYear(const TIME_ZONE_INFORMATION* pTzi) const {
  return ToLocalSystemTime(pTzi).wYear;
}
std::uint16_t CCommonDateTime::GetLocalMonth(const TIME_ZONE_INFORMATION* pTzi) const {
  return ToLocalSystemTime(pTzi).wMonth;
}
std::uint16_t CCommonDateTime::GetLocalDay(const TIME_ZONE_INFORMATION* pTzi) const {
  return ToLocalSystemTime(pTzi).wDay;
}
std::uint16_t CCommonDateTime::GetLocalHour(const TIME_ZONE_INFORMATION* pTzi) const {
  return ToLocalSystemTime(pTzi).wHour;
}
std::uint16_t CCommonDateTime::GetLocalMinute(const TIME_ZONE_INFORMATION* pTzi) const {
  return ToLocalSystemTime(pTzi).wMinute;
}
// Biases are whole minutes, so seconds are the same in UTC and in local time and the zone is not
// needed; the same holds for the milliseconds below.
std::uint16_t CCommonDateTime::GetLocalSecond(const TIME_ZONE_INFORMATION*) const {
  return ToSystemTime().wSecond;
}
std::uint16_t CCommonDateTime::GetLocalMilliSecond(const TIME_ZONE_INFORMATION*) const {
  return DateToSystemTime(m_dtTime).wMilliseconds;
}

// Mode 1 formats local time and any other value UTC. The result is empty for a null format, an
// invalid object, a time outside the calendar or a format that FormatTm refuses.
std::u16string CCommonDateTime::Format(const char16_t* pszFormat, int nMode,
                                       const TIME_ZONE_INFORMATION* pTzi) const {
  if (pszFormat == nullptr || !m_bValid) return {};
  const bool local = nMode == 1;
  const DATE dt = local ? UtcToLocal(m_dtTime, pTzi) : m_dtTime;
  std::tm tm;
  if (!DateToTm(dt, tm)) return {};
  // %Z and %z name the zone the fields are in: UTC, or the record's
  // standard or daylight time.
  ZoneText zone{u"UTC", 0};
  if (local) {
    const TIME_ZONE_INFORMATION& z = Zone(pTzi);
    // This asks about the UTC instant and not the local dt, because a local time in the repeated
    // hour could belong to either side of the switch.
    const bool daylight = IsDaylightTime(m_dtTime, false, pTzi);
    zone.name = NameOf(daylight ? z.DaylightName : z.StandardName);
    // The record's bias is UTC minus local time while the offset is local minus UTC, hence the
    // minus sign: a bias of -60 minutes gives an offset of +60. Rounding undoes the division by
    // 1440 in GetBias.
    zone.offset_minutes = -static_cast<int>(std::lround(GetBias(daylight, pTzi) * kMinutesPerDay));
  }
  std::u16string text;
  if (!FormatTm(tm, zone, pszFormat, &text)) return {};
  return text;
}

std::u16string CCommonDateTime::FormatLocal(const char16_t* pszFormat,
                                            const TIME_ZONE_INFORMATION* pTzi) const {
  return Format(pszFormat, 1, pTzi);
}

std::u16string CCommonDateTime::FormatDate(int nMode, bool bLongDate, std::uint32_t lcid,
                                           const TIME_ZONE_INFORMATION* pTzi) const {
  if (!m_bValid) return {};
  // The fields are shifted to local time before the locale code sees them, so FormatWithLocale
  // needs no zone.
  const SYSTEMTIME st = nMode == 1 ? ToLocalSystemTime(pTzi) : ToSystemTime();
  return FormatWithLocale(st, lcid,
                          bLongDate ? platform::LocaleFormat::kLongDate : platform::LocaleFormat::kShortDate);
}

std::u16string CCommonDateTime::FormatLocalDate(bool bLongDate, std::uint32_t lcid,
                                                const TIME_ZONE_INFORMATION* pTzi) const {
  return FormatDate(1, bLongDate, lcid, pTzi);
}

std::u16string CCommonDateTime::FormatTime(int nMode, std::uint32_t lcid,
                                           const TIME_ZONE_INFORMATION* pTzi) const {
  if (!m_bValid) return {};
  const SYSTEMTIME st = nMode == 1 ? ToLocalSystemTime(pTzi) : ToSystemTime();
  return FormatWithLocale(st, lcid, platform::LocaleFormat::kTime);
}

std::u16string CCommonDateTime::FormatLocalTime(std::uint32_t lcid, const TIME_ZONE_INFORMATION* pTzi) const {
  return FormatTime(1, lcid, pTzi);
}

std::u16string CCommonDateTime::FormatDateTime(int nMode, bool bLongDate, std::uint32_t lcid,
                                               const TIME_ZONE_INFORMATION* pTzi) const {
  if (!m_bValid) return {};
  // A locale that is not installed formats neither part: nothing, not a lone blank.
  const std::u16string date = FormatDate(nMode, bLongDate, lcid, pTzi);
  const std::u16string time = FormatTime(nMode, lcid, pTzi);
  if (date.empty() || time.empty()) return {};
  return date + u" " + time;
}

// Order is that of the instants, also before 1900 where the encoded
// doubles of one day run backwards.
int CCommonDateTime::Compare(DATE dtTime) const {
  // -1.25 and -1.75 are 06:00 and 18:00 of the same day and become -0.75 and -0.25, so the first
  // is rightly the earlier. The values are not rounded to milliseconds here, so a difference in
  // the last bits counts.
  const double a = ToLinear(m_dtTime);
  const double b = ToLinear(dtTime);
  if (a < b) return -1;
  if (a > b) return 1;
  return 0;
}

int CCommonDateTime::Compare(const SYSTEMTIME& stTime) const {
  // A source that names no date is compared as 0.0, that is 30 December 1899; this holds for the
  // FILETIME overload too.
  return Compare(SystemTimeToDate(stTime, true));
}
int CCommonDateTime::Compare(const FILETIME& ftTime) const { return Compare(FileTimeToDate(ftTime)); }

int CCommonDateTime::CompareLocal(DATE dtTime, const TIME_ZONE_INFORMATION* pTzi) const {
  // A local time that occurs twice is taken as its earlier, daylight instant, as LocalToUtc does.
  return Compare(LocalToUtc(dtTime, pTzi));
}
int CCommonDateTime::CompareLocal(const SYSTEMTIME& stTime, const TIME_ZONE_INFORMATION* pTzi) const {
  return CompareLocal(SystemTimeToDate(stTime, true), pTzi);
}
int CCommonDateTime::CompareLocal(const FILETIME& ftTime, const TIME_ZONE_INFORMATION* pTzi) const {
  return CompareLocal(FileTimeToDate(ftTime), pTzi);
}

bool CCommonDateTime::IsLeapYear(int nYear) { return IsLeap(nYear); }

int CCommonDateTime::GetDayOfWeek(int nYear, int nMonth, int nDay) {
  // Months and days out of range carry over, as mktime normalises them.
  std::int64_t month0 = static_cast<std::int64_t>(nMonth) - 1;
  // Division in C++ truncates toward zero, so negative months need the -11 to round down: month 0
  // of 2024 has month0 = -1, giving -12 / 12 = -1 and thus December 2023.
  std::int64_t year = nYear + (month0 >= 0 ? month0 / 12 : (month0 - 11) / 12);
  month0 = ((month0 % 12) + 12) % 12;
  if (year < INT32_MIN || year > INT32_MAX) return -1;
  // The day is added to the day number of the first of the month, so it may be zero, negative or
  // past the month's end: day 0 is the last day of the month before.
  const std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month0 + 1), 1) + nDay - 1;
  return WeekdayFromDays(days);
}

bool CCommonDateTime::IsAM(const SYSTEMTIME& stTime) { return stTime.wHour < 12; }

// Returns the amount to add to local time to reach UTC, as a fraction of a day. The extra bias
// counts only if its switch date has a month. With Bias 300 and DaylightBias -60, daylight time
// gives 240 / 1440 and standard time 300 / 1440.
double CCommonDateTime::GetBias(bool bDaylight, const TIME_ZONE_INFORMATION* pTzi) {
  const TIME_ZONE_INFORMATION& z = Zone(pTzi);
  const double daylight = z.DaylightDate.wMonth > 0 ? z.DaylightBias : 0;
  const double standard = z.StandardDate.wMonth > 0 ? z.StandardBias : 0;
  return (z.Bias + (bDaylight ? daylight : standard)) / kMinutesPerDay;
}

// How far daylight time is ahead of standard time: positive when clocks go forward, 60 / 1440 for
// the usual hour, and zero for a zone without switches.
double CCommonDateTime::GetDaylightDelta(const TIME_ZONE_INFORMATION* pTzi) {
  return GetBias(false, pTzi) - GetBias(true, pTzi);
}

// Turns a yearly rule into a date. In the record wDay is not a day of the month but the occurrence
// of the weekday, 1 to 5, where 5 stands for the last one.
DATE CCommonDateTime::GetSwitchTime(int nYear, bool bDaylight, bool bLocal,
                                    const TIME_ZONE_INFORMATION* pTzi) {
  const TIME_ZONE_INFORMATION& z = Zone(pTzi);
  SYSTEMTIME st = bDaylight ? z.DaylightDate : z.StandardDate;
  const ExactSwitches* exact = st.wMonth != 0 ? FindExactSwitches(z) : nullptr;
  long exact_time = 0;
  if (exact != nullptr) {
    // The rule's own weekday at midnight, then its time, which may run into
    // a neighbouring day.
    const SwitchRule& r = bDaylight ? exact->daylight : exact->standard;
    // The time fields are cleared because the exact rule brings its own time in seconds, added
    // after the date is known; leaving them would count the time twice.
    st.wDayOfWeek = static_cast<std::uint16_t>(r.weekday);
    st.wHour = st.wMinute = st.wSecond = st.wMilliseconds = 0;
    exact_time = r.time;
  }
  DATE dt = 0.0;
  // A rule without a month (no daylight time) names no date: 0.0 as for any
  // failed conversion, so that both switches are equal.
  if (st.wMonth >= 1 && st.wMonth <= 12 && nYear >= 100 && nYear <= 9999) {
    const int w1 = GetDayOfWeek(nYear, st.wMonth, 1);
    // Days from the 1st to the first wanted weekday. March 2024 starts on a Friday (5), so for
    // Sunday (0) this is 2, and occurrence 5 falls on 2 + 28 + 1 = 31. In April 2024, starting on
    // a Monday, the sum is 35 and is cut to 28; one week less is enough, since 35 is the largest
    // sum for occurrence 5.
    const int first = (st.wDayOfWeek + 7 - w1) % 7;
    int day = first + (st.wDay - 1) * 7 + 1;
    // "The last" weekday of a February in a leap year may be the 29th.
    if (day > static_cast<int>(DaysInMonth(nYear, st.wMonth))) day -= 7;
    // An occurrence of 0 gives at most 6 - 7 + 1 = 0, which is no day of the month, so dt stays
    // 0.0.
    if (day >= 1) {
      st.wYear = static_cast<std::uint16_t>(nYear);
      st.wDay = static_cast<std::uint16_t>(day);
      dt = SystemTimeToDate(st, true);
      // A time of 90000 seconds lands at 01:00 on the following day, and a negative one on the day
      // before.
      if (exact_time != 0) dt = AddDays(dt, exact_time / static_cast<double>(kSecondsPerDay));
    }
  }
  // A switch is written in the clock time in force just before it, so the start of daylight time
  // uses the standard bias and the return the daylight bias. With biases of 300 and 240 minutes,
  // 02:00 becomes 07:00 UTC at the start and 06:00 UTC at the return.
  if (!bLocal) dt = AddDays(dt, GetBias(!bDaylight, pTzi));
  return dt;
}

bool CCommonDateTime::IsDaylightTime(DATE dtTime, bool bLocal, const TIME_ZONE_INFORMATION* pTzi) {
  // bLocal says which clock dtTime is on. The year and both switch times are taken on that same
  // clock, otherwise times near a switch would be judged wrongly.
  const int year = DateToSystemTime(dtTime).wYear;
  if (year == 0) return false;  // no calendar date: no switch to compare with
  const std::int64_t s = LinearMs(GetSwitchTime(year, true, bLocal, pTzi));
  const std::int64_t e = LinearMs(GetSwitchTime(year, false, bLocal, pTzi));
  const std::int64_t t = LinearMs(dtTime);
  // Daylight time runs from its start, the start included, to the return to
  // standard time, excluded, in both hemispheres: the instant a clock jumps
  // forward already shows the later time.
  if (s > e) return t >= s || t < e;  // daylight time spans the turn of the year
  // Equal switches make this range empty, so a zone without daylight time always answers false
  // here.
  return s <= t && t < e;
}

DATE CCommonDateTime::UtcToLocal(DATE dtTime, const TIME_ZONE_INFORMATION* pTzi) {
  // The bias is what takes local time to UTC, so the way back subtracts it.
  return AddDays(dtTime, -GetBias(IsDaylightTime(dtTime, false, pTzi), pTzi));
}

DATE CCommonDateTime::LocalToUtc(DATE dtTime, const TIME_ZONE_INFORMATION* pTzi) {
  // A skipped local time already counts as daylight time, and so does a repeated one, as it lies
  // before the return's clock time. SetLocalDateTime relies on both when it applies its delta.
  return AddDays(dtTime, GetBias(IsDaylightTime(dtTime, true, pTzi), pTzi));
}

int CCommonDateTime::CheckLocalTime(DATE dtTime, const TIME_ZONE_INFORMATION* pTzi) {
  const int year = DateToSystemTime(dtTime).wYear;
  if (year == 0) return kLocalTimeNormal;
  const double delta = GetDaylightDelta(pTzi);
  const std::int64_t t = LinearMs(dtTime);
  const DATE s = GetSwitchTime(year, true, true, pTzi);
  // With a start at 02:00 and a delta of one hour, 02:00 up to but not including 03:00 is skipped.
  // A delta of zero or less leaves this range and the one below empty.
  if (LinearMs(s) <= t && t < LinearMs(AddDays(s, delta))) return kLocalTimeSkipped;
  const DATE e = GetSwitchTime(year, false, true, pTzi);
  // The repeated stretch lies before the switch on the clock: with a return at 02:00, the times
  // from 01:00 up to but not including 02:00 occur twice.
  if (LinearMs(AddDays(e, -delta)) <= t && t < LinearMs(e)) return kLocalTimeTwice;
  return kLocalTimeNormal;
}

int CCommonDateTime::CheckLocalTime(const SYSTEMTIME& stTime, const TIME_ZONE_INFORMATION* pTzi) {
  return CheckLocalTime(SystemTimeToDate(stTime, true), pTzi);
}

int CCommonDateTime::CheckLocalTime(const FILETIME& ftTime, const TIME_ZONE_INFORMATION* pTzi) {
  return CheckLocalTime(FileTimeToDate(ftTime), pTzi);
}

void CCommonDateTime::GetSwitchTimes(int nYear, CCommonDateTime& dtDaylight, CCommonDateTime& dtStandard,
                                     const TIME_ZONE_INFORMATION* pTzi) {
  const TIME_ZONE_INFORMATION& z = Zone(pTzi);
  // Both rules must name a month, as one switch without the other bounds no daylight period. The
  // objects are then marked invalid; otherwise they receive the switches in UTC.
  if (z.DaylightDate.wMonth != 0 && z.StandardDate.wMonth != 0) {
    dtDaylight.SetDateTime(GetSwitchTime(nYear, true, false, pTzi));
    dtStandard.SetDateTime(GetSwitchTime(nYear, false, false, pTzi));
  } else {
    dtDaylight.SetValid(false);
    dtStandard.SetValid(false);
  }
}

// The signs stay those of the record, UTC minus local time, the opposite of the offset that Format
// passes on.
void CCommonDateTime::GetBiasMinutes(int& nDaylight, int& nStandard, const TIME_ZONE_INFORMATION* pTzi) {
  // Biases are whole minutes; rounding keeps a last-bit error of the day
  // fraction from cutting one off.
  nDaylight = static_cast<int>(std::lround(GetBias(true, pTzi) * kMinutesPerDay));
  nStandard = static_cast<int>(std::lround(GetBias(false, pTzi) * kMinutesPerDay));
}

// A failure gives 0.0, which is also midnight of 30 December 1899. Code that must tell the two
// apart uses TrySystemTimeToDate.
DATE CCommonDateTime::SystemTimeToDate(const SYSTEMTIME& stTime, bool bWithMilliSeconds) {
  DATE dt;
  return TrySystemTimeToDate(stTime, bWithMilliSeconds, &dt) ? dt : 0.0;
}

SYSTEMTIME CCommonDateTime::DateToSystemTime(DATE dtTime) {
  std::uint16_t ms = 0;
  // The milliseconds are split off before the conversion and put back after it, so that
  // 12:00:00.600 is converted as 12:00:00 and cannot be rounded up to the next second.
  if (dtTime > 0.0) {
    ms = SplitMilliseconds(dtTime);
    dtTime -= ms / kMsPerDay;
  }
  SYSTEMTIME st{};
  // The all-zero record is the signal for "no date": IsDaylightTime and CheckLocalTime test its
  // year and DateToTm its month.
  if (!support::VariantTimeToSystemTime(dtTime, &st)) return SYSTEMTIME{};
  st.wMilliseconds = ms;
  return st;
}

DATE CCommonDateTime::RemoveMilliSeconds(DATE dtTime) {
  if (dtTime >= 0.0) return dtTime - SplitMilliseconds(dtTime) / kMsPerDay;
  // Before the epoch DateToSystemTime keeps no milliseconds and resolves to
  // the nearest second; the value without milliseconds is that second.
  // (Taking the split of a negative value as unsigned would move it by a
  // minute.)
  if (!(dtTime > kFirstOleDay - 1.0)) return dtTime;
  const double day = std::trunc(dtTime);
  const double seconds = std::floor((day - dtTime) * kSecondsPerDay + 0.5);
  // Building the sum on the linear count lets rounding carry into the next day: -1.999999 rounds
  // to 86400 seconds, so -1 + 1 = 0.0, midnight of 30 December.
  return FromLinear(day + seconds / kSecondsPerDay);
}

DATE CCommonDateTime::FileTimeToDate(const FILETIME& ftTime) {
  DATE dt;
  return TryFileTimeToDate(ftTime, &dt) ? dt : 0.0;
}

FILETIME CCommonDateTime::DateToFileTime(DATE dtTime) {
  FILETIME ft{};
  if (!support::SystemTimeToFileTime(DateToSystemTime(dtTime), &ft)) ft = FILETIME{};
  return ft;
}

bool CCommonDateTime::DateToTm(DATE dtTime, std::tm& tmOut) {
  // Clearing comes first, so tmOut is all zero when the function returns false.
  std::memset(&tmOut, 0, sizeof tmOut);
  const SYSTEMTIME st = DateToSystemTime(dtTime);
  // An all-zero result (no calendar date) is never handed on as month 0 of year -1900.
  if (st.wMonth == 0) return false;
  tmOut.tm_year = st.wYear - 1900;
  tmOut.tm_mon = st.wMonth - 1;
  tmOut.tm_mday = st.wDay;
  tmOut.tm_hour = st.wHour;
  tmOut.tm_min = st.wMinute;
  tmOut.tm_sec = st.wSecond;
  tmOut.tm_wday = st.wDayOfWeek;
  int yday = 0;
  // Adds up the months before this one. For 1 March 2024 that is 31 + 28 = 59, plus 1 for the leap
  // day, and tm_yday, which counts from 0, becomes 60.
  for (int m = 0; m + 1 < st.wMonth; ++m) yday += kDaysPerMonth[m];
  if (st.wMonth >= 3 && IsLeapYear(st.wYear)) ++yday;
  tmOut.tm_yday = yday + st.wDay - 1;
  // The fields carry no zone of their own; Format hands the zone's name and offset to FormatTm
  // separately.
  tmOut.tm_isdst = 0;
  return true;
}

// The reference is to the live record, so a later SetDefaultTimeZone shows through it.
const TIME_ZONE_INFORMATION& CCommonDateTime::GetDefaultTimeZone() { return DefaultZoneStorage(); }

// Stored times are UTC and do not change with the default; only later conversions that pass a null
// zone do.
void CCommonDateTime::SetDefaultTimeZone(const TIME_ZONE_INFORMATION& tzi) { DefaultZoneStorage() = tzi; }
