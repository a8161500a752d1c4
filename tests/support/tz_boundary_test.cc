// Local time at the very instants daylight time starts and ends, in both
// hemispheres, against the system's zoneinfo as the C library reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "platform/clock.h"
#include "support/datetime.h"
#include "support/datetime_test_util.h"

namespace {

using namespace dttest;

constexpr const char* kZoneDir = "/usr/share/zoneinfo";

// Milliseconds since 1970 and OLE dates (local times are counted the same way).
DATE FromUnixMs(long long ms) {
  const long long seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  return CCommonDateTime::UtcDate(seconds, static_cast<std::uint32_t>(ms - seconds * 1000));
}
long long ToUnixMs(DATE dt) { return std::llround((dt - 25569.0) * 86400000.0); }
long long FloorSeconds(long long ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }

// The C library's offset (local - UTC, in seconds) at a UTC instant, for the
// zone currently in TZ.
long OffsetAt(long long seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

std::string LocalText(DATE utc, const TIME_ZONE_INFORMATION* tz) {
  const CCommonDateTime t(utc, 0);
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03u", static_cast<unsigned>(t.GetLocalMilliSecond(tz)));
  return U8(t.FormatLocal(u"%Y-%m-%d %H:%M:%S", tz)) + ms + U8(t.FormatLocal(u" %Z", tz));
}

// A local time counted in ms since 1970, as it reads.
std::string WallText(long long local) {
  const CCommonDateTime t(FromUnixMs(local), 0);
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03u", static_cast<unsigned>(t.GetMilliSecond()));
  return U8(t.Format(u"%Y-%m-%d %H:%M:%S")) + ms;
}

// The default record of a process whose TZ names a zone file: local time
// 1 ms before a switch, at it and 1 ms after. Arguments: the switch in
// seconds since 1970, then the three expected texts.
CT_CHILD(local_time_around_a_switch) {
  if (args.size() != 4) return 2;
  const long long at = std::atoll(args[0].c_str()) * 1000;
  int result = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string got = LocalText(FromUnixMs(at + i - 1), nullptr);
    if (got != args[i + 1]) {
      std::fprintf(stderr, "%s at %+d ms: got %s, want %s\n", std::getenv("TZ"), i - 1, got.c_str(),
                   args[i + 1].c_str());
      result = 1;
    }
  }
  return result;
}

// Each zone's own process, its default record read from its zone file as
// /etc/localtime is read. The expected texts are zoneinfo's.
TEST(DaylightBoundaryTest, LocalTimeAtTheSwitchesOfEachHemisphere) {
  if (!std::filesystem::is_directory(kZoneDir)) GTEST_SKIP() << kZoneDir << " is missing (install tzdata)";
  struct Case {
    const char* zone;
    DATE utc;
    const char* before;  // 1 ms before the switch
    const char* at;
    const char* after;  // 1 ms after
  };
  // One case a line, each with its comment.
  // clang-format off
  const Case cases[] = {
      // Southern hemisphere: daylight time spans the turn of the year.
      {"Australia/Sydney", OleDate(2038, 10, 2, 16), "2038-10-03 01:59:59.999 AEST", "2038-10-03 03:00:00.000 AEDT", "2038-10-03 03:00:00.001 AEDT"},
      {"Australia/Sydney", OleDate(2038, 4, 3, 16), "2038-04-04 02:59:59.999 AEDT", "2038-04-04 02:00:00.000 AEST", "2038-04-04 02:00:00.001 AEST"},
      {"Pacific/Auckland", OleDate(2038, 9, 25, 14), "2038-09-26 01:59:59.999 NZST", "2038-09-26 03:00:00.000 NZDT", "2038-09-26 03:00:00.001 NZDT"},
      {"Pacific/Auckland", OleDate(2038, 4, 3, 14), "2038-04-04 02:59:59.999 NZDT", "2038-04-04 02:00:00.000 NZST", "2038-04-04 02:00:00.001 NZST"},
      // Half an hour of daylight time.
      {"Australia/Lord_Howe", OleDate(2038, 10, 2, 15, 30), "2038-10-03 01:59:59.999 +1030", "2038-10-03 02:30:00.000 +11", "2038-10-03 02:30:00.001 +11"},
      {"Australia/Lord_Howe", OleDate(2038, 4, 3, 15), "2038-04-04 01:59:59.999 +11", "2038-04-04 01:30:00.000 +1030", "2038-04-04 01:30:00.001 +1030"},
      // Switches at 24:00 of a Saturday.
      {"America/Santiago", OleDate(2038, 9, 5, 4), "2038-09-04 23:59:59.999 -04", "2038-09-05 01:00:00.000 -03", "2038-09-05 01:00:00.001 -03"},
      {"America/Santiago", OleDate(2038, 4, 4, 3), "2038-04-03 23:59:59.999 -03", "2038-04-03 23:00:00.000 -04", "2038-04-03 23:00:00.001 -04"},
      // Northern hemisphere.
      {"Europe/Berlin", OleDate(2038, 3, 28, 1), "2038-03-28 01:59:59.999 CET", "2038-03-28 03:00:00.000 CEST", "2038-03-28 03:00:00.001 CEST"},
      {"Europe/Berlin", OleDate(2038, 10, 31, 1), "2038-10-31 02:59:59.999 CEST", "2038-10-31 02:00:00.000 CET", "2038-10-31 02:00:00.001 CET"},
      {"America/New_York", OleDate(2038, 3, 14, 7), "2038-03-14 01:59:59.999 EST", "2038-03-14 03:00:00.000 EDT", "2038-03-14 03:00:00.001 EDT"},
      {"America/New_York", OleDate(2038, 11, 7, 6), "2038-11-07 01:59:59.999 EDT", "2038-11-07 01:00:00.000 EST", "2038-11-07 01:00:00.001 EST"},
      // Negative daylight saving time in the rule (the record swaps the states).
      {"Europe/Dublin", OleDate(2038, 3, 28, 1), "2038-03-28 00:59:59.999 GMT", "2038-03-28 02:00:00.000 IST", "2038-03-28 02:00:00.001 IST"},
      {"Europe/Dublin", OleDate(2038, 10, 31, 1), "2038-10-31 01:59:59.999 IST", "2038-10-31 01:00:00.000 GMT", "2038-10-31 01:00:00.001 GMT"},
      // Switch times outside the day.
      {"Asia/Jerusalem", OleDate(2038, 3, 26), "2038-03-26 01:59:59.999 IST", "2038-03-26 03:00:00.000 IDT", "2038-03-26 03:00:00.001 IDT"},
      {"America/Nuuk", OleDate(2038, 3, 28, 1), "2038-03-27 22:59:59.999 -02", "2038-03-28 00:00:00.000 -01", "2038-03-28 00:00:00.001 -01"},
      {"America/Nuuk", OleDate(2038, 10, 31, 1), "2038-10-30 23:59:59.999 -01", "2038-10-30 23:00:00.000 -02", "2038-10-30 23:00:00.001 -02"},
  };
  // clang-format on
  for (const Case& c : cases) {
    if (platform::ZoneRuleFromFile(std::string(kZoneDir) + "/" + c.zone).empty()) {
      ADD_FAILURE() << c.zone << " has no rule in " << kZoneDir;
      continue;
    }
    cttest::ChildOptions options;
    options.extra_env = {std::string("TZ=") + c.zone};
    const std::string seconds = std::to_string(ToUnixMs(c.utc) / 1000);
    EXPECT_EQ(cttest::RunChild("local_time_around_a_switch", {seconds, c.before, c.at, c.after}, options), 0)
        << c.zone << " at " << U8(CCommonDateTime(c.utc, 0).Format(u"%Y-%m-%d %H:%M:%S UTC"));
  }
}

// A zone file with daylight time in its rule.
struct Zone {
  std::string name;
  std::string path;
  std::string rule;
  TIME_ZONE_INFORMATION record;
  int first_rule_year;  // the first year after the file's table: only the rule speaks
};

long long BigEndian(const std::string& bytes, std::size_t at, int size) {
  long long v = 0;
  for (int i = 0; i < size; ++i) v = v * 256 + static_cast<unsigned char>(bytes[at + i]);
  return size == 4 ? static_cast<std::int32_t>(v) : v;
}

// The UTC year of the last transition in a TZif file's table (version 2
// and later: the table of 64-bit times after the 32-bit one); 0 when none.
int LastTableYear(const std::string& path) {
  const std::string d = cttest::ReadFile(path);
  auto counts = [&](std::size_t at, long long* c) {
    if (d.size() < at + 44) return false;
    for (int i = 0; i < 6; ++i) c[i] = BigEndian(d, at + 20 + 4 * i, 4);
    return true;
  };
  long long c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  if (!counts(0, c)) return 0;
  const std::size_t v2 = 44 + c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0];
  if (!counts(v2, c) || c[3] == 0 || d.size() < v2 + 44 + c[3] * 8) return 0;
  const long long last = BigEndian(d, v2 + 44 + (c[3] - 1) * 8, 8);
  return static_cast<int>(1970 + last / 31556952);  // within a day of the true year
}

std::vector<Zone> ZonesWithDaylightTime() {
  std::vector<Zone> zones;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(kZoneDir); it != fs::recursive_directory_iterator(); ++it) {
    // Links keep their own names: a process may name either.
    const std::string rel = it->path().lexically_relative(kZoneDir).string();
    // Copies of the zones: right/ counts leap seconds, which no record does.
    if (it->is_directory() && (rel == "posix" || rel == "right")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string rule = platform::ZoneRuleFromFile(it->path().string());
    if (rule.empty()) continue;
    Zone z{rel, it->path().string(), rule, {}, 0};
    // Rules the record cannot show (day-of-year switches) have no daylight time in it.
    if (!support::TimeZoneFromPosixRule(rule, &z.record) || z.record.DaylightDate.wMonth == 0) continue;
    z.first_rule_year = LastTableYear(z.path) + 2;
    zones.push_back(z);
  }
  return zones;
}

// TZ for the test's own localtime_r calls, restored on destruction.
class ScopedTz {
 public:
  ScopedTz() {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void Set(const std::string& value) {
    setenv("TZ", value.c_str(), 1);
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// The C library's UTC instant of a local time (both in ms since 1970), given
// the offsets either side of a switch: the earlier of the instants that show
// this local time, or -1 when none does (a local time that is skipped).
long long CLibraryUtcOf(long long local, long offset_a, long offset_b) {
  long long best = -1;
  for (long offset : {offset_a, offset_b}) {
    const long long utc = local - offset * 1000LL;
    if (OffsetAt(FloorSeconds(utc)) == offset && (best == -1 || utc < best)) best = utc;
  }
  return best;
}

// Every zone with daylight time in its rule, for years that rule governs:
// each switch instant (found by the library) must be where the C library
// changes the offset, and UtcToLocal 1 ms before, at and 1 ms after it
// must give the C library's offset; LocalToUtc of the local times either
// side of the skipped and the repeated hour must give the C library's
// instant (the earlier one of a repeated local time).
TEST(DaylightBoundaryTest, EveryZoneAgreesWithZoneinfoAtItsSwitches) {
  if (!std::filesystem::is_directory(kZoneDir)) GTEST_SKIP() << kZoneDir << " is missing (install tzdata)";
  const std::vector<Zone> zones = ZonesWithDaylightTime();
  ASSERT_FALSE(zones.empty()) << "no zone with daylight time under " << kZoneDir;
  // A 32-bit time_t ends in January 2038.
  const int last_year = sizeof(time_t) >= 8 ? 9999 : 2037;

  ScopedTz tz_guard;
  std::vector<std::string> utc_faults, local_faults;
  int zones_utc_wrong = 0, zones_local_wrong = 0, zones_checked = 0;
  for (const Zone& z : zones) {
    // Years the rule governs (the table may hold other switches, as Gaza's
    // does); where time_t ends before them, the rule itself read by the C
    // library in the years it can show.
    int from = std::max(2025, z.first_rule_year);
    if (from + 4 <= last_year) {
      tz_guard.Set(":" + z.path);
    } else {
      from = last_year - 4;
      tz_guard.Set(z.rule);
    }
    ++zones_checked;
    bool utc_wrong = false, local_wrong = false;
    for (int year = from; year <= from + 4; ++year) {
      CCommonDateTime on(false), off(false);
      CCommonDateTime::GetSwitchTimes(year, on, off, &z.record);
      for (const CCommonDateTime* sw : {&on, &off}) {
        const char* what = sw == &on ? "daylight start" : "daylight end";
        const long long at = ToUnixMs(sw->GetDateTime(true));
        const long before = OffsetAt(FloorSeconds(at) - 1);
        const long after = OffsetAt(FloorSeconds(at));
        char where[160];
        std::snprintf(where, sizeof where, "%s %d %s (%s)", z.name.c_str(), year, what,
                      U8(sw->Format(u"%Y-%m-%d %H:%M:%S UTC")).c_str());
        if (at % 1000 != 0 || before == after) {
          utc_faults.push_back(std::string(where) + ": the C library does not switch there");
          utc_wrong = true;
          continue;
        }
        for (int d : {-1, 0, 1}) {
          const long long t = at + d;
          const long long got = ToUnixMs(CCommonDateTime::UtcToLocal(FromUnixMs(t), &z.record)) - t;
          const long long want = OffsetAt(FloorSeconds(t)) * 1000LL;
          if (got != want) {
            utc_faults.push_back(std::string(where) + " " + std::to_string(d) + " ms: offset " +
                                 std::to_string(got / 60000) + " min, zoneinfo " +
                                 std::to_string(want / 60000));
            utc_wrong = true;
          }
        }
        // The local times at the edges of the skipped or repeated span.
        const long long wall = at + before * 1000LL;  // the clock's reading when it switches
        const long long span = std::llabs(static_cast<long long>(after - before)) * 1000;
        const long long edges[] = {wall - span - 1, wall - span,    wall - 1, wall,
                                   wall + span,     wall + span + 1};
        for (long long local : edges) {
          const long long want = CLibraryUtcOf(local, before, after);
          if (want == -1) continue;  // skipped: no instant to compare with
          const long long got = ToUnixMs(CCommonDateTime::LocalToUtc(FromUnixMs(local), &z.record));
          if (got != want) {
            local_faults.push_back(std::string(where) + " local " + WallText(local) + ": " +
                                   std::to_string((got - want) / 60000) + " min off");
            local_wrong = true;
          }
        }
      }
    }
    zones_utc_wrong += utc_wrong;
    zones_local_wrong += local_wrong;
  }
  auto first = [](const std::vector<std::string>& faults) {
    std::string text;
    for (std::size_t i = 0; i < faults.size() && i < 20; ++i) text += "\n  " + faults[i];
    return text;
  };
  EXPECT_EQ(zones_utc_wrong, 0) << "UtcToLocal differs from zoneinfo at the switches in " << zones_utc_wrong
                                << " of " << zones_checked << " zones (" << utc_faults.size() << " cases)"
                                << first(utc_faults);
  EXPECT_EQ(zones_local_wrong, 0) << "LocalToUtc differs from zoneinfo at the switches in "
                                  << zones_local_wrong << " of " << zones_checked << " zones ("
                                  << local_faults.size() << " cases)" << first(local_faults);
}

}  // namespace
