// What the date-time class needs from the system: the current UTC time, the
// local zone's rule and the locale's date and time formats. The calendar
// arithmetic itself is the library's own and lives above this layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace platform {

// Seconds since 1970-01-01 00:00 UTC, and the milliseconds of that second.
struct UtcTime {
  std::int64_t seconds = 0;
  std::uint32_t milliseconds = 0;
  std::uint32_t nanoseconds = 0;  // within the second (milliseconds is its part in ms)
};
// The real-time clock. Where the processor's time-stamp counter is one the
// kernel keeps its own time by, it is read through that counter (see
// CounterClock): a fraction of the cost of the system's clock per reading.
UtcTime CurrentUtcTime();
// The same clock in nanoseconds since 1970-01-01 00:00 UTC. A reading is
// taken after the loads before it: a thread that has seen another thread's
// work reads a time no earlier than that thread's reading before the work.
std::int64_t CurrentUtcNanoseconds();

// The real-time clock extrapolated from a counter that runs at a constant
// rate: each reading takes the counter and scales it from the last anchor,
// a reading of the system's clock with the counter around it. The anchor is
// taken again once it is a millisecond old, and the rate measured from one
// anchor to the next, so a reading is off the system's clock by a few tens
// of nanoseconds, and a microsecond or two when NTP changes its slewing at
// once: the slewing is followed, and a step of the clock (set by hand)
// shows within a millisecond. Readings do not go back where the
// system's clock does not: a new anchor that the last one's extrapolation
// has run ahead of starts from that extrapolation, and the readings run a
// little slower for the next window to take the lead out (the rate itself is
// measured on the clock's own times of the anchors); an anchor that cannot
// be taken gives no reading behind the extrapolation either. A counter that
// goes back, or a rate far off the last one, falls back to the system's
// clock. Any thread, any time.
class CounterClock {
 public:
  using ReadCounter = std::uint64_t (*)();
  using ReadClock = std::int64_t (*)();  // nanoseconds since 1970-01-01 UTC
  constexpr CounterClock(ReadCounter pfnCounter, ReadClock pfnClock)
      : m_pfnCounter(pfnCounter), m_pfnClock(pfnClock) {}
  CounterClock(const CounterClock&) = delete;
  CounterClock& operator=(const CounterClock&) = delete;

  // Nanoseconds since 1970-01-01 UTC.
  std::int64_t Now() {
    for (int nTry = 0; nTry < kMaxTries; ++nTry) {
      const std::uint32_t nSeq = m_nSeq.load(std::memory_order_acquire);
      const std::uint64_t nCounter = m_pfnCounter();
      if ((nSeq & 1) != 0) continue;  // an anchor is being written: a few stores
      const std::uint64_t nAnchorCounter = m_nAnchorCounter.load(std::memory_order_relaxed);
      const std::int64_t nAnchorNs = m_nAnchorNs.load(std::memory_order_relaxed);
      const std::uint64_t nRate = m_nRate.load(std::memory_order_relaxed);
      const std::uint64_t nWindow = m_nWindow.load(std::memory_order_relaxed);
      // The fields above belong to one anchor only if no writer came between.
      std::atomic_thread_fence(std::memory_order_acquire);
      if (m_nSeq.load(std::memory_order_relaxed) != nSeq) continue;
      const std::uint64_t nDelta = nCounter - nAnchorCounter;
      // Within two windows the product stays below 2^64 (see Anchor); past
      // the window the anchor is taken again, held at this extrapolation.
      const std::int64_t nReached =
          nDelta < 2 * nWindow ? nAnchorNs + static_cast<std::int64_t>((nDelta * nRate) >> 32) : 0;
      if (nDelta < nWindow) return nReached;
      std::int64_t nNow = 0;
      if (Anchor(nSeq, nReached, &nNow)) return nNow;
      // Another thread anchors: its anchor serves this reading too.
    }
    return m_pfnClock();
  }

  // How long an anchor serves.
  static constexpr std::int64_t kWindowNs = 1000000;

 private:
  static constexpr int kMaxTries = 64;
  // Takes a new anchor, unless another thread does (false). *pnNow: the
  // reading that goes with it. nReached: where the current anchor's
  // readings have got to (0 when it is too old to say).
  bool Anchor(std::uint32_t nSeq, std::int64_t nReached, std::int64_t* pnNow);

  ReadCounter m_pfnCounter;
  ReadClock m_pfnClock;
  // Odd while an anchor is written (a seqlock: readers never block).
  std::atomic<std::uint32_t> m_nSeq{0};
  std::atomic<std::uint64_t> m_nAnchorCounter{0};
  std::atomic<std::int64_t> m_nAnchorNs{0};
  // Nanoseconds per count, times 2^32; 0 until measured.
  std::atomic<std::uint64_t> m_nRate{0};
  // Counts an anchor serves (0: none yet).
  std::atomic<std::uint64_t> m_nWindow{0};
  // The clock's own time at the anchor (m_nAnchorNs may be held ahead of
  // it) and the rate measured on those times: written and read by the
  // anchor's writer only.
  std::atomic<std::int64_t> m_nClockNs{0};
  std::atomic<std::uint64_t> m_nClockRate{0};
};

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
  int year = 0;   // e.g. 2024
  int month = 0;  // 1..12
  int day = 0;    // 1..31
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
