#include "platform/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "platform/process.h"

namespace {

// Sets TZ (and TZDIR) for one test and puts the old values back.
class ZoneEnv {
 public:
  ZoneEnv() {
    Save("TZ", &had_tz_, &tz_);
    Save("TZDIR", &had_dir_, &dir_);
  }
  ~ZoneEnv() {
    Restore("TZ", had_tz_, tz_);
    Restore("TZDIR", had_dir_, dir_);
  }

 private:
  static void Save(const char* name, bool* had, std::string* value) {
    const char* v = std::getenv(name);
    *had = v != nullptr;
    if (v != nullptr) *value = v;
  }
  static void Restore(const char* name, bool had, const std::string& value) {
    if (had) {
      platform::SetEnv(name, value);
    } else {
      platform::UnsetEnv(name);
    }
  }
  bool had_tz_ = false, had_dir_ = false;
  std::string tz_, dir_;
};

// A minimal TZif file: header of the given version, no transitions, then the rule.
std::string ZoneFile(char version, const std::string& rule) {
  std::string header = "TZif";
  header.push_back(version);
  header.append(15, '\0');
  header.append(24, '\0');  // six zero counts
  std::string data = header;
  if (version >= '2') data += header + "\n" + rule + "\n";
  return data;
}

TEST(ClockTest, CurrentUtcTimeIsTheRealTimeClock) {
  using namespace std::chrono;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const platform::UtcTime t = platform::CurrentUtcTime();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::int64_t ms = t.seconds * 1000 + t.milliseconds;
  EXPECT_LT(t.milliseconds, 1000u);
  EXPECT_GE(ms, before - 1);  // the two clocks may round differently
  EXPECT_LE(ms, after + 1);
}

// A counter and a clock that a test moves by hand: three counts per
// nanosecond, the clock starting at a fixed time.
std::uint64_t g_counter = 0;
std::int64_t g_clock = 0;
std::uint64_t FakeCounter() { return g_counter; }
int g_clockReads = 0;
// Readings of the clock still to come that lie this far back: as if the
// reading thread had been preempted right after it (the next ones are on time).
int g_lateReads = 0;
std::int64_t g_lateBy = 0;
std::int64_t FakeClock() {
  ++g_clockReads;
  if (g_lateReads > 0) {
    --g_lateReads;
    return g_clock - g_lateBy;
  }
  return g_clock;
}
constexpr std::int64_t kStart = 1700000000LL * 1000000000LL;

// Moves both by ns nanoseconds of the counter's rate; the clock runs faster
// by ppm parts per million (NTP's slewing is at most 500).
double g_slew = 0;  // the part of a nanosecond the clock is ahead by
void Advance(std::int64_t ns, double ppm = 0) {
  g_counter += static_cast<std::uint64_t>(ns) * 3;
  g_slew += static_cast<double>(ns) * ppm / 1e6;
  const auto whole = static_cast<std::int64_t>(g_slew);
  g_slew -= static_cast<double>(whole);
  g_clock += ns + whole;
}

TEST(ClockTest, CounterClockFollowsTheClockItIsAnchoredTo) {
  struct Case {
    const char* name;
    double ppm;
  };
  for (const Case& c :
       {Case{"same rate", 0.0}, Case{"clock slewed fast", 500.0}, Case{"clock slewed slow", -500.0}}) {
    SCOPED_TRACE(c.name);
    g_counter = 1000;
    g_clock = kStart;
    platform::CounterClock clock(&FakeCounter, &FakeClock);
    g_clockReads = 0;
    // 50 ms in steps of 7 us: the rate is measured, and anchors are taken again.
    for (int i = 0; i < 7000; ++i) {
      Advance(7000, c.ppm);
      ASSERT_LE(std::llabs(clock.Now() - g_clock), 50) << "step " << i;
    }
    // About one reading of the clock per millisecond, and the first
    // millisecond's while the rate is measured.
    EXPECT_LT(g_clockReads, 400);
  }
}

// While NTP changes its slewing the extrapolation runs a little ahead of the
// clock at times: readings then hold back rather than turn back, and catch
// up with the clock again.
TEST(ClockTest, CounterClockNeverTurnsBackWhileTheClockDoesNot) {
  g_counter = 1000;
  g_clock = kStart;
  platform::CounterClock clock(&FakeCounter, &FakeClock);
  std::int64_t last = 0;
  // Readings closer together than the extrapolation's error (a few hundred
  // ns), 200 ppm fast and slow in turn, switching about every 2.1 ms.
  for (int i = 0; i < 60000; ++i) {
    Advance(150 + i % 3, (i / 14000) % 2 == 0 ? 200.0 : -200.0);
    const std::int64_t now = clock.Now();
    ASSERT_GE(now, last) << "step " << i;
    ASSERT_LE(std::llabs(now - g_clock), 2000) << "step " << i;
    last = now;
  }
}

// A clock that NTP slews slower than the rate measured so far: the
// extrapolation runs ahead, each new anchor is held at it, and the rate must
// still be learnt from the clock (else the lead grows until the readings
// turn back). And an anchor that cannot be taken (the thread was preempted
// between its readings of the clock) gives the clock's reading, which may
// lie behind where the extrapolation has got to and other threads have read
// already: the reading is held there, as a new anchor would be.
TEST(ClockTest, CounterClockNeverTurnsBackWhenTheClockSlowsOrAnAnchorCannotBeTaken) {
  g_counter = 1000;
  g_clock = kStart;
  platform::CounterClock clock(&FakeCounter, &FakeClock);
  for (int i = 0; i < 2000; ++i) {
    Advance(10000);
    clock.Now();
  }
  std::int64_t last = 0;
  int missed = 0;
  // The clock slewed 500 ppm slow: the extrapolation runs up to half a
  // microsecond ahead by the end of each window.
  for (int i = 0; i < 40000; ++i) {
    Advance(150, -500.0);
    if (i % 3000 == 0 && g_lateReads == 0) {
      g_lateReads = 1;
      g_lateBy = 5000;
    }
    const int late = g_lateReads;
    const std::int64_t now = clock.Now();
    if (late > g_lateReads) ++missed;
    ASSERT_GE(now, last) << "step " << i;
    ASSERT_LE(std::llabs(now - g_clock), 1000) << "step " << i;
    last = now;
  }
  g_lateReads = 0;
  EXPECT_GT(missed, 0);  // some anchors were missed as meant
}

TEST(ClockTest, CounterClockShowsAStepOfTheClockWithinAWindowAndKeepsItsRate) {
  g_counter = 1000;
  g_clock = kStart;
  platform::CounterClock clock(&FakeCounter, &FakeClock);
  for (int i = 0; i < 1000; ++i) {
    Advance(10000);
    clock.Now();
  }
  // Set by hand: an hour ahead, two hours back, and steps small enough to
  // pass for a change of rate of a few per cent.
  for (const std::int64_t step : {3600LL * 1000000000LL, -7200LL * 1000000000LL, 50000LL, -100000LL}) {
    SCOPED_TRACE(step);
    g_clock += step;
    Advance(platform::CounterClock::kWindowNs + 1000);
    EXPECT_EQ(clock.Now(), g_clock);  // a new anchor, from the clock itself
    // The step was not taken for a change of rate: the next readings still
    // follow the clock, by the counter.
    g_clockReads = 0;
    for (int i = 0; i < 300; ++i) {
      Advance(10000);
      ASSERT_LE(std::llabs(clock.Now() - g_clock), 50) << "step " << i;
    }
    EXPECT_LT(g_clockReads, 10);
  }
}

TEST(ClockTest, CounterClockReadsTheClockWhenItCannotExtrapolate) {
  g_counter = 1000000;
  g_clock = kStart;
  platform::CounterClock clock(&FakeCounter, &FakeClock);
  // Before a rate is known: every reading is the clock's.
  for (int i = 0; i < 50; ++i) {
    Advance(10000);
    ASSERT_EQ(clock.Now(), g_clock);
  }
  for (int i = 0; i < 500; ++i) {
    Advance(10000);
    clock.Now();
  }
  // A counter that goes back past the anchor (another machine's, after a
  // migration).
  g_counter -= 2 * 3 * platform::CounterClock::kWindowNs;
  g_clock += 5000;
  EXPECT_EQ(clock.Now(), g_clock);
  // And one that leaps far ahead of the clock.
  g_counter += 3000000000000ULL;
  g_clock += 5000;
  EXPECT_EQ(clock.Now(), g_clock);
}

// The process's clock, whichever way it reads the time, stays with the
// system's clock, also read from several threads at once.
TEST(ClockTest, CurrentUtcTimeStaysWithTheSystemClock) {
  auto systemNs = [] {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  };
  std::atomic<int> outside{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        const std::int64_t before = systemNs();
        const platform::UtcTime now = platform::CurrentUtcTime();
        const std::int64_t after = systemNs();
        const std::int64_t ns = now.seconds * 1000000000LL + now.nanoseconds;
        // A few microseconds for the extrapolation and the readings' order.
        if (ns < before - 20000 || ns > after + 20000 || now.milliseconds != now.nanoseconds / 1000000) {
          outside.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(outside.load(), 0);
}

// Two threads take turns, each reading the clock once it has seen the
// other's reading: no reading lies before the one it followed (the order of
// two threads' posts is the order of such readings).
TEST(ClockTest, CurrentUtcTimeNeverGoesBackFromThreadToThread) {
  constexpr int kTurns = 200000;
  std::vector<std::int64_t> readings(kTurns);
  std::atomic<int> turn{0};
  auto takeTurns = [&](int parity) {
    for (int i = parity; i < kTurns; i += 2) {
      // Spins first, so that a turn is passed within a few hundred
      // nanoseconds; yields after a while, so that the two threads also
      // get through on one processor.
      for (int spins = 0; turn.load(std::memory_order_acquire) != i;) {
        if (++spins > 1000) std::this_thread::yield();
      }
      readings[static_cast<std::size_t>(i)] = platform::CurrentUtcNanoseconds();
      turn.store(i + 1, std::memory_order_release);
    }
  };
  std::thread a(takeTurns, 0), b(takeTurns, 1);
  a.join();
  b.join();
  int back = 0;
  for (int i = 1; i < kTurns; ++i) {
    if (readings[static_cast<std::size_t>(i)] < readings[static_cast<std::size_t>(i - 1)]) ++back;
  }
  EXPECT_EQ(back, 0);
}

// More threads than processors, so that readers and anchors are preempted
// at every point: no thread's readings ever go back.
TEST(ClockTest, CurrentUtcTimeNeverGoesBackWithinAThread) {
  const unsigned threads = std::max(8u, 2 * std::thread::hardware_concurrency());
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  std::atomic<int> back{0};
  std::atomic<long> readings{0};
  std::vector<std::thread> readers;
  for (unsigned t = 0; t < threads; ++t) {
    readers.emplace_back([&] {
      std::int64_t last = 0;
      long n = 0;
      while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 100; ++i, ++n) {
          const platform::UtcTime now = platform::CurrentUtcTime();
          const std::int64_t ns = now.seconds * 1000000000LL + now.nanoseconds;
          if (ns < last) back.fetch_add(1);
          last = ns;
        }
      }
      readings.fetch_add(n);
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(back.load(), 0) << "of " << readings.load() << " readings";
}

TEST(ClockTest, RuleFromZoneFile) {
  cttest::TempRoot root;
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"v2", ZoneFile('2', "CET-1CEST,M3.5.0,M10.5.0/3"), "CET-1CEST,M3.5.0,M10.5.0/3"},
      {"v3 angle brackets", ZoneFile('3', "<+03>-3"), "<+03>-3"},
      {"rule-less", ZoneFile('2', ""), ""},
      {"v1 has no rule", ZoneFile('\0', "ignored"), ""},
      {"not tzif", std::string(60, 'x') + "\nEST5\n", ""},
      {"no final line feed", ZoneFile('2', "EST5").substr(0, ZoneFile('2', "EST5").size() - 1), ""},
      {"control character", ZoneFile('2', "EST\t5"), ""},
  };
  for (const auto& c : cases) {
    const std::string path = root / c.name;
    cttest::WriteFile(path, c.bytes);
    EXPECT_EQ(platform::ZoneRuleFromFile(path), c.want) << c.name;
  }
  EXPECT_EQ(platform::ZoneRuleFromFile(root / "missing"), "");
  EXPECT_EQ(platform::ZoneRuleFromFile(root.path()), "") << "a folder is no zone file";
}

TEST(ClockTest, LocalZoneRuleFollowsTz) {
  ZoneEnv env;
  cttest::TempRoot root;
  cttest::WriteFile(root / "zones/Test/Zone", ZoneFile('2', "AAA-2BBB,M4.1.0,M9.5.0"));
  platform::SetEnv("TZDIR", root / "zones");
  struct Case {
    std::string tz;
    std::string want;
  };
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3"},
      {"Test/Zone", "AAA-2BBB,M4.1.0,M9.5.0"},
      {":Test/Zone", "AAA-2BBB,M4.1.0,M9.5.0"},
      {":" + (root / "zones/Test/Zone"), "AAA-2BBB,M4.1.0,M9.5.0"},
      {":Test/Missing", ""},
      {"Test/../Test/Zone", "Test/../Test/Zone"},  // never looked up: taken as a rule
      {"", ""},
  };
  for (const auto& c : cases) {
    platform::SetEnv("TZ", c.tz);
    EXPECT_EQ(platform::LocalZoneRule(), c.want) << "TZ=" << c.tz;
  }
  platform::UnsetEnv("TZ");
  EXPECT_EQ(platform::LocalZoneRule(), platform::ZoneRuleFromFile("/etc/localtime"));
}

TEST(ClockTest, LocaleFormatsOfTheInvariantLocale) {
  platform::CivilFields f;
  f.year = 2024, f.month = 3, f.day = 5, f.hour = 7, f.minute = 8, f.second = 9;
  f.day_of_week = 2, f.day_of_year = 64;
  std::string out;
  ASSERT_TRUE(platform::FormatLocaleTime("C", platform::LocaleFormat::kShortDate, f, &out));
  EXPECT_EQ(out, "03/05/24");
  ASSERT_TRUE(platform::FormatLocaleTime("C", platform::LocaleFormat::kLongDate, f, &out));
  EXPECT_EQ(out, "Tuesday, 03/05/24");
  ASSERT_TRUE(platform::FormatLocaleTime("C", platform::LocaleFormat::kTime, f, &out));
  EXPECT_EQ(out, "07:08:09");
  EXPECT_FALSE(platform::FormatLocaleTime("xx_NOWHERE.UTF-8", platform::LocaleFormat::kTime, f, &out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(platform::FormatLocaleTime("", platform::LocaleFormat::kTime, f, &out))
      << "the environment's locale always formats";
  EXPECT_FALSE(out.empty());
}

}  // namespace
