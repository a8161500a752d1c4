#include "support/tz_rule.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.h"
#include "support/calendar.h"
#include "support/datetime.h"
#include "support/text.h"

namespace support {
namespace {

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

// The records whose switch instants come from their rules (see ExactSwitches).
// Initialised before any code runs: the default zone is registered here by
// another file's static initialiser, which a dynamic initialiser of this
// list, run later, would wipe (the rules reset to their defaults).
constexpr std::size_t kMaxExactZones = 64;
constinit ExactSwitches g_exact[kMaxExactZones]{};
constinit std::atomic<std::size_t> g_exact_count{0};
constinit std::mutex g_exact_mutex;

static_assert(sizeof(TIME_ZONE_INFORMATION) == 172, "compared byte by byte: no padding");

}  // namespace

const ExactSwitches* FindExactSwitches(const TIME_ZONE_INFORMATION& z) {
  const std::size_t n = g_exact_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    if (std::memcmp(&g_exact[i].record, &z, sizeof z) == 0) return &g_exact[i];
  }
  return nullptr;
}

namespace {

void RememberExactSwitches(const TIME_ZONE_INFORMATION& z, const SwitchRule& daylight,
                           const SwitchRule& standard) {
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
