#include "support/datetime.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "platform/clock.h"
#include "support/text.h"

namespace {

constexpr double kMsPerDay = 86400000.0;
constexpr double kMinutesPerDay = 1440.0;
constexpr std::int64_t kSecondsPerDay = 86400;
// 30 December 1899, the OLE Automation epoch, in days before 1 January 1970.
constexpr std::int64_t kOleEpochDays = 25569;
// 1 January 1601, the FILETIME epoch, in days before 1 January 1970.
constexpr std::int64_t kFileTimeEpochDays = 134774;
constexpr std::uint64_t kTicksPerSecond = 10000000;
constexpr std::uint64_t kTicksPerDay = kTicksPerSecond * 86400;
// The day numbers of 1 January 100 and of the day after 31 December 9999.
constexpr double kFirstOleDay = -657434.0;
constexpr double kEndOleDay = 2958466.0;

constexpr int kDaysPerMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Proleptic Gregorian calendar: days since 1970-01-01 and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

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

// 0 = Sunday; 1 January 1970 was a Thursday.
int WeekdayFromDays(std::int64_t days) {
  return static_cast<int>(((days % 7) + 11) % 7);
}

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned DaysInMonth(std::int64_t y, unsigned m) {
  return m == 2 && IsLeap(y) ? 29 : static_cast<unsigned>(kDaysPerMonth[m - 1]);
}

bool IsValidSystemTimeDate(const SYSTEMTIME& st) {
  return st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 && st.wDay <= DaysInMonth(st.wYear, st.wMonth) &&
         st.wHour <= 23 && st.wMinute <= 59 && st.wSecond <= 59;
}

// An OLE date before the epoch counts its day backwards but its time of day
// forwards (-1.25 is 29 December 1899 06:00), so durations and order are
// worked out on a linear day count and turned back afterwards.
double ToLinear(DATE dt) {
  if (dt >= 0.0) return dt;
  const double day = std::trunc(dt);
  return day + (day - dt);
}

DATE FromLinear(double linear) {
  if (linear >= 0.0) return linear;
  const double day = std::floor(linear);
  return day - (linear - day);
}

DATE AddDays(DATE dt, double days) { return FromLinear(ToLinear(dt) + days); }

// Order on the linear count, to the millisecond: every switch time and bias
// is a whole number of milliseconds, and this keeps a difference in the last
// bits of a double from moving an instant across a switch.
std::int64_t LinearMs(DATE dt) { return std::llround(ToLinear(dt) * kMsPerDay); }

const TIME_ZONE_INFORMATION& Zone(const TIME_ZONE_INFORMATION* tzi) {
  return tzi != nullptr ? *tzi : CCommonDateTime::GetDefaultTimeZone();
}

bool TrySystemTimeToDate(const SYSTEMTIME& st, bool with_ms, DATE* out) {
  SYSTEMTIME copy = st;
  copy.wMilliseconds = 0;
  DATE dt;
  if (!support::SystemTimeToVariantTime(copy, &dt)) return false;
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
  if (!(dt < kEndOleDay)) return 0;
  return static_cast<std::uint16_t>(static_cast<int>(std::floor(std::fmod(dt * kMsPerDay + 0.5, 1000.0))));
}

// ---------------------------------------------------------------------------
// The default time-zone record: captured once while the library loads.

TIME_ZONE_INFORMATION& DefaultZoneStorage() {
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

// ---------------------------------------------------------------------------
// Formatting with wcsftime conventions, in the C locale as the C run time has it.

constexpr std::size_t kFormatCapacity = 128;  // characters, the terminator included

const char* const kDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};

struct ZoneText {
  std::u16string name;
  int offset_minutes;  // local - UTC
};

class TmFormatter {
 public:
  TmFormatter(const std::tm& tm, const ZoneText& zone) : tm_(tm), zone_(zone) {}

  // False for an unknown conversion or output that does not fit.
  bool Run(const char16_t* p) {
    while (*p != 0) {
      if (*p != u'%') {
        Put(*p++);
      } else {
        ++p;
        bool alternate = false;
        if (*p == u'#') {
          alternate = true;
          ++p;
        } else if (*p == u'E' || *p == u'O') {
          ++p;  // the C locale has no alternative forms
        }
        if (*p == 0 || !Conversion(*p++, alternate)) return false;
      }
      if (out_.size() >= kFormatCapacity) return false;
    }
    return true;
  }

  std::u16string& text() { return out_; }

 private:
  void Put(char16_t c) { out_.push_back(c); }
  void Put(const char* s) {
    while (*s != 0) out_.push_back(static_cast<char16_t>(*s++));
  }
  // A number with at least `digits` digits (zero-filled), or none with '#'.
  void Num(long long v, int digits, bool alternate, char fill = '0') {
    if (v < 0) {
      Put(u'-');
      v = -v;
    }
    char buf[24];
    int n = 0;
    do {
      buf[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
    if (!alternate) {
      for (int i = n; i < digits; ++i) Put(static_cast<char16_t>(fill));
    }
    while (n > 0) Put(static_cast<char16_t>(buf[--n]));
  }
  void Abbrev(const char* name) {
    for (int i = 0; i < 3 && name[i] != 0; ++i) Put(static_cast<char16_t>(name[i]));
  }
  void Sub(const char16_t* pattern) { Run(pattern); }

  long long Year() const { return static_cast<long long>(tm_.tm_year) + 1900; }
  int Hour12() const { return tm_.tm_hour % 12 == 0 ? 12 : tm_.tm_hour % 12; }

  // ISO 8601 week-based year and week number.
  void IsoWeek(long long* year, int* week) const {
    long long y = Year();
    const int wday_mon = (tm_.tm_wday + 6) % 7;  // Monday = 0
    int w = (tm_.tm_yday - wday_mon + 10) / 7;
    if (w < 1) {
      --y;
      const int prev_days = IsLeap(y) ? 366 : 365;
      w = (tm_.tm_yday + prev_days - wday_mon + 10) / 7;
    } else {
      const int days = IsLeap(y) ? 366 : 365;
      // The week belongs to the next year when it holds that year's Thursday.
      if (tm_.tm_yday - wday_mon + 3 >= days) {
        ++y;
        w = 1;
      }
    }
    *year = y;
    *week = w;
  }

  bool Conversion(char16_t c, bool alt) {
    switch (c) {
      case u'a': Abbrev(kDayNames[tm_.tm_wday]); break;
      case u'A': Put(kDayNames[tm_.tm_wday]); break;
      case u'b':
      case u'h': Abbrev(kMonthNames[tm_.tm_mon]); break;
      case u'B': Put(kMonthNames[tm_.tm_mon]); break;
      case u'c':
        if (alt) {
          Sub(u"%A, %B %#d, %Y %H:%M:%S");
        } else {
          Sub(u"%m/%d/%y %H:%M:%S");
        }
        break;
      case u'C': Num(Year() / 100, 2, alt); break;
      case u'd': Num(tm_.tm_mday, 2, alt); break;
      case u'D': Sub(u"%m/%d/%y"); break;
      case u'e': Num(tm_.tm_mday, 2, alt, ' '); break;
      case u'F': Sub(u"%Y-%m-%d"); break;
      case u'g':
      case u'G':
      case u'V': {
        long long y;
        int w;
        IsoWeek(&y, &w);
        if (c == u'V') {
          Num(w, 2, alt);
        } else if (c == u'g') {
          Num(y % 100, 2, alt);
        } else {
          Num(y, 0, alt);
        }
        break;
      }
      case u'H': Num(tm_.tm_hour, 2, alt); break;
      case u'I': Num(Hour12(), 2, alt); break;
      case u'j': Num(tm_.tm_yday + 1, 3, alt); break;
      case u'm': Num(tm_.tm_mon + 1, 2, alt); break;
      case u'M': Num(tm_.tm_min, 2, alt); break;
      case u'n': Put(u'\n'); break;
      case u'p': Put(tm_.tm_hour < 12 ? "AM" : "PM"); break;
      case u'r': Sub(u"%I:%M:%S %p"); break;
      case u'R': Sub(u"%H:%M"); break;
      case u'S': Num(tm_.tm_sec, 2, alt); break;
      case u't': Put(u'\t'); break;
      case u'T': Sub(u"%H:%M:%S"); break;
      case u'u': Num(tm_.tm_wday == 0 ? 7 : tm_.tm_wday, 1, alt); break;
      case u'U': Num((tm_.tm_yday + 7 - tm_.tm_wday) / 7, 2, alt); break;
      case u'w': Num(tm_.tm_wday, 1, alt); break;
      case u'W': Num((tm_.tm_yday + 7 - (tm_.tm_wday + 6) % 7) / 7, 2, alt); break;
      case u'x':
        if (alt) {
          Sub(u"%A, %B %#d, %Y");
        } else {
          Sub(u"%m/%d/%y");
        }
        break;
      case u'X': Sub(u"%H:%M:%S"); break;
      case u'y': Num(Year() % 100, 2, alt); break;
      case u'Y': Num(Year(), 0, alt); break;
      case u'z': {
        const int off = zone_.offset_minutes;
        Put(off < 0 ? u'-' : u'+');
        const int a = off < 0 ? -off : off;
        Num(a / 60, 2, false);
        Num(a % 60, 2, false);
        break;
      }
      case u'Z': out_.append(zone_.name); break;
      case u'%': Put(u'%'); break;
      default: return false;
    }
    return true;
  }

  const std::tm& tm_;
  const ZoneText& zone_;
  std::u16string out_;
};

std::u16string NameOf(const char16_t (&name)[32]) {
  return std::u16string(name, support::BoundedLength(name, 32));
}

// ---------------------------------------------------------------------------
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

const char* LocaleFor(std::uint32_t lcid) {
  for (const auto& l : kLocales) {
    if (l.lcid == lcid) return l.name;
  }
  return nullptr;
}

bool IsZero(const SYSTEMTIME& st) {
  const SYSTEMTIME zero{};
  return std::memcmp(&st, &zero, sizeof st) == 0;
}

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
  f.day_of_week = st.wDayOfWeek;
  f.day_of_year = static_cast<int>(DaysFromCivil(st.wYear, st.wMonth, st.wDay) - DaysFromCivil(st.wYear, 1, 1));
  std::string text;
  if (!platform::FormatLocaleTime(name, format, f, &text)) return {};
  std::u16string out = support::FromUtf8(text);
  // The result has to fit a buffer of 128 characters with its terminator.
  if (out.size() >= kFormatCapacity) return {};
  return out;
}

// ---------------------------------------------------------------------------
// POSIX TZ rules.

class RuleParser {
 public:
  explicit RuleParser(std::string_view s) : s_(s) {}

  bool AtEnd() const { return pos_ == s_.size(); }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }

  // A zone abbreviation: three or more letters, or <...> of letters, digits, '+' and '-'.
  bool Name(std::string* out) {
    out->clear();
    if (Take('<')) {
      while (pos_ < s_.size() && s_[pos_] != '>') {
        const char c = s_[pos_++];
        if (!IsAlnum(c) && c != '+' && c != '-') return false;
        out->push_back(c);
      }
      return Take('>') && out->size() >= 3;
    }
    while (pos_ < s_.size() && IsAlpha(s_[pos_])) out->push_back(s_[pos_++]);
    return out->size() >= 3;
  }

  // [+|-]hh[:mm[:ss]] in seconds, hours up to max_hours.
  bool Time(int max_hours, long* out) {
    int sign = 1;
    if (Take('-')) {
      sign = -1;
    } else {
      Take('+');
    }
    long h, m = 0, sec = 0;
    if (!Number(3, &h) || h > max_hours) return false;
    if (Take(':')) {
      if (!Number(2, &m) || m > 59) return false;
      if (Take(':') && (!Number(2, &sec) || sec > 59)) return false;
    }
    *out = sign * (h * 3600 + m * 60 + sec);
    return true;
  }

  bool Number(int max_digits, long* out) {
    long v = 0;
    int n = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9' && n < max_digits) {
      v = v * 10 + (s_[pos_++] - '0');
      ++n;
    }
    *out = v;
    return n > 0;
  }

 private:
  static bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool IsAlnum(char c) { return IsAlpha(c) || (c >= '0' && c <= '9'); }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// One switch date of a rule: Mm.w.d, Jn (1..365, no leap day) or n (0..365).
struct SwitchRule {
  enum Kind { kMonthWeekDay, kJulian1, kJulian0 } kind = kMonthWeekDay;
  long month = 0, week = 0, weekday = 0, day = 0;
  long time = 7200;  // 02:00 unless given
};

bool ParseSwitch(RuleParser& p, SwitchRule* r) {
  if (p.Take('M')) {
    r->kind = SwitchRule::kMonthWeekDay;
    if (!p.Number(2, &r->month) || r->month < 1 || r->month > 12 || !p.Take('.')) return false;
    if (!p.Number(1, &r->week) || r->week < 1 || r->week > 5 || !p.Take('.')) return false;
    if (!p.Number(1, &r->weekday) || r->weekday > 6) return false;
  } else if (p.Take('J')) {
    r->kind = SwitchRule::kJulian1;
    if (!p.Number(3, &r->day) || r->day < 1 || r->day > 365) return false;
  } else {
    r->kind = SwitchRule::kJulian0;
    if (!p.Number(3, &r->day) || r->day > 365) return false;
  }
  // Switch times may lie outside the day (tz extension: -167 to 167 hours).
  return !p.Take('/') || p.Time(167, &r->time);
}

void CopyName(const std::string& name, char16_t (&dst)[32]) {
  std::memset(dst, 0, sizeof dst);
  const std::u16string wide = support::FromUtf8(name);
  for (std::size_t i = 0; i < wide.size() && i < 31; ++i) dst[i] = wide[i];
}

// The record's day-of-week-in-month form has its time within the day; a
// time outside it moves to a neighbouring weekday (an approximation: "the
// Friday after the last Thursday" becomes "the last Friday"). Callers that
// read the record see this form; the switch instants of such a record come
// from the rule itself (see ExactSwitches).
SYSTEMTIME ToRecordDate(const SwitchRule& r) {
  SYSTEMTIME st{};
  long t = r.time;
  long shift = 0;
  while (t < 0) {
    t += kSecondsPerDay;
    --shift;
  }
  while (t >= kSecondsPerDay) {
    t -= kSecondsPerDay;
    ++shift;
  }
  st.wMonth = static_cast<std::uint16_t>(r.month);
  st.wDay = static_cast<std::uint16_t>(r.week);
  st.wDayOfWeek = static_cast<std::uint16_t>(((r.weekday + shift) % 7 + 7) % 7);
  st.wHour = static_cast<std::uint16_t>(t / 3600);
  st.wMinute = static_cast<std::uint16_t>(t / 60 % 60);
  st.wSecond = static_cast<std::uint16_t>(t % 60);
  return st;
}

void SetUtc(TIME_ZONE_INFORMATION* out) {
  std::memset(out, 0, sizeof *out);
  CopyName("UTC", out->StandardName);
  CopyName("UTC", out->DaylightName);
}

// A switch time outside the day (Jerusalem's "M3.4.4/26": the Friday after
// the fourth Thursday, 02:00) has no day-of-week-in-month form; the record
// shows its nearest approximation, and the switch instants of such a record
// are computed from the rule itself. Records built from such rules are kept
// here, told apart by their whole contents (a copy of the record is the same
// zone); the list only grows, and readers take no lock.
struct ExactSwitches {
  TIME_ZONE_INFORMATION record;
  SwitchRule daylight;  // the rule behind DaylightDate
  SwitchRule standard;  // the rule behind StandardDate
};

constexpr std::size_t kMaxExactZones = 64;
ExactSwitches g_exact[kMaxExactZones];
std::atomic<std::size_t> g_exact_count{0};
std::mutex g_exact_mutex;

static_assert(sizeof(TIME_ZONE_INFORMATION) == 172, "compared byte by byte: no padding");

const ExactSwitches* FindExactSwitches(const TIME_ZONE_INFORMATION& z) {
  const std::size_t n = g_exact_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    if (std::memcmp(&g_exact[i].record, &z, sizeof z) == 0) return &g_exact[i];
  }
  return nullptr;
}

void RememberExactSwitches(const TIME_ZONE_INFORMATION& z, const SwitchRule& daylight, const SwitchRule& standard) {
  std::lock_guard<std::mutex> guard(g_exact_mutex);
  if (FindExactSwitches(z) != nullptr) return;
  const std::size_t n = g_exact_count.load(std::memory_order_relaxed);
  // Beyond the limit (a program building many odd zones) records fall back
  // to their approximation.
  if (n == kMaxExactZones) return;
  g_exact[n] = ExactSwitches{z, daylight, standard};
  g_exact_count.store(n + 1, std::memory_order_release);
}

bool TimeWithinDay(const SwitchRule& r) { return r.time >= 0 && r.time < kSecondsPerDay; }

}  // namespace

// ===========================================================================
// Platform conversions.

namespace support {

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
  out->wYear = static_cast<std::uint16_t>(c.year);
  out->wMonth = static_cast<std::uint16_t>(c.month);
  out->wDay = static_cast<std::uint16_t>(c.day);
  out->wDayOfWeek = static_cast<std::uint16_t>(WeekdayFromDays(unix_days));
  out->wHour = static_cast<std::uint16_t>(seconds / 3600);
  out->wMinute = static_cast<std::uint16_t>(seconds / 60 % 60);
  out->wSecond = static_cast<std::uint16_t>(seconds % 60);
  out->wMilliseconds = 0;
  return true;
}

bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME* out) {
  if (st.wYear < 1601 || st.wYear > 30827 || !IsValidSystemTimeDate(st) || st.wMilliseconds > 999) return false;
  const auto days = static_cast<std::uint64_t>(DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kFileTimeEpochDays);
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
  const std::uint64_t seconds = rest / kTicksPerSecond;
  out->wYear = static_cast<std::uint16_t>(c.year);
  out->wMonth = static_cast<std::uint16_t>(c.month);
  out->wDay = static_cast<std::uint16_t>(c.day);
  out->wDayOfWeek = static_cast<std::uint16_t>(WeekdayFromDays(unix_days));
  out->wHour = static_cast<std::uint16_t>(seconds / 3600);
  out->wMinute = static_cast<std::uint16_t>(seconds / 60 % 60);
  out->wSecond = static_cast<std::uint16_t>(seconds % 60);
  out->wMilliseconds = static_cast<std::uint16_t>(rest % kTicksPerSecond / 10000);
  return true;
}

// The fields of a clock reading.
SYSTEMTIME SystemTimeFromUtc(const platform::UtcTime& now);

SYSTEMTIME GetSystemTime() { return SystemTimeFromUtc(platform::CurrentUtcTime()); }

SYSTEMTIME SystemTimeFromUtc(const platform::UtcTime& now) {
  // Floor division: the clock may be set before 1970.
  std::int64_t days = now.seconds / kSecondsPerDay;
  std::int64_t secs = now.seconds % kSecondsPerDay;
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  const Civil c = CivilFromDays(days);
  SYSTEMTIME st;
  st.wYear = static_cast<std::uint16_t>(c.year);
  st.wMonth = static_cast<std::uint16_t>(c.month);
  st.wDay = static_cast<std::uint16_t>(c.day);
  st.wDayOfWeek = static_cast<std::uint16_t>(WeekdayFromDays(days));
  st.wHour = static_cast<std::uint16_t>(secs / 3600);
  st.wMinute = static_cast<std::uint16_t>(secs / 60 % 60);
  st.wSecond = static_cast<std::uint16_t>(secs % 60);
  st.wMilliseconds = static_cast<std::uint16_t>(now.milliseconds);
  return st;
}

bool TimeZoneFromPosixRule(std::string_view rule, TIME_ZONE_INFORMATION* out) {
  SetUtc(out);
  if (rule.empty()) return true;
  RuleParser p(rule);
  std::string std_name, dst_name;
  long std_offset, dst_offset;
  if (!p.Name(&std_name) || !p.Time(24, &std_offset)) return false;
  TIME_ZONE_INFORMATION tzi{};
  tzi.Bias = static_cast<std::int32_t>(std_offset / 60);
  CopyName(std_name, tzi.StandardName);
  if (p.AtEnd()) {
    CopyName(std_name, tzi.DaylightName);
    *out = tzi;
    return true;
  }
  if (!p.Name(&dst_name)) return false;
  dst_offset = std_offset - 3600;
  if (!p.AtEnd() && !p.Peek(',') && !p.Time(24, &dst_offset)) return false;
  SwitchRule start, end;
  if (p.AtEnd()) {
    // No rule given: the C library's default, the US rule.
    start.month = 3, start.week = 2, start.weekday = 0;
    end.month = 11, end.week = 1, end.weekday = 0;
  } else if (!p.Take(',') || !ParseSwitch(p, &start) || !p.Take(',') || !ParseSwitch(p, &end) || !p.AtEnd()) {
    return false;
  }
  CopyName(dst_name, tzi.DaylightName);
  if (start.kind != SwitchRule::kMonthWeekDay || end.kind != SwitchRule::kMonthWeekDay) {
    // Day-of-year rules have no day-of-week-in-month form. The one common
    // use, daylight time all year ("0/0,J365/25"), becomes a zone at the
    // daylight offset; any other such rule keeps standard time all year.
    const bool starts_first = (start.kind == SwitchRule::kJulian0 && start.day == 0) ||
                              (start.kind == SwitchRule::kJulian1 && start.day == 1);
    const bool all_year = starts_first && start.time <= 0 && end.kind == SwitchRule::kJulian1 &&
                          end.day == 365 && end.time >= kSecondsPerDay;
    if (all_year) {
      tzi.Bias = static_cast<std::int32_t>(dst_offset / 60);
      CopyName(dst_name, tzi.StandardName);
    }
    *out = tzi;
    return true;
  }
  tzi.StandardBias = 0;
  if (dst_offset > std_offset) {
    // Negative daylight saving time (Europe/Dublin: "IST-1GMT0,M10.5.0,M3.5.0/1"):
    // the rule's "daylight" state is behind its standard one. The record
    // expects daylight time ahead, so the states swap: standard GMT, daylight
    // IST from the rule's end to its start. Both switch times stay in the
    // time of the state before the switch, as the record reads them.
    tzi.Bias = static_cast<std::int32_t>(dst_offset / 60);
    CopyName(dst_name, tzi.StandardName);
    CopyName(std_name, tzi.DaylightName);
    std::swap(start, end);
    std::swap(std_offset, dst_offset);
  }
  tzi.DaylightBias = static_cast<std::int32_t>((dst_offset - std_offset) / 60);
  tzi.DaylightDate = ToRecordDate(start);
  tzi.StandardDate = ToRecordDate(end);
  if (!TimeWithinDay(start) || !TimeWithinDay(end)) RememberExactSwitches(tzi, start, end);
  *out = tzi;
  return true;
}

TIME_ZONE_INFORMATION GetTimeZoneInformation() {
  TIME_ZONE_INFORMATION tzi;
  TimeZoneFromPosixRule(platform::LocalZoneRule(), &tzi);
  return tzi;
}

}  // namespace support

// ===========================================================================
// CCommonDateTime

namespace {
// SystemTimeToDate(GetSystemTime(), true), which every trace record takes:
// the date of the whole second is the same for every call in that second,
// so each thread works it out once a second and adds the milliseconds to
// it, as SystemTimeToDate does.
DATE DateWithMilliseconds(std::int64_t nSeconds, std::uint32_t nMilliseconds) {
  struct Second {
    std::int64_t seconds;
    bool valid;
    DATE date;
  };
  thread_local Second t_second{std::numeric_limits<std::int64_t>::min(), false, 0.0};
  if (nSeconds != t_second.seconds) {
    const SYSTEMTIME st = support::SystemTimeFromUtc({nSeconds, 0});
    t_second.valid = TrySystemTimeToDate(st, false, &t_second.date);
    t_second.seconds = nSeconds;
  }
  if (!t_second.valid) return 0.0;
  return nMilliseconds != 0 ? AddDays(t_second.date, nMilliseconds / kMsPerDay) : t_second.date;
}

DATE NowWithMilliseconds() {
  const platform::UtcTime now = platform::CurrentUtcTime();
  return DateWithMilliseconds(now.seconds, now.milliseconds);
}
}  // namespace

DATE CCommonDateTime::UtcDate(std::int64_t nSeconds, std::uint32_t nMilliseconds) {
  return DateWithMilliseconds(nSeconds, nMilliseconds);
}

CCommonDateTime::CCommonDateTime() : m_dtTime(NowWithMilliseconds()), m_bValid(true) {}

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
  if (varTime.vt != VT_DATE) return false;
  return SetDateTime(varTime.date);
}

bool CCommonDateTime::SetLocalDateTime(DATE dtTime, std::uint32_t dwFlags, const TIME_ZONE_INFORMATION* pTzi) {
  const int kind = CheckLocalTime(dtTime, pTzi);
  const double delta = GetDaylightDelta(pTzi);
  if (kind == kLocalTimeSkipped) {
    if ((dwFlags & 0xFF) != kLocalTimeMoveIfSkipped) {
      m_bValid = false;
      return false;
    }
    dtTime = AddDays(dtTime, delta);
  }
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
  if (!support::SystemTimeToFileTime(ToSystemTime(), &ft)) ft = FILETIME{};
  return ft;
}

FILETIME CCommonDateTime::ToLocalFileTime(const TIME_ZONE_INFORMATION* pTzi) const {
  FILETIME ft{};
  if (!support::SystemTimeToFileTime(ToLocalSystemTime(pTzi), &ft)) ft = FILETIME{};
  return ft;
}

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
std::uint16_t CCommonDateTime::GetLocalSecond(const TIME_ZONE_INFORMATION*) const { return ToSystemTime().wSecond; }
std::uint16_t CCommonDateTime::GetLocalMilliSecond(const TIME_ZONE_INFORMATION*) const {
  return DateToSystemTime(m_dtTime).wMilliseconds;
}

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
    const bool daylight = IsDaylightTime(m_dtTime, false, pTzi);
    zone.name = NameOf(daylight ? z.DaylightName : z.StandardName);
    zone.offset_minutes = -static_cast<int>(std::lround(GetBias(daylight, pTzi) * kMinutesPerDay));
  }
  TmFormatter f(tm, zone);
  if (!f.Run(pszFormat)) return {};
  return std::move(f.text());
}

std::u16string CCommonDateTime::FormatLocal(const char16_t* pszFormat, const TIME_ZONE_INFORMATION* pTzi) const {
  return Format(pszFormat, 1, pTzi);
}

std::u16string CCommonDateTime::FormatDate(int nMode, bool bLongDate, std::uint32_t lcid,
                                           const TIME_ZONE_INFORMATION* pTzi) const {
  if (!m_bValid) return {};
  const SYSTEMTIME st = nMode == 1 ? ToLocalSystemTime(pTzi) : ToSystemTime();
  return FormatWithLocale(st, lcid, bLongDate ? platform::LocaleFormat::kLongDate : platform::LocaleFormat::kShortDate);
}

std::u16string CCommonDateTime::FormatLocalDate(bool bLongDate, std::uint32_t lcid,
                                                const TIME_ZONE_INFORMATION* pTzi) const {
  return FormatDate(1, bLongDate, lcid, pTzi);
}

std::u16string CCommonDateTime::FormatTime(int nMode, std::uint32_t lcid, const TIME_ZONE_INFORMATION* pTzi) const {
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
  const double a = ToLinear(m_dtTime);
  const double b = ToLinear(dtTime);
  if (a < b) return -1;
  if (a > b) return 1;
  return 0;
}

int CCommonDateTime::Compare(const SYSTEMTIME& stTime) const { return Compare(SystemTimeToDate(stTime, true)); }
int CCommonDateTime::Compare(const FILETIME& ftTime) const { return Compare(FileTimeToDate(ftTime)); }

int CCommonDateTime::CompareLocal(DATE dtTime, const TIME_ZONE_INFORMATION* pTzi) const {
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
  std::int64_t year = nYear + (month0 >= 0 ? month0 / 12 : (month0 - 11) / 12);
  month0 = ((month0 % 12) + 12) % 12;
  if (year < INT32_MIN || year > INT32_MAX) return -1;
  const std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month0 + 1), 1) + nDay - 1;
  return WeekdayFromDays(days);
}

bool CCommonDateTime::IsAM(const SYSTEMTIME& stTime) { return stTime.wHour < 12; }

double CCommonDateTime::GetBias(bool bDaylight, const TIME_ZONE_INFORMATION* pTzi) {
  const TIME_ZONE_INFORMATION& z = Zone(pTzi);
  const double daylight = z.DaylightDate.wMonth > 0 ? z.DaylightBias : 0;
  const double standard = z.StandardDate.wMonth > 0 ? z.StandardBias : 0;
  return (z.Bias + (bDaylight ? daylight : standard)) / kMinutesPerDay;
}

double CCommonDateTime::GetDaylightDelta(const TIME_ZONE_INFORMATION* pTzi) {
  return GetBias(false, pTzi) - GetBias(true, pTzi);
}

DATE CCommonDateTime::GetSwitchTime(int nYear, bool bDaylight, bool bLocal, const TIME_ZONE_INFORMATION* pTzi) {
  const TIME_ZONE_INFORMATION& z = Zone(pTzi);
  SYSTEMTIME st = bDaylight ? z.DaylightDate : z.StandardDate;
  const ExactSwitches* exact = st.wMonth != 0 ? FindExactSwitches(z) : nullptr;
  long exact_time = 0;
  if (exact != nullptr) {
    // The rule's own weekday at midnight, then its time, which may run into
    // a neighbouring day.
    const SwitchRule& r = bDaylight ? exact->daylight : exact->standard;
    st.wDayOfWeek = static_cast<std::uint16_t>(r.weekday);
    st.wHour = st.wMinute = st.wSecond = st.wMilliseconds = 0;
    exact_time = r.time;
  }
  DATE dt = 0.0;
  // A rule without a month (no daylight time) names no date: 0.0 as for any
  // failed conversion, so that both switches are equal.
  if (st.wMonth >= 1 && st.wMonth <= 12 && nYear >= 100 && nYear <= 9999) {
    const int w1 = GetDayOfWeek(nYear, st.wMonth, 1);
    const int first = (st.wDayOfWeek + 7 - w1) % 7;
    int day = first + (st.wDay - 1) * 7 + 1;
    // "The last" weekday of a February in a leap year may be the 29th.
    if (day > static_cast<int>(DaysInMonth(nYear, st.wMonth))) day -= 7;
    if (day >= 1) {
      st.wYear = static_cast<std::uint16_t>(nYear);
      st.wDay = static_cast<std::uint16_t>(day);
      dt = SystemTimeToDate(st, true);
      if (exact_time != 0) dt = AddDays(dt, exact_time / static_cast<double>(kSecondsPerDay));
    }
  }
  if (!bLocal) dt = AddDays(dt, GetBias(!bDaylight, pTzi));
  return dt;
}

bool CCommonDateTime::IsDaylightTime(DATE dtTime, bool bLocal, const TIME_ZONE_INFORMATION* pTzi) {
  const int year = DateToSystemTime(dtTime).wYear;
  if (year == 0) return false;  // no calendar date: no switch to compare with
  const std::int64_t s = LinearMs(GetSwitchTime(year, true, bLocal, pTzi));
  const std::int64_t e = LinearMs(GetSwitchTime(year, false, bLocal, pTzi));
  const std::int64_t t = LinearMs(dtTime);
  if (s > e) return t > s || t < e;  // daylight time spans the turn of the year
  return s <= t && t < e;
}

DATE CCommonDateTime::UtcToLocal(DATE dtTime, const TIME_ZONE_INFORMATION* pTzi) {
  return AddDays(dtTime, -GetBias(IsDaylightTime(dtTime, false, pTzi), pTzi));
}

DATE CCommonDateTime::LocalToUtc(DATE dtTime, const TIME_ZONE_INFORMATION* pTzi) {
  return AddDays(dtTime, GetBias(IsDaylightTime(dtTime, true, pTzi), pTzi));
}

int CCommonDateTime::CheckLocalTime(DATE dtTime, const TIME_ZONE_INFORMATION* pTzi) {
  const int year = DateToSystemTime(dtTime).wYear;
  if (year == 0) return kLocalTimeNormal;
  const double delta = GetDaylightDelta(pTzi);
  const std::int64_t t = LinearMs(dtTime);
  const DATE s = GetSwitchTime(year, true, true, pTzi);
  if (LinearMs(s) <= t && t < LinearMs(AddDays(s, delta))) return kLocalTimeSkipped;
  const DATE e = GetSwitchTime(year, false, true, pTzi);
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
  if (z.DaylightDate.wMonth != 0 && z.StandardDate.wMonth != 0) {
    dtDaylight.SetDateTime(GetSwitchTime(nYear, true, false, pTzi));
    dtStandard.SetDateTime(GetSwitchTime(nYear, false, false, pTzi));
  } else {
    dtDaylight.SetValid(false);
    dtStandard.SetValid(false);
  }
}

void CCommonDateTime::GetBiasMinutes(int& nDaylight, int& nStandard, const TIME_ZONE_INFORMATION* pTzi) {
  // Biases are whole minutes; rounding keeps a last-bit error of the day
  // fraction from cutting one off.
  nDaylight = static_cast<int>(std::lround(GetBias(true, pTzi) * kMinutesPerDay));
  nStandard = static_cast<int>(std::lround(GetBias(false, pTzi) * kMinutesPerDay));
}

DATE CCommonDateTime::SystemTimeToDate(const SYSTEMTIME& stTime, bool bWithMilliSeconds) {
  DATE dt;
  return TrySystemTimeToDate(stTime, bWithMilliSeconds, &dt) ? dt : 0.0;
}

SYSTEMTIME CCommonDateTime::DateToSystemTime(DATE dtTime) {
  std::uint16_t ms = 0;
  if (dtTime > 0.0) {
    ms = SplitMilliseconds(dtTime);
    dtTime -= ms / kMsPerDay;
  }
  SYSTEMTIME st{};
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
  for (int m = 0; m + 1 < st.wMonth; ++m) yday += kDaysPerMonth[m];
  if (st.wMonth >= 3 && IsLeapYear(st.wYear)) ++yday;
  tmOut.tm_yday = yday + st.wDay - 1;
  tmOut.tm_isdst = 0;
  return true;
}

const TIME_ZONE_INFORMATION& CCommonDateTime::GetDefaultTimeZone() { return DefaultZoneStorage(); }

void CCommonDateTime::SetDefaultTimeZone(const TIME_ZONE_INFORMATION& tzi) { DefaultZoneStorage() = tzi; }
