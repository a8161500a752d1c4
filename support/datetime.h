// CCommonDateTime: one instant, always held in UTC as an OLE Automation date,
// converted on demand to SYSTEMTIME, FILETIME, VARIANT and local time, and
// formatted with wcsftime patterns or the locale's date and time formats.
//
// Conversion mode (the nMode arguments): 1 = the value given or wanted is local
// time and goes through the time-zone record; 0 = it is UTC and used as it
// stands. Constructors treat any other mode as no time given (the object stays
// invalid); the formatting operations treat any value but 1 as 0.
//
// A null time-zone record means the default one, captured from the local
// zone's rule (TZ, else /etc/localtime) when the library is loaded.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "support/win_types.h"

// Flags of SetLocalDateTime.
constexpr std::uint32_t kLocalTimeFailIfSkipped = 1;     // a skipped local time fails
constexpr std::uint32_t kLocalTimeMoveIfSkipped = 2;     // a skipped local time moves forward
constexpr std::uint32_t kLocalTimeLaterIfTwice = 0x100;  // a doubled local time takes the later instant

// Results of CheckLocalTime.
constexpr int kLocalTimeNormal = 0;
constexpr int kLocalTimeSkipped = 1;  // lies in the hour skipped when daylight time starts
constexpr int kLocalTimeTwice = 2;    // occurs twice when daylight time ends

// Locale identifiers of the locale formats (Windows numbering).
constexpr std::uint32_t LOCALE_INVARIANT = 0x007F;
constexpr std::uint32_t LOCALE_USER_DEFAULT = 0x0400;
constexpr std::uint32_t LOCALE_SYSTEM_DEFAULT = 0x0800;

class CCommonDateTime {
 public:
  // The UTC date of a time the caller read from the real-time clock (whole
  // seconds since 1970 and milliseconds), as the default constructor takes it.
  static DATE UtcDate(std::int64_t nSeconds, std::uint32_t nMilliseconds);

  // The current UTC time with milliseconds; valid.
  CCommonDateTime();
  // bNow true: as the default constructor; false: 0.0 and invalid.
  explicit CCommonDateTime(bool bNow);
  CCommonDateTime(DATE dtTime, int nMode, const TIME_ZONE_INFORMATION* pTzi = nullptr);
  CCommonDateTime(const SYSTEMTIME& stTime, int nMode, const TIME_ZONE_INFORMATION* pTzi = nullptr);
  CCommonDateTime(const FILETIME& ftTime, int nMode, const TIME_ZONE_INFORMATION* pTzi = nullptr);
  // Used only when the variant's type is VT_DATE.
  CCommonDateTime(const VARIANT& varTime, int nMode, const TIME_ZONE_INFORMATION* pTzi = nullptr);
  // A DATE without a mode would silently pick the bool constructor.
  CCommonDateTime(DATE) = delete;
  CCommonDateTime(const CCommonDateTime& other);
  CCommonDateTime& operator=(const CCommonDateTime& other);
  virtual ~CCommonDateTime();

  // Store as UTC and make valid (sources converted with milliseconds).
  bool SetDateTime(DATE dtTime);
  bool SetDateTime(const SYSTEMTIME& stTime);
  bool SetDateTime(const FILETIME& ftTime);
  bool SetDateTime(const VARIANT& varTime);  // false unless VT_DATE

  // The source is local time. A time skipped at the start of daylight time
  // fails (object invalid) unless the low byte of dwFlags is 2, which moves it
  // forward by the daylight delta; a time that occurs twice takes the earlier
  // (daylight) instant, or the later one with bit 0x100.
  bool SetLocalDateTime(DATE dtTime, std::uint32_t dwFlags, const TIME_ZONE_INFORMATION* pTzi = nullptr);
  bool SetLocalDateTime(const SYSTEMTIME& stTime, std::uint32_t dwFlags,
                        const TIME_ZONE_INFORMATION* pTzi = nullptr);
  bool SetLocalDateTime(const FILETIME& ftTime, std::uint32_t dwFlags,
                        const TIME_ZONE_INFORMATION* pTzi = nullptr);
  bool SetLocalDateTime(const VARIANT& varTime, std::uint32_t dwFlags,
                        const TIME_ZONE_INFORMATION* pTzi = nullptr);

  void SetValid(bool bValid) { m_bValid = bValid; }
  bool IsValid() const { return m_bValid; }

  // The UTC value; without milliseconds it is cut to the whole second that
  // DateToSystemTime would show. Neither looks at validity.
  DATE GetDateTime(bool bWithMilliSeconds) const;
  DATE GetLocalDateTime(bool bWithMilliSeconds, const TIME_ZONE_INFORMATION* pTzi = nullptr) const;

  VARIANT ToVariant(bool bWithMilliSeconds) const;
  VARIANT ToLocalVariant(bool bWithMilliSeconds, const TIME_ZONE_INFORMATION* pTzi = nullptr) const;
  SYSTEMTIME ToSystemTime() const;
  SYSTEMTIME ToLocalSystemTime(const TIME_ZONE_INFORMATION* pTzi = nullptr) const;
  FILETIME ToFileTime() const;  // zero when the value has no FILETIME
  FILETIME ToLocalFileTime(const TIME_ZONE_INFORMATION* pTzi = nullptr) const;

  std::uint16_t GetYear() const;
  std::uint16_t GetMonth() const;
  std::uint16_t GetDay() const;
  std::uint16_t GetHour() const;
  std::uint16_t GetMinute() const;
  std::uint16_t GetSecond() const;
  std::uint16_t GetMilliSecond() const;
  std::uint16_t GetLocalYear(const TIME_ZONE_INFORMATION* pTzi = nullptr) const;
  std::uint16_t GetLocalMonth(const TIME_ZONE_INFORMATION* pTzi = nullptr) const;
  std::uint16_t GetLocalDay(const TIME_ZONE_INFORMATION* pTzi = nullptr) const;
  std::uint16_t GetLocalHour(const TIME_ZONE_INFORMATION* pTzi = nullptr) const;
  std::uint16_t GetLocalMinute(const TIME_ZONE_INFORMATION* pTzi = nullptr) const;
  // Zones differ by whole minutes: seconds and milliseconds are those of UTC.
  std::uint16_t GetLocalSecond(const TIME_ZONE_INFORMATION* pTzi = nullptr) const;
  std::uint16_t GetLocalMilliSecond(const TIME_ZONE_INFORMATION* pTzi = nullptr) const;

  // wcsftime pattern, at most 127 characters of output; empty for a null
  // pattern, an invalid object, a value without calendar fields, an unknown
  // conversion or output that does not fit.
  std::u16string Format(const char16_t* pszFormat, int nMode = 0,
                        const TIME_ZONE_INFORMATION* pTzi = nullptr) const;
  std::u16string FormatLocal(const char16_t* pszFormat, const TIME_ZONE_INFORMATION* pTzi = nullptr) const;

  // The locale's short or long date and its time format; empty on failure
  // (unknown or missing locale) or when invalid.
  std::u16string FormatDate(int nMode, bool bLongDate, std::uint32_t lcid,
                            const TIME_ZONE_INFORMATION* pTzi = nullptr) const;
  std::u16string FormatLocalDate(bool bLongDate, std::uint32_t lcid,
                                 const TIME_ZONE_INFORMATION* pTzi = nullptr) const;
  std::u16string FormatTime(int nMode, std::uint32_t lcid, const TIME_ZONE_INFORMATION* pTzi = nullptr) const;
  std::u16string FormatLocalTime(std::uint32_t lcid, const TIME_ZONE_INFORMATION* pTzi = nullptr) const;
  std::u16string FormatDateTime(int nMode, bool bLongDate, std::uint32_t lcid,
                                const TIME_ZONE_INFORMATION* pTzi = nullptr) const;

  // -1, 0, 1 as the held UTC value is less than, equal to or greater than the argument.
  int Compare(DATE dtTime) const;
  int Compare(const SYSTEMTIME& stTime) const;
  int Compare(const FILETIME& ftTime) const;
  // The argument is local time.
  int CompareLocal(DATE dtTime, const TIME_ZONE_INFORMATION* pTzi = nullptr) const;
  int CompareLocal(const SYSTEMTIME& stTime, const TIME_ZONE_INFORMATION* pTzi = nullptr) const;
  int CompareLocal(const FILETIME& ftTime, const TIME_ZONE_INFORMATION* pTzi = nullptr) const;

  bool operator==(const CCommonDateTime& other) const { return Compare(other.m_dtTime) == 0; }
  bool operator!=(const CCommonDateTime& other) const { return Compare(other.m_dtTime) != 0; }
  bool operator<(const CCommonDateTime& other) const { return Compare(other.m_dtTime) < 0; }
  bool operator<=(const CCommonDateTime& other) const { return Compare(other.m_dtTime) <= 0; }
  bool operator>(const CCommonDateTime& other) const { return Compare(other.m_dtTime) > 0; }
  bool operator>=(const CCommonDateTime& other) const { return Compare(other.m_dtTime) >= 0; }

  static bool IsLeapYear(int nYear);
  // 0 (Sunday) to 6 for a date of the proleptic Gregorian calendar; a month or
  // day out of range carries over into the next (or previous) year or month.
  // -1 when the year cannot be represented.
  static int GetDayOfWeek(int nYear, int nMonth, int nDay);
  static bool IsAM(const SYSTEMTIME& stTime);

  // Biases in days (UTC = local + bias).
  static double GetBias(bool bDaylight, const TIME_ZONE_INFORMATION* pTzi = nullptr);
  static double GetDaylightDelta(const TIME_ZONE_INFORMATION* pTzi = nullptr);
  // The instant of the year's switch to daylight (bDaylight) or standard time,
  // as local wall-clock time before the switch, or in UTC when bLocal is false.
  static DATE GetSwitchTime(int nYear, bool bDaylight, bool bLocal,
                            const TIME_ZONE_INFORMATION* pTzi = nullptr);
  static bool IsDaylightTime(DATE dtTime, bool bLocal, const TIME_ZONE_INFORMATION* pTzi = nullptr);
  static DATE UtcToLocal(DATE dtTime, const TIME_ZONE_INFORMATION* pTzi = nullptr);
  static DATE LocalToUtc(DATE dtTime, const TIME_ZONE_INFORMATION* pTzi = nullptr);
  // kLocalTimeNormal, kLocalTimeSkipped or kLocalTimeTwice for a local time.
  static int CheckLocalTime(DATE dtTime, const TIME_ZONE_INFORMATION* pTzi = nullptr);
  static int CheckLocalTime(const SYSTEMTIME& stTime, const TIME_ZONE_INFORMATION* pTzi = nullptr);
  static int CheckLocalTime(const FILETIME& ftTime, const TIME_ZONE_INFORMATION* pTzi = nullptr);
  // Both switches of the year in UTC, valid; both invalid when the zone has no daylight rules.
  static void GetSwitchTimes(int nYear, CCommonDateTime& dtDaylight, CCommonDateTime& dtStandard,
                             const TIME_ZONE_INFORMATION* pTzi = nullptr);
  static void GetBiasMinutes(int& nDaylight, int& nStandard, const TIME_ZONE_INFORMATION* pTzi = nullptr);

  // The conversions the class is built on.
  // 0.0 when the fields are no date of years 100 to 9999.
  static DATE SystemTimeToDate(const SYSTEMTIME& stTime, bool bWithMilliSeconds);
  // Milliseconds split off (rounded to the nearest), the rest resolved to the
  // nearest whole second; all zero outside years 100 to 9999.
  static SYSTEMTIME DateToSystemTime(DATE dtTime);
  static DATE RemoveMilliSeconds(DATE dtTime);
  static DATE FileTimeToDate(const FILETIME& ftTime);
  static FILETIME DateToFileTime(DATE dtTime);
  // A C broken-down time (day of year from 0, isdst 0); false and all zero
  // when the value has no calendar fields.
  static bool DateToTm(DATE dtTime, std::tm& tmOut);

  // The record used wherever a null record is passed.
  static const TIME_ZONE_INFORMATION& GetDefaultTimeZone();

 private:
  // Tests replace the default record through it (SetDefaultTimeZone).
  friend class CCommonDateTimeTestHelper;
  // Replaces the default record; not meant for use while other threads run.
  static void SetDefaultTimeZone(const TIME_ZONE_INFORMATION& tzi);

  DATE m_dtTime;
  bool m_bValid;
};

namespace support {

// The platform conversions, as the project's own arithmetic.
// Years 100 to 9999; wDayOfWeek and wMilliseconds are not read.
bool SystemTimeToVariantTime(const SYSTEMTIME& st, DATE* out);
// Resolves to the nearest whole second; sets wDayOfWeek, wMilliseconds 0.
bool VariantTimeToSystemTime(DATE dt, SYSTEMTIME* out);
// Years 1601 to 30827, every field in range.
bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME* out);
bool FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME* out);
// The current UTC time with milliseconds.
SYSTEMTIME GetSystemTime();

// Builds a time-zone record from a POSIX TZ rule such as
// "CET-1CEST,M3.5.0,M10.5.0/3"; false (and a UTC record) when the rule is
// not understood. An empty rule is UTC. A rule whose daylight time is behind
// its standard time (Europe/Dublin) gives a record with the two states
// swapped, so that daylight time is ahead as the record expects. A switch
// time outside 0-24 h is shown in the record as its nearest day-of-week
// form, while the switch instants of that record (and of its copies) follow
// the rule exactly.
bool TimeZoneFromPosixRule(std::string_view rule, TIME_ZONE_INFORMATION* out);
// The local zone's record, from the platform's rule.
TIME_ZONE_INFORMATION GetTimeZoneInformation();

}  // namespace support
