#include "platform/clock.h"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// A zone file is small (a few kB); anything far larger is not one.
constexpr std::size_t kMaxZoneFileSize = 1 << 20;

// Reads a whole regular file. The zone files are system files reached through
// symbolic links (/etc/localtime is one), so links are followed here.
bool ReadSmallFile(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) <= kMaxZoneFileSize;
  out->clear();
  char buf[4096];
  while (ok) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out->append(buf, static_cast<std::size_t>(n));
    if (out->size() > kMaxZoneFileSize) ok = false;
  }
  close(fd);
  return ok;
}

// Whether a zone name given in TZ may be looked up under the zone folder:
// no ".." component, so it cannot climb out of it.
bool IsSafeZoneName(const std::string& name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

std::string ZoneFolder() {
  const char* dir = getenv("TZDIR");
  if (dir != nullptr && dir[0] == '/') return dir;
  return "/usr/share/zoneinfo";
}

// The path a TZ value names as a zone file, or empty.
std::string ZoneFilePath(const std::string& name) {
  if (name.empty()) return {};
  if (name[0] == '/') return name;
  if (!IsSafeZoneName(name)) return {};
  return ZoneFolder() + "/" + name;
}

bool IsUtf8Codeset(const char* codeset) {
  return codeset == nullptr || strcmp(codeset, "UTF-8") == 0 || strcmp(codeset, "utf8") == 0 ||
         strcmp(codeset, "ANSI_X3.4-1968") == 0;  // ASCII is UTF-8 as it stands
}

// Converts text in the locale's character set to UTF-8.
bool ConvertToUtf8(const char* codeset, const std::string& text, std::string* out) {
  iconv_t cd = iconv_open("UTF-8", codeset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string result(text.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* dst = result.data();
  std::size_t out_left = result.size();
  const std::size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1)) return false;
  result.resize(result.size() - out_left);
  *out = std::move(result);
  return true;
}

}  // namespace

namespace {

constexpr std::int64_t kNsPerSecond = 1000000000;

std::int64_t SystemClockNs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

// How long the two readings of the clock around the counter's for an anchor
// may lie apart: a thread preempted in between would place the anchor badly.
constexpr std::int64_t kMaxAnchorReadNs = 1000;
// Nanoseconds per count times 2^32 of counters from 10 MHz to 100 GHz.
constexpr double kMinRate = 0.01 * 4294967296.0;
constexpr double kMaxRate = 100.0 * 4294967296.0;
// How far a newly measured rate may lie from the last one: further, the
// clock was set (or the counter jumped), and the rate is kept.
constexpr double kMaxRateChange = 1.0 / 200;
// The most a new anchor is held at the last one's extrapolation: more than
// an extrapolation is off while the clock is slewed, and little enough for
// the next rate to take it out within kMaxRateChange. A clock set back by
// more turns readings back with it.
constexpr std::int64_t kMaxHoldNs = 2000;
// How far a thread's reading may lie behind its last one and be held there:
// several holds and an extrapolation's error together, far less than a clock
// set back by hand.
constexpr std::int64_t kMaxThreadHoldNs = 20000;

#if defined(__x86_64__) || defined(__i386__)
// After the loads before it: read ahead of them, the counter could say a
// thread read the clock before it saw what another thread had done after
// its own reading (tens of nanoseconds here), and posts of two threads
// would be put in the wrong order.
std::uint64_t ReadTimeStampCounter() {
  __asm__ volatile("lfence" ::: "memory");
  return __rdtsc();
}

// Whether the time-stamp counter may stand in for the clock: it runs at one
// rate in every power state (invariant), and the kernel keeps its own time
// by it, so it has found the counters of all processors in step.
bool CounterIsUsable() {
  unsigned nA = 0, nB = 0, nC = 0, nD = 0;
  if (__get_cpuid(0x80000007, &nA, &nB, &nC, &nD) == 0 || (nD & (1u << 8)) == 0) return false;
  std::string source;
  return ReadSmallFile("/sys/devices/system/clocksource/clocksource0/current_clocksource", &source) &&
         source == "tsc\n";
}

std::int64_t ClockNs() {
  // Constant-initialised, so never destroyed: static destructors trace too.
  static CounterClock s_clock(&ReadTimeStampCounter, &SystemClockNs);
  static const bool s_bCounter = CounterIsUsable();
  if (!s_bCounter) return SystemClockNs();
  // A thread's readings do not go back by the little that an extrapolation,
  // an anchor held at it or a reading of the clock in between may be off;
  // a clock set back further takes them back with it.
  thread_local std::int64_t t_nLast = 0;
  std::int64_t nNow = s_clock.Now();
  if (nNow < t_nLast && t_nLast - nNow < kMaxThreadHoldNs) nNow = t_nLast;
  t_nLast = nNow;
  return nNow;
}
#else
std::int64_t ClockNs() { return SystemClockNs(); }
#endif

}  // namespace

bool CounterClock::Anchor(std::uint32_t nSeq, std::int64_t nReached, std::int64_t* pnNow) {
  // The counter between two readings of the clock: their middle is the
  // counter's time, to half the time between them.
  const std::int64_t nBefore = m_pfnClock();
  const std::uint64_t nCounter = m_pfnCounter();
  const std::int64_t nAfter = m_pfnClock();
  *pnNow = nAfter;
  if (nAfter < nBefore || nAfter - nBefore > kMaxAnchorReadNs) {
    // No anchor from these. The clock's reading then, but not behind where
    // the current anchor's readings have got to: other threads may have
    // read that far already, and the order of their posts and this
    // thread's is the order of the readings.
    if (nReached > nAfter && nReached - nAfter < kMaxHoldNs) *pnNow = nReached;
    return true;
  }
  const std::int64_t nNs = nBefore + (nAfter - nBefore) / 2;
  const std::uint64_t nRate = m_nRate.load(std::memory_order_relaxed);
  const std::uint64_t nLastCounter = m_nAnchorCounter.load(std::memory_order_relaxed);
  const std::int64_t nLastNs = m_nAnchorNs.load(std::memory_order_relaxed);
  const std::int64_t nLastClockNs = m_nClockNs.load(std::memory_order_relaxed);
  const std::uint64_t nClockRate = m_nClockRate.load(std::memory_order_relaxed);
  // Until a rate is known, the anchor stays until the span is long enough
  // to measure it on; readings are the clock's own meanwhile.
  if (nRate == 0 && nLastCounter != 0 && nCounter > nLastCounter && nNs > nLastClockNs &&
      nNs - nLastClockNs < kWindowNs) {
    return true;
  }

  // One writer at a time.
  if (!m_nSeq.compare_exchange_strong(nSeq, nSeq + 1, std::memory_order_relaxed)) return false;
  // The odd count is seen before any field changes.
  std::atomic_thread_fence(std::memory_order_release);
  std::uint64_t nNewClockRate = nClockRate;
  std::int64_t nAnchorNs = nNs;
  if (nLastCounter != 0 && nCounter > nLastCounter && nNs > nLastClockNs) {
    const double dCounts = static_cast<double>(nCounter - nLastCounter);
    // The rate is measured on the clock's own times of the anchors, not on
    // where readings were held: held anchors would measure the rate the
    // readings had, and a clock slewed slower would never be followed.
    if (nNs - nLastClockNs >= kWindowNs) {
      const double dRate = static_cast<double>(nNs - nLastClockNs) * 4294967296.0 / dCounts;
      const bool bPlausible = nClockRate == 0 ? dRate >= kMinRate && dRate <= kMaxRate
                                              : std::fabs(dRate - static_cast<double>(nClockRate)) <=
                                                    static_cast<double>(nClockRate) * kMaxRateChange;
      if (bPlausible) nNewClockRate = static_cast<std::uint64_t>(dRate);
    }
    // Where the last anchor's readings have got to: a new anchor behind
    // them would turn time back by the extrapolation's error. Not for a
    // clock set back by more than that: readings then go back with it.
    if (nRate != 0) {
      const auto nReached =
          nLastNs + static_cast<std::int64_t>(dCounts * static_cast<double>(nRate) / 4294967296.0);
      if (nReached > nAnchorNs && nReached - nAnchorNs < kMaxHoldNs) nAnchorNs = nReached;
    }
  }
  // Readings run at the clock's rate, less what takes a held anchor's lead
  // out within one window (at most kMaxHoldNs per window: 0.2 %).
  std::uint64_t nNewRate = nNewClockRate;
  if (nNewClockRate != 0 && nAnchorNs > nNs) {
    const double dLead = static_cast<double>(nAnchorNs - nNs) / static_cast<double>(kWindowNs);
    nNewRate = static_cast<std::uint64_t>(static_cast<double>(nNewClockRate) * (1.0 - dLead));
  }
  m_nAnchorCounter.store(nCounter, std::memory_order_relaxed);
  m_nAnchorNs.store(nAnchorNs, std::memory_order_relaxed);
  m_nRate.store(nNewRate, std::memory_order_relaxed);
  m_nClockNs.store(nNs, std::memory_order_relaxed);
  m_nClockRate.store(nNewClockRate, std::memory_order_relaxed);
  // Counts within the window: their product with the rate stays below
  // kWindowNs * 2^32, far inside 64 bits.
  m_nWindow.store(nNewRate != 0 ? (static_cast<std::uint64_t>(kWindowNs) << 32) / nNewRate : 0,
                  std::memory_order_relaxed);
  m_nSeq.store(nSeq + 2, std::memory_order_release);
  *pnNow = nAnchorNs;
  return true;
}

std::int64_t CurrentUtcNanoseconds() { return ClockNs(); }

UtcTime CurrentUtcTime() {
  const std::int64_t nNs = ClockNs();
  // Rounded down, also before 1970.
  std::int64_t nSeconds = nNs / kNsPerSecond;
  std::int64_t nRest = nNs % kNsPerSecond;
  if (nRest < 0) {
    --nSeconds;
    nRest += kNsPerSecond;
  }
  UtcTime t;
  t.seconds = nSeconds;
  t.nanoseconds = static_cast<std::uint32_t>(nRest);
  t.milliseconds = t.nanoseconds / 1000000;
  return t;
}

std::string ZoneRuleFromFile(const std::string& path) {
  std::string data;
  if (!ReadSmallFile(path, &data)) return {};
  // Version 2 and later end with the rule between two line feeds; the rule
  // itself holds no line feed, so the last two line feeds delimit it exactly.
  if (data.size() < 44 || data.compare(0, 4, "TZif") != 0 || data[4] < '2') return {};
  if (data.back() != '\n') return {};
  const std::size_t start = data.rfind('\n', data.size() - 2);
  if (start == std::string::npos) return {};
  std::string rule = data.substr(start + 1, data.size() - start - 2);
  for (char c : rule) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return {};
  }
  return rule;
}

std::string LocalZoneRule() {
  const char* tz = getenv("TZ");
  if (tz == nullptr) return ZoneRuleFromFile("/etc/localtime");
  std::string value(tz);
  if (!value.empty() && value[0] == ':') return ZoneRuleFromFile(ZoneFilePath(value.substr(1)));
  // Without the colon TZ may still name a zone ("Europe/Berlin"); a value
  // that names no zone file is the rule itself.
  const std::string path = ZoneFilePath(value);
  if (!path.empty()) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return ZoneRuleFromFile(path);
  }
  return value;
}

bool FormatLocaleTime(const std::string& locale, LocaleFormat format, const CivilFields& fields,
                      std::string* out) {
  out->clear();
  // A locale object of its own: the process locale and other threads are not touched.
  locale_t loc = newlocale(LC_TIME_MASK | LC_CTYPE_MASK, locale.c_str(), static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0) && locale.empty()) {
    // The environment names a locale that is not installed: the C library
    // itself falls back to the invariant one then.
    loc = newlocale(LC_TIME_MASK | LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }
  if (loc == static_cast<locale_t>(0)) return false;

  std::string pattern;
  switch (format) {
    case LocaleFormat::kShortDate: pattern = nl_langinfo_l(D_FMT, loc); break;
    case LocaleFormat::kLongDate: pattern = std::string("%A, ") + nl_langinfo_l(D_FMT, loc); break;
    case LocaleFormat::kTime: pattern = nl_langinfo_l(T_FMT, loc); break;
  }
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  tm.tm_year = fields.year - 1900;
  tm.tm_mon = fields.month - 1;
  tm.tm_mday = fields.day;
  tm.tm_hour = fields.hour;
  tm.tm_min = fields.minute;
  tm.tm_sec = fields.second;
  tm.tm_wday = fields.day_of_week;
  tm.tm_yday = fields.day_of_year;
  tm.tm_isdst = 0;

  char buf[512];
  // strftime_l reports 0 both for "did not fit" and for empty output; every
  // locale's date and time formats print something.
  const std::size_t n = pattern.empty() ? 0 : strftime_l(buf, sizeof buf, pattern.c_str(), &tm, loc);
  bool ok = n > 0;
  if (ok) {
    std::string text(buf, n);
    const char* codeset = nl_langinfo_l(CODESET, loc);
    if (IsUtf8Codeset(codeset)) {
      *out = std::move(text);
    } else {
      ok = ConvertToUtf8(codeset, text, out);
    }
  }
  freelocale(loc);
  return ok;
}

}  // namespace platform
