// Time-zone records from POSIX TZ rules, and the switch instants of those
// records against the C library's reading of the same rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "support/datetime.h"
#include "support/datetime_test_util.h"

namespace {

using namespace dttest;

void ExpectSameZone(const TIME_ZONE_INFORMATION& got, const TIME_ZONE_INFORMATION& want,
                    const std::string& what) {
  EXPECT_EQ(got.Bias, want.Bias) << what;
  EXPECT_EQ(got.StandardBias, want.StandardBias) << what;
  EXPECT_EQ(got.DaylightBias, want.DaylightBias) << what;
  EXPECT_EQ(Fields(got.StandardDate), Fields(want.StandardDate)) << what;
  EXPECT_EQ(Fields(got.DaylightDate), Fields(want.DaylightDate)) << what;
  EXPECT_EQ(std::u16string(got.StandardName), std::u16string(want.StandardName)) << what;
  EXPECT_EQ(std::u16string(got.DaylightName), std::u16string(want.DaylightName)) << what;
}

TEST(DateTimeTest, ZoneRecordFromPosixRules) {
  ExpectSameZone(FromRule("CET-1CEST,M3.5.0,M10.5.0/3"), CentralEurope(), "central Europe");

  TIME_ZONE_INFORMATION us{};
  us.Bias = 300;
  us.DaylightBias = -60;
  us.DaylightDate = St(0, 3, 2, 2);
  us.StandardDate = St(0, 11, 1, 2);
  std::memcpy(us.StandardName, u"EST", 8);
  std::memcpy(us.DaylightName, u"EDT", 8);
  ExpectSameZone(FromRule("EST5EDT,M3.2.0/2:00:00,M11.1.0/2:00:00"), us, "explicit US rule");
  ExpectSameZone(FromRule("EST5EDT"), us, "the default rule");
  ExpectSameZone(FromRule("EST+5EDT4"), us, "explicit daylight offset");

  TIME_ZONE_INFORMATION india{};
  india.Bias = -330;
  std::memcpy(india.StandardName, u"IST", 8);
  std::memcpy(india.DaylightName, u"IST", 8);
  ExpectSameZone(FromRule("IST-5:30"), india, "half-hour zone");

  TIME_ZONE_INFORMATION plus3{};
  plus3.Bias = -180;
  std::memcpy(plus3.StandardName, u"+03", 8);
  std::memcpy(plus3.DaylightName, u"+03", 8);
  ExpectSameZone(FromRule("<+03>-3"), plus3, "numeric name");

  // A switch time beyond the day moves to the next weekday.
  const TIME_ZONE_INFORMATION israel = FromRule("IST-2IDT,M3.4.4/26,M10.5.0");
  EXPECT_EQ(Fields(israel.DaylightDate), "0000-03-04 02:00:00.000 dow 5");
  EXPECT_EQ(Fields(israel.StandardDate), "0000-10-05 02:00:00.000 dow 0");
  const TIME_ZONE_INFORMATION greenland = FromRule("<-02>2<-01>,M3.5.0/-1,M10.5.0/0");
  EXPECT_EQ(Fields(greenland.DaylightDate), "0000-03-05 23:00:00.000 dow 6");
  EXPECT_EQ(greenland.Bias, 120);
  EXPECT_EQ(greenland.DaylightBias, -60);

  // Daylight time all year is a zone at the daylight offset.
  const TIME_ZONE_INFORMATION all_year = FromRule("EST5EDT,0/0,J365/25");
  EXPECT_EQ(all_year.Bias, 240);
  EXPECT_EQ(all_year.DaylightDate.wMonth, 0);
  EXPECT_EQ(all_year.StandardDate.wMonth, 0);
  EXPECT_EQ(std::u16string(all_year.StandardName), u"EDT");
  // Other day-of-year rules have no day-of-week form: standard time all year.
  const TIME_ZONE_INFORMATION julian = FromRule("AAA3BBB,J60,J300");
  EXPECT_EQ(julian.Bias, 180);
  EXPECT_EQ(julian.DaylightDate.wMonth, 0);

  const TIME_ZONE_INFORMATION utc = FromRule("");
  EXPECT_EQ(utc.Bias, 0);
  EXPECT_EQ(std::u16string(utc.StandardName), u"UTC");

  const char* const invalid[] = {"garbage",
                                 "AB1",
                                 "CET",
                                 "CET-1CEST,M13.1.0,M10.5.0",
                                 "CET-1CEST,M3.6.0,M10.5.0",
                                 "CET-1CEST,M3.5.7,M10.5.0",
                                 "CET-1CEST,M3.5.0",
                                 "CET-1CEST,M3.5.0,M10.5.0/",
                                 "CET-25",
                                 "CET-1CEST,M3.5.0,M10.5.0/3x",
                                 "<+03-3",
                                 "CET-1:60"};
  for (const char* rule : invalid) {
    TIME_ZONE_INFORMATION tz;
    tz.Bias = 12345;
    EXPECT_FALSE(support::TimeZoneFromPosixRule(rule, &tz)) << rule;
    EXPECT_EQ(tz.Bias, 0) << "a rule not understood gives UTC: " << rule;
    EXPECT_EQ(tz.DaylightDate.wMonth, 0) << rule;
  }
}

// Europe/Dublin keeps its "standard" time in summer: the rule's daylight
// state is an hour behind. The record swaps the states, so the skipped and
// the repeated hour are those of every other European zone.
TEST(DateTimeTest, NegativeDaylightSavingTimeSwapsTheStates) {
  const TIME_ZONE_INFORMATION dublin = FromRule("IST-1GMT0,M10.5.0,M3.5.0/1");
  EXPECT_EQ(dublin.Bias, 0);
  EXPECT_EQ(dublin.StandardBias, 0);
  EXPECT_EQ(dublin.DaylightBias, -60);
  EXPECT_EQ(std::u16string(dublin.StandardName), u"GMT");
  EXPECT_EQ(std::u16string(dublin.DaylightName), u"IST");
  EXPECT_EQ(Fields(dublin.DaylightDate), "0000-03-05 01:00:00.000 dow 0");
  EXPECT_EQ(Fields(dublin.StandardDate), "0000-10-05 02:00:00.000 dow 0");

  // One case a line, each with its comment.
  // clang-format off
  const LocalCase cases[] = {
      {OleDate(2024, 3, 31, 1, 30), kLocalTimeSkipped},  // 01:00 GMT becomes 02:00 IST
      {OleDate(2024, 3, 31, 0, 59, 59), kLocalTimeNormal},
      {OleDate(2024, 3, 31, 2, 0), kLocalTimeNormal},
      {OleDate(2024, 10, 27, 1, 30), kLocalTimeTwice},  // 02:00 IST becomes 01:00 GMT
      {OleDate(2024, 10, 27, 2, 0), kLocalTimeNormal},
      {OleDate(2024, 7, 1, 1, 30), kLocalTimeNormal},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(CCommonDateTime::CheckLocalTime(c.local, &dublin), c.kind) << c.local;
  EXPECT_FALSE(CCommonDateTime(OleDate(2024, 3, 31, 1, 30), 1, &dublin).IsValid())
      << "a time that does not exist";
  EXPECT_EQ(U8(CCommonDateTime(OleDate(2024, 7, 1, 12), 0).FormatLocal(u"%H:%M %Z %z", &dublin)),
            "13:00 IST +0100");
  EXPECT_EQ(U8(CCommonDateTime(OleDate(2024, 1, 15, 12), 0).FormatLocal(u"%H:%M %Z %z", &dublin)),
            "12:00 GMT +0000");
  CCommonDateTime later(false);
  ASSERT_TRUE(later.SetLocalDateTime(OleDate(2024, 10, 27, 1, 30), kLocalTimeLaterIfTwice, &dublin));
  EXPECT_EQ(U8(later.Format(u"%H:%M", 0)), "01:30") << "the later instant is in GMT";
}

// Seconds since 1970 and OLE dates.
DATE FromUnix(long long seconds) { return seconds / 86400.0 + 25569.0; }
long long ToUnix(DATE dt) { return std::llround((dt - 25569.0) * 86400.0); }

// The C library's offset (local - UTC, in seconds) at a UTC instant, for the
// zone currently in TZ.
long OffsetAt(long long t) {
  const time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

// The first instant of year's UTC span at which the offset becomes `to`,
// found by the C library; -1 when there is none.
long long TransitionTo(long offset_to, int year) {
  const long long begin = ToUnix(OleDate(year, 1, 1)) - 86400;
  const long long end = ToUnix(OleDate(year + 1, 1, 1)) + 86400;
  for (long long t = begin; t < end; t += 3 * 3600) {
    if (OffsetAt(t) != offset_to && OffsetAt(t + 3 * 3600) == offset_to) {
      long long lo = t, hi = t + 3 * 3600;  // offset at lo differs, at hi it is the new one
      while (hi - lo > 1) {
        const long long mid = lo + (hi - lo) / 2;
        (OffsetAt(mid) == offset_to ? hi : lo) = mid;
      }
      return hi;
    }
  }
  return -1;
}

// Switch times outside the day, and ordinary ones, against the C library's
// own reading of the same rules, year by year.
TEST(DateTimeTest, SwitchInstantsFollowTheRuleAsTheCLibraryReadsIt) {
  const char* const rules[] = {
      "IST-2IDT,M3.4.4/26,M10.5.0",       // Asia/Jerusalem: the Friday after the 4th Thursday, 02:00
      "<-04>4<-03>,M9.1.6/24,M4.1.6/24",  // America/Santiago: the first Saturday, 24:00
      "<-02>2<-01>,M3.5.0/-1,M10.5.0/0",  // America/Nuuk: the day before the last Sunday, 23:00
      "<-01>1<+00>,M3.5.0/0,M10.5.0/1",   // 00:00 and 01:00, within the day
      "IST-1GMT0,M10.5.0,M3.5.0/1",       // Europe/Dublin, negative
      "CET-1CEST,M3.5.0,M10.5.0/3",
      "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",  // half an hour of daylight time
      "AAA3BBB,M2.5.3/-30,M11.1.1/100",        // far outside the day, both ways
  };
  const char* const old_tz = getenv("TZ");
  const std::string saved = old_tz != nullptr ? old_tz : "";
  for (const char* rule : rules) {
    const TIME_ZONE_INFORMATION tz = FromRule(rule);
    ASSERT_EQ(setenv("TZ", rule, 1), 0);
    tzset();
    const long daylight_offset = -(tz.Bias + tz.DaylightBias) * 60;
    const long standard_offset = -(tz.Bias + tz.StandardBias) * 60;
    for (int year = 2000; year <= 2037; ++year) {  // a 32-bit time_t ends in 2038
      CCommonDateTime on(false), off(false);
      CCommonDateTime::GetSwitchTimes(year, on, off, &tz);
      ASSERT_TRUE(on.IsValid() && off.IsValid()) << rule;
      const long long want_on = TransitionTo(daylight_offset, year);
      const long long want_off = TransitionTo(standard_offset, year);
      EXPECT_EQ(ToUnix(on.GetDateTime(true)), want_on) << rule << " " << year << " daylight";
      EXPECT_EQ(ToUnix(off.GetDateTime(true)), want_off) << rule << " " << year << " standard";
      // At each switch and either side of it the local time is the C library's.
      for (long long t : {want_on - 60, want_on, want_on + 60, want_off - 60, want_off}) {
        const DATE utc = FromUnix(t);
        EXPECT_EQ(ToUnix(CCommonDateTime::UtcToLocal(utc, &tz)) - t, OffsetAt(t)) << rule << " at " << t;
      }
    }
  }
  if (old_tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  // Jerusalem in 2024: daylight time from Friday 29 March 02:00 (not the 22nd).
  const TIME_ZONE_INFORMATION jerusalem = FromRule("IST-2IDT,M3.4.4/26,M10.5.0");
  CCommonDateTime on(false), off(false);
  CCommonDateTime::GetSwitchTimes(2024, on, off, &jerusalem);
  EXPECT_EQ(U8(on.Format(u"%Y-%m-%d %H:%M", 0)), "2024-03-29 00:00");
  EXPECT_EQ(CCommonDateTime::CheckLocalTime(OleDate(2024, 3, 29, 2, 30), &jerusalem), kLocalTimeSkipped);
  EXPECT_EQ(CCommonDateTime::CheckLocalTime(OleDate(2024, 3, 22, 2, 30), &jerusalem), kLocalTimeNormal);
  // A copy of the record is the same zone.
  const TIME_ZONE_INFORMATION copy = jerusalem;
  EXPECT_EQ(CCommonDateTime::GetSwitchTime(2024, true, true, &copy), OleDate(2024, 3, 29, 2));
  EXPECT_FALSE(CCommonDateTime::IsDaylightTime(OleDate(2024, 3, 28, 12), false, &copy));
}

}  // namespace
