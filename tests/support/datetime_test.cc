/*
 * Checks a date-time class that holds a UTC instant as a DATE, a double counting days from 30
 * December 1899. Expected values are spelled out here or come from the dttest helpers. Instants go
 * in as DATE, SYSTEMTIME, FILETIME or VARIANT, read as UTC in mode 0 and as local time in mode 1,
 * and come back as text, fields or doubles. Zone rules are mostly passed in explicitly. The
 * default zone is shared by the whole process, so its capture is checked in child processes
 * started with their own TZ, and the test that replaces it puts the saved record back.
 */
#include "support/datetime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "common/test_util.h"
#include "support/datetime_test_util.h"
#include "support/text.h"
#include "tests/support/datetime_test_helper.h"

namespace {

using namespace dttest;

// ---------------------------------------------------------------------------
// The instants the trace path stores and prints.

TEST(DateTimeTest, MillisecondsSplitOffAndRoundedToTheNearestSecond) {
  // With a zone that has no offset the local millisecond must equal the UTC one, so both getters
  // can be held against a single expected number.
  const TIME_ZONE_INFORMATION utc = FromRule("UTC0");
  struct Case {
    DATE dt;
    const char* stamp;  // Format "%Y-%m-%dT%H:%M:%S." in mode 0
    int ms;
  };
  // The milliseconds are rounded first and the carry then runs through the fields: 999.6 ms
  // becomes 1000 ms, so 12:34:56 turns into 12:34:57 with 0 left over, and on 31 December the
  // carry reaches the next year. 0.4 ms rounds to 0 and leaves the second alone.
  const Case cases[] = {
      {45292.5 + 500 * kMs, "2024-01-01T12:00:00.", 500},
      {OleDate(2024, 1, 1, 12, 34, 56) + 789 * kMs, "2024-01-01T12:34:56.", 789},
      {OleDate(2024, 1, 1, 12, 34, 56) + 999.6 * kMs, "2024-01-01T12:34:57.", 0},
      {OleDate(2024, 12, 31, 23, 59, 59) + 999.6 * kMs, "2025-01-01T00:00:00.", 0},
      {OleDate(2024, 1, 1, 12, 34, 56) + 0.4 * kMs, "2024-01-01T12:34:56.", 0},
      {OleDate(2024, 1, 1, 12, 34, 56) + 1 * kMs, "2024-01-01T12:34:56.", 1},
      {OleDate(2024, 1, 1, 12, 34, 56) + 999 * kMs, "2024-01-01T12:34:56.", 999},
      {OleDate(9999, 12, 31, 23, 59, 59) + 998 * kMs, "9999-12-31T23:59:59.", 998},
  };
  for (const auto& c : cases) {
    const CCommonDateTime t(c.dt, 0);
    EXPECT_EQ(U8(t.Format(u"%Y-%m-%dT%H:%M:%S.", 0)), c.stamp) << c.stamp;
    EXPECT_EQ(t.GetMilliSecond(), c.ms) << c.stamp;
    EXPECT_EQ(t.GetLocalMilliSecond(&utc), c.ms) << c.stamp;
    // Rounding affects only what is shown. The stored double has to come back exactly, hence no
    // tolerance here.
    EXPECT_EQ(t.GetDateTime(true), c.dt);
  }
  // The flag decides whether the milliseconds enter the result: with true, 500 ms add 500/86400000
  // of a day to 45292.5, with false they are dropped.
  EXPECT_DOUBLE_EQ(CCommonDateTime::SystemTimeToDate(St(2024, 1, 1, 12, 0, 0, 500), true),
                   45292.5 + 500 * kMs);
  EXPECT_EQ(CCommonDateTime::SystemTimeToDate(St(2024, 1, 1, 12, 0, 0, 500), false), 45292.5);
}

// Values a few units in the last place from a half-millisecond tie: both
// word sizes compute the same bits (extended precision in a register would
// round some of them the other way).
TEST(DateTimeTest, NearTiesGiveTheSameBitsOnEveryTarget) {
  // Inputs and results are held as the 64 bits of a double, so that no decimal literal has to be
  // rounded on the way in and a difference in the last place still shows.
  struct Tie {
    std::uint64_t value;
    std::uint16_t ms;
    std::uint64_t without_ms;  // RemoveMilliSeconds
    const char* shown;
  };
  const Tie ties[] = {
      {0x413eac72c018a631, 496, 0x413eac72c01845e1, "7403-10-23 18:00:32"},
      {0x41368a2bd4f56764, 530, 0x41368a2bd4f5007a, "5944-05-01 19:57:53"},
      {0x41024576232ec2de, 269, 0x41024576232d20fd, "2309-10-20 18:24:44"},
      {0x41045c2c208d33e8, 269, 0x41045c2c208b9207, "2356-08-25 12:22:53"},
      {0x410d425c2711effc, 269, 0x410d425c27104e1b, "2556-03-31 12:27:28"},
      {0x41126ef1eb7da60a, 538, 0x41126ef1eb7c0429, "2726-11-17 11:31:09"},
      {0x411eb1d059daf30a, 538, 0x411eb1d059d95129, "3276-11-20 02:06:21"},
      {0x4111493476add086, 538, 0x4111493476ac2ea5, "2675-05-29 02:46:53"},
  };
  for (const auto& tie : ties) {
    DATE dt;
    // Copying the bytes is the defined way to read an integer's bits as a double; a pointer cast
    // would break the aliasing rules.
    std::memcpy(&dt, &tie.value, sizeof dt);
    const CCommonDateTime t(dt, 0);
    EXPECT_EQ(t.GetMilliSecond(), tie.ms) << std::hex << tie.value;
    const DATE without = t.GetDateTime(false);
    std::uint64_t bits;
    std::memcpy(&bits, &without, sizeof bits);
    // The bits are compared and not the doubles, so that a failure prints the exact pattern next
    // to the input's.
    EXPECT_EQ(bits, tie.without_ms) << std::hex << tie.value;
    EXPECT_EQ(U8(t.Format(u"%Y-%m-%d %H:%M:%S", 0)), tie.shown) << std::hex << tie.value;
  }
}

TEST(DateTimeTest, GetDateTimeWithoutMillisecondsCutsToTheShownSecond) {
  const DATE ten = OleDate(2024, 6, 1, 10, 0, 0);
  // The tolerance of 1e-9 day is about 0.09 ms, far below the 250 ms that must disappear. The 999
  // ms case shows that whole seconds are cut here, not rounded up.
  EXPECT_NEAR(CCommonDateTime(ten + 250 * kMs, 0).GetDateTime(false), ten, 1e-9);
  EXPECT_NEAR(CCommonDateTime(ten + 999 * kMs, 0).GetDateTime(false), ten, 1e-9);
  // Before 1900 the shown second is the nearest one, and the value stays on its day.
  const DATE before = OleDate(1899, 12, 29, 6, 0, 0);  // -1.25
  // Day -1 at 06:00 is encoded as -1 - 0.25. A later time on such a day is therefore a more
  // negative number, which is why the milliseconds below are subtracted.
  ASSERT_EQ(before, -1.25);
  EXPECT_NEAR(CCommonDateTime(before - 250 * kMs, 0).GetDateTime(false), -1.25, 1e-9);
  // 06:00:00.700 is nearer to 06:00:01 than to 06:00:00, so the result lies one second later,
  // which here means one second further below zero.
  EXPECT_NEAR(CCommonDateTime(before - 700 * kMs, 0).GetDateTime(false), -1.25 - kSecond, 1e-9);
  // 23:59:59.800 on 29 December rounds to midnight, which is already the next date. The value
  // without milliseconds must still convert to the same fields as the object itself, although the
  // encoding changes direction at that day boundary.
  const CCommonDateTime late(OleDate(1899, 12, 29, 23, 59, 59) - 800 * kMs, 0);
  EXPECT_EQ(Fields(CCommonDateTime::DateToSystemTime(late.GetDateTime(false))), Fields(late.ToSystemTime()));
  EXPECT_EQ(Fields(late.ToSystemTime()), "1899-12-30 00:00:00.000 dow 6");
}

// ---------------------------------------------------------------------------
// Local time, order, copies and every representation.

TEST(DateTimeTest, CentralEuropeSkippedAndDoubledHours) {
  const TIME_ZONE_INFORMATION cet = CentralEurope();
  // 2024: the last Sundays are 31 March and 27 October.
  const DATE march_0230 = OleDate(2024, 3, 31, 2, 30);
  const DATE october_0230 = OleDate(2024, 10, 27, 2, 30);
  // Both special hours are half-open: on 31 March 02:00 up to but not including 03:00 does not
  // exist, and on 27 October the same span occurs twice. 24 March is a fourth Sunday, not the
  // last, and so catches a rule that counts weeks wrongly.
  const LocalCase cases[] = {
      {march_0230, kLocalTimeSkipped},
      {OleDate(2024, 3, 31, 2, 0), kLocalTimeSkipped},
      {OleDate(2024, 3, 31, 1, 0) + 1.0 / 24, kLocalTimeSkipped},  // 02:00 by arithmetic, a bit below
      {OleDate(2024, 3, 31, 1, 59, 59), kLocalTimeNormal},
      {OleDate(2024, 3, 31, 3, 0), kLocalTimeNormal},
      {october_0230, kLocalTimeTwice},
      {OleDate(2024, 10, 27, 2, 0), kLocalTimeTwice},
      {OleDate(2024, 10, 27, 1, 59, 59), kLocalTimeNormal},
      {OleDate(2024, 10, 27, 3, 0), kLocalTimeNormal},
      {OleDate(2024, 3, 24, 2, 30), kLocalTimeNormal},  // a week early
      {OleDate(2024, 7, 1, 12, 0), kLocalTimeNormal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CCommonDateTime::CheckLocalTime(c.local, &cet), c.kind) << c.local;
  }
  EXPECT_EQ(CCommonDateTime::CheckLocalTime(St(2024, 3, 31, 2, 30), &cet), kLocalTimeSkipped);
  // Mode 0 stores the fields unchanged, so this FILETIME carries the local clock reading 02:30 and
  // not a converted instant.
  EXPECT_EQ(CCommonDateTime::CheckLocalTime(CCommonDateTime(St(2024, 10, 27, 2, 30), 0).ToFileTime(), &cet),
            kLocalTimeTwice);

  struct SetCase {
    DATE local;
    std::uint32_t flags;
    bool ok;
    const char* utc;
  };
  // A skipped 02:30 that may be moved is read with the standard offset: minus one hour gives 01:30
  // UTC, which the clock shows as 03:30. A doubled 02:30 has two answers: 00:30 UTC with the
  // daylight offset of two hours, and 01:30 UTC with the standard one. Flags of 0 fail on a
  // skipped time just as the fail flag does.
  const SetCase sets[] = {
      {march_0230, kLocalTimeFailIfSkipped, false, nullptr},
      {march_0230, 0, false, nullptr},
      {march_0230, kLocalTimeMoveIfSkipped, true, "2024-03-31 01:30:00"},
      {march_0230, kLocalTimeMoveIfSkipped | kLocalTimeLaterIfTwice, true, "2024-03-31 01:30:00"},
      {october_0230, kLocalTimeFailIfSkipped, true, "2024-10-27 00:30:00"},
      {october_0230, kLocalTimeFailIfSkipped | kLocalTimeLaterIfTwice, true, "2024-10-27 01:30:00"},
      {OleDate(2024, 7, 1, 12, 0), kLocalTimeFailIfSkipped, true, "2024-07-01 10:00:00"},
      {OleDate(2024, 1, 1, 12, 0), kLocalTimeFailIfSkipped | kLocalTimeLaterIfTwice, true,
       "2024-01-01 11:00:00"},
  };
  for (const auto& c : sets) {
    // Each case starts from a known, valid instant. A failed set must clear the validity but keep
    // that number, and only a distinct starting value can show it.
    CCommonDateTime t(45000.0, 0);
    EXPECT_EQ(t.SetLocalDateTime(c.local, c.flags, &cet), c.ok) << c.local << " flags " << c.flags;
    EXPECT_EQ(t.IsValid(), c.ok);
    if (c.ok) {
      EXPECT_EQ(U8(t.Format(u"%Y-%m-%d %H:%M:%S", 0)), c.utc) << c.local << " flags " << c.flags;
    } else {
      EXPECT_EQ(t.GetDateTime(true), 45000.0) << "the value stays as it was";
    }
  }
  // The constructors in mode 1 use flags 1.
  EXPECT_FALSE(CCommonDateTime(march_0230, 1, &cet).IsValid());
  // Without the flag for the later instant, a doubled hour means the earlier one: 02:30 less the
  // two hours of daylight time is 00:30 UTC.
  EXPECT_EQ(U8(CCommonDateTime(St(2024, 10, 27, 2, 30), 1, &cet).Format(u"%H:%M", 0)), "00:30");
  VARIANT v;
  VariantInit(&v);
  // VariantInit leaves the variant empty, so the type tag has to be set along with the date; a
  // variant with another tag is refused.
  v.vt = VT_DATE;
  v.date = october_0230;
  EXPECT_EQ(U8(CCommonDateTime(v, 1, &cet).Format(u"%H:%M", 0)), "00:30");
}

TEST(DateTimeTest, UtcAndLocalAcrossTheSwitches) {
  const TIME_ZONE_INFORMATION cet = CentralEurope();
  struct Case {
    DATE utc;
    const char* local;
    bool daylight;
    int compare_local;  // the local time read back takes the earlier of two instants
  };
  // At 01:00 UTC on 27 October the clock shows 02:00 for the second time. Read back, 02:00 means
  // 00:00 UTC, so the object compares as later and gives 1. The 1899 case crosses the epoch: 23:30
  // is about -1.979 and the local 00:30 about 0.021, a step that adding 1/24 to the raw double
  // would not make.
  const Case cases[] = {
      {OleDate(2024, 3, 31, 0, 59, 59), "2024-03-31 01:59:59 CET +0100", false, 0},
      {OleDate(2024, 3, 31, 1, 0, 0), "2024-03-31 03:00:00 CEST +0200", true, 0},
      {OleDate(2024, 10, 27, 0, 59, 59), "2024-10-27 02:59:59 CEST +0200", true, 0},
      {OleDate(2024, 10, 27, 1, 0, 0), "2024-10-27 02:00:00 CET +0100", false, 1},
      {OleDate(2024, 12, 31, 23, 30, 0), "2025-01-01 00:30:00 CET +0100", false, 0},
      {OleDate(1850, 7, 1, 12, 0, 0), "1850-07-01 14:00:00 CEST +0200", true, 0},
      {OleDate(1899, 12, 29, 23, 30, 0), "1899-12-30 00:30:00 CET +0100", false, 0},
  };
  for (const auto& c : cases) {
    const CCommonDateTime t(c.utc, 0);
    EXPECT_EQ(U8(t.FormatLocal(u"%Y-%m-%d %H:%M:%S %Z %z", &cet)), c.local) << c.utc;
    EXPECT_EQ(CCommonDateTime::IsDaylightTime(c.utc, false, &cet), c.daylight) << c.utc;
    const DATE local = t.GetLocalDateTime(true, &cet);
    EXPECT_EQ(CCommonDateTime::DateToSystemTime(local).wHour, t.GetLocalHour(&cet));
    EXPECT_EQ(t.CompareLocal(local, &cet), c.compare_local) << c.utc;
    EXPECT_EQ(t.ToLocalVariant(true, &cet).date, local);
    // The offsets of this zone are whole hours, so a conversion must leave the seconds untouched.
    EXPECT_EQ(t.GetLocalSecond(&cet), t.GetSecond());
  }
  EXPECT_EQ(U8(CCommonDateTime(OleDate(2024, 7, 1, 12), 0).FormatLocal(u"%H", &cet)), "14");

  // Switch instants and biases.
  CCommonDateTime on(false), off(false);
  // These two are UTC instants: 02:00 less one hour of standard offset, and 03:00 less two hours
  // of daylight offset, both come to 01:00. GetSwitchTime, called below with a true third
  // argument, gives the local wall-clock times of the rule instead.
  CCommonDateTime::GetSwitchTimes(2024, on, off, &cet);
  ASSERT_TRUE(on.IsValid() && off.IsValid());
  EXPECT_EQ(U8(on.Format(u"%Y-%m-%d %H:%M", 0)), "2024-03-31 01:00");
  EXPECT_EQ(U8(off.Format(u"%Y-%m-%d %H:%M", 0)), "2024-10-27 01:00");
  EXPECT_EQ(CCommonDateTime::GetSwitchTime(2024, true, true, &cet), OleDate(2024, 3, 31, 2));
  EXPECT_EQ(CCommonDateTime::GetSwitchTime(2024, false, true, &cet), OleDate(2024, 10, 27, 3));
  EXPECT_EQ(CCommonDateTime::GetSwitchTime(2025, true, true, &cet), OleDate(2025, 3, 30, 2));
  int daylight = 0, standard = 0;
  CCommonDateTime::GetBiasMinutes(daylight, standard, &cet);
  // A bias is what must be added to local time to get UTC, so zones east of Greenwich have
  // negative ones. The daylight figure is the sum of both parts: -60 + -60 = -120.
  EXPECT_EQ(daylight, -120);
  EXPECT_EQ(standard, -60);
  EXPECT_NEAR(CCommonDateTime::GetDaylightDelta(&cet), 1.0 / 24, 1e-15);

  // A zone without daylight rules never switches.
  const TIME_ZONE_INFORMATION tokyo = FromRule("JST-9");
  // on and off still hold valid instants from the previous zone, so the call has to reset them
  // actively and cannot merely leave them alone.
  CCommonDateTime::GetSwitchTimes(2024, on, off, &tokyo);
  EXPECT_FALSE(on.IsValid());
  EXPECT_FALSE(off.IsValid());
  EXPECT_FALSE(CCommonDateTime::IsDaylightTime(OleDate(2024, 7, 1), false, &tokyo));
  EXPECT_EQ(CCommonDateTime::CheckLocalTime(OleDate(2024, 3, 31, 2, 30), &tokyo), kLocalTimeNormal);
  EXPECT_EQ(U8(CCommonDateTime(OleDate(2024, 7, 1, 20), 0).FormatLocal(u"%d %H %Z %z", &tokyo)),
            "02 05 JST +0900");
  // Both results must be written even without a daylight rule; otherwise the daylight variable
  // would keep its old -120.
  CCommonDateTime::GetBiasMinutes(daylight, standard, &tokyo);
  EXPECT_EQ(daylight, -540);
  EXPECT_EQ(standard, -540);

  // The southern hemisphere: daylight time spans the turn of the year.
  const TIME_ZONE_INFORMATION sydney = FromRule("AEST-10AEDT,M10.1.0,M4.1.0/3");
  // Daylight time starts in October and ends in April here, so the start lies after the end within
  // one calendar year. January and December are both inside, and a plain check for lying between
  // start and end would get them wrong.
  EXPECT_TRUE(CCommonDateTime::IsDaylightTime(OleDate(2024, 1, 15), false, &sydney));
  EXPECT_FALSE(CCommonDateTime::IsDaylightTime(OleDate(2024, 7, 15), false, &sydney));
  EXPECT_TRUE(CCommonDateTime::IsDaylightTime(OleDate(2024, 12, 15), false, &sydney));
  EXPECT_EQ(U8(CCommonDateTime(OleDate(2024, 1, 15), 0).FormatLocal(u"%H %Z", &sydney)), "11 AEDT");
  EXPECT_EQ(CCommonDateTime::CheckLocalTime(OleDate(2024, 10, 6, 2, 30), &sydney), kLocalTimeSkipped);
  // The clock goes back from 03:00 to 02:00 on the first Sunday of April, so 02:30 on the 7th
  // happens twice.
  EXPECT_EQ(CCommonDateTime::CheckLocalTime(OleDate(2024, 4, 7, 2, 30), &sydney), kLocalTimeTwice);

  // "The last Sunday" of a February whose 29th is a Sunday.
  TIME_ZONE_INFORMATION feb = cet;
  // In such a rule record a year of 0 marks a yearly rule, day 5 means the last such weekday of
  // the month, and the weekday left at 0 is Sunday.
  feb.DaylightDate = St(0, 2, 5, 2);
  EXPECT_EQ(CCommonDateTime::GetSwitchTime(2004, true, true, &feb), OleDate(2004, 2, 29, 2));
  // February 2005 has only four Sundays, so a search for a fifth must fall back to the 27th and
  // not run over into March.
  EXPECT_EQ(CCommonDateTime::GetSwitchTime(2005, true, true, &feb), OleDate(2005, 2, 27, 2));
}

TEST(DateTimeTest, ComparisonsFollowTheInstants) {
  const DATE a = OleDate(2024, 1, 1, 12);
  const CCommonDateTime t(a, 0);
  EXPECT_EQ(t.Compare(a), 0);
  EXPECT_EQ(t.Compare(a + kMs), -1);
  EXPECT_EQ(t.Compare(a - kMs), 1);
  EXPECT_EQ(t.Compare(St(2024, 1, 1, 12)), 0);
  EXPECT_EQ(t.Compare(St(2024, 1, 1, 12, 0, 0, 1)), -1);
  EXPECT_EQ(t.Compare(CCommonDateTime(a - kSecond, 0).ToFileTime()), 1);
  const TIME_ZONE_INFORMATION cet = CentralEurope();
  // 13:00 in Central Europe in January is 12:00 UTC, the very instant of t. The next two are 11:30
  // and 13:00 UTC, one before it and one after.
  EXPECT_EQ(t.CompareLocal(St(2024, 1, 1, 13), &cet), 0);
  EXPECT_EQ(t.CompareLocal(OleDate(2024, 1, 1, 12, 30), &cet), 1);
  EXPECT_EQ(t.CompareLocal(CCommonDateTime(OleDate(2024, 1, 1, 14), 0).ToFileTime(), &cet), -1);

  // Before 1900 the later time of a day has the smaller double.
  const CCommonDateTime morning(-1.25, 0), evening(-1.75, 0), next_day(-0.25, 0), day_before(-2.9, 0);
  // -1.25 is 06:00 and -1.75 is 18:00 on the same 29 December, so comparing the raw doubles would
  // put the evening first. The order has to come from the decoded day and time of day.
  EXPECT_TRUE(morning < evening);
  EXPECT_TRUE(evening < next_day);
  EXPECT_TRUE(day_before < morning);
  // The whole part is 0 in both, and the fraction is taken without its sign, so each means noon on
  // 30 December 1899.
  EXPECT_TRUE(CCommonDateTime(-0.5, 0) == CCommonDateTime(0.5, 0)) << "the same instant, twice encoded";

  const CCommonDateTime b(a + kMs, 0);
  EXPECT_TRUE(t < b && t <= b && b > t && b >= t && t != b && !(t == b));
  EXPECT_TRUE(t <= t && t >= t && t == t && !(t != t) && !(t < t));
}

TEST(DateTimeTest, CopiesAndVariants) {
  CCommonDateTime t(45292.25, 0);
  CCommonDateTime copy(t);
  EXPECT_EQ(copy.GetDateTime(true), 45292.25);
  EXPECT_TRUE(copy.IsValid());
  CCommonDateTime other(false);
  other = t;
  EXPECT_EQ(other.GetDateTime(true), 45292.25);
  EXPECT_TRUE(other.IsValid());
  // Assigning through a reference reaches the self-assignment path without a warning about the
  // plain form.
  CCommonDateTime& self = other;
  other = self;
  EXPECT_EQ(other.GetDateTime(true), 45292.25);

  const VARIANT v = CCommonDateTime(45292.25 + 250 * kMs, 0).ToVariant(false);
  EXPECT_EQ(v.vt, VT_DATE);
  EXPECT_NEAR(v.date, 45292.25, 1e-10);
  CCommonDateTime from_variant(false);
  EXPECT_TRUE(from_variant.SetDateTime(v));
  EXPECT_EQ(from_variant.GetDateTime(true), v.date);
  VARIANT i4;
  VariantInit(&i4);
  EXPECT_EQ(i4.vt, VT_EMPTY);
  i4.vt = VT_I4;
  i4.lVal = 5;
  // Only a date variant is accepted. The integer 5 would be a possible day number, yet it must not
  // be taken for one.
  EXPECT_FALSE(from_variant.SetDateTime(i4));
  EXPECT_FALSE(from_variant.SetLocalDateTime(i4, kLocalTimeFailIfSkipped));
  EXPECT_EQ(from_variant.GetDateTime(true), v.date) << "a variant of another type changes nothing";
}

TEST(DateTimeTest, NowIsTheRealTimeClockInUtc) {
  using namespace std::chrono;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const CCommonDateTime now;
  const CCommonDateTime also_now(true);
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(now.IsValid());
  ASSERT_TRUE(also_now.IsValid());
  // 25569 is the day number of 1 January 1970, so this gives milliseconds since the Unix epoch,
  // comparable with the system clock. The rounding removes the noise of the division into days,
  // and the bounds below allow one more millisecond either way.
  const double ms = std::round((now.GetDateTime(true) - 25569.0) * 86400000.0);
  EXPECT_GE(ms, before - 1);
  EXPECT_LE(ms, after + 1);
  EXPECT_LE(now, also_now);
  EXPECT_EQ(now.GetMilliSecond(), static_cast<int>(static_cast<long long>(ms) % 1000));
}

// Random instants from 1601 to 9999 through every representation.
TEST(DateTimeTest, RandomInstantsRoundTrip) {
  const TIME_ZONE_INFORMATION cet = CentralEurope();
  // The fixed seed makes each run draw the same instants, so a failure can be repeated.
  std::mt19937_64 rng(20240101);
  const long long first = DayNumber(1601, 1, 1) * 86400000LL;
  const long long last = DayNumber(9999, 12, 31) * 86400000LL + 86399999LL;
  std::uniform_int_distribution<long long> pick(first, last);
  for (int i = 0; i < 20000; ++i) {
    const long long ms_total = pick(rng);
    // Integer division rounds toward zero, but the day must be rounded down, so that the time of
    // day is never negative. For -1 this gives -(86400000 / 86400000) = day -1, with 86399999 ms
    // into that day.
    long long day = ms_total >= 0 ? ms_total / 86400000 : -((-ms_total + 86399999) / 86400000);
    const long long ms_of_day = ms_total - day * 86400000;
    // Fields by the test's own walk from the day number.
    int y = 1601;
    long long left = day - DayNumber(1601, 1, 1);
    // 400 Gregorian years always have 146097 days. Taking them off first limits the walk below to
    // fewer than 400 years for each instant.
    y += 400 * static_cast<int>(left / 146097);  // whole Gregorian cycles first
    left %= 146097;
    while (left >= (Leap(y) ? 366 : 365)) left -= Leap(y++) ? 366 : 365;
    int m = 1;
    while (left >= MonthDays(y, m)) left -= MonthDays(y, m++);
    const int d = static_cast<int>(left) + 1;
    SYSTEMTIME st =
        St(y, m, d, static_cast<int>(ms_of_day / 3600000), static_cast<int>(ms_of_day / 60000 % 60),
           static_cast<int>(ms_of_day / 1000 % 60), static_cast<int>(ms_of_day % 1000));
    // The weekday has to be filled in because Fields prints it, and the converted record is
    // compared as that text.
    st.wDayOfWeek = static_cast<std::uint16_t>(Weekday(day));
    const bool before_epoch = day < 0;

    const CCommonDateTime t(st, 0);
    ASSERT_TRUE(t.IsValid()) << Fields(st);
    const SYSTEMTIME back = t.ToSystemTime();
    if (!before_epoch) {
      ASSERT_EQ(Fields(back), Fields(st));
      ASSERT_EQ(t.GetMilliSecond(), st.wMilliseconds);
    } else {
      // No milliseconds before 1900: the nearest whole second.
      const long long got = DayNumber(back.wYear, back.wMonth, back.wDay) * 86400000LL +
                            back.wHour * 3600000LL + back.wMinute * 60000LL + back.wSecond * 1000LL;
      // Rounding to the nearest whole second can move the instant by half a second at most, in
      // either direction.
      ASSERT_LE(std::llabs(got - ms_total), 500) << Fields(st) << " -> " << Fields(back);
      ASSERT_EQ(back.wMilliseconds, 0);
    }

    // FILETIME carries milliseconds everywhere it exists.
    FILETIME ft;
    ASSERT_TRUE(support::SystemTimeToFileTime(st, &ft));
    const std::uint64_t ticks = (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
    // A FILETIME counts units of 100 ns from 1 January 1601, the first instant drawn here, so one
    // millisecond is 10000 ticks.
    ASSERT_EQ(ticks, static_cast<std::uint64_t>(ms_total - first) * 10000u);
    const CCommonDateTime from_ft(ft, 0);
    ASSERT_EQ(from_ft.Compare(t.GetDateTime(true)), 0) << Fields(st);
    SYSTEMTIME st_back;
    ASSERT_TRUE(support::FileTimeToSystemTime(ft, &st_back));
    ASSERT_EQ(Fields(st_back), Fields(st));
    // Before the epoch the date-time has already dropped the milliseconds, so the original ticks
    // cannot be regained from it.
    if (!before_epoch) {
      const FILETIME ft_back = t.ToFileTime();
      ASSERT_EQ(ft_back.dwLowDateTime, ft.dwLowDateTime);
      ASSERT_EQ(ft_back.dwHighDateTime, ft.dwHighDateTime);
    }

    // VARIANT and DATE.
    const CCommonDateTime from_var(t.ToVariant(true), 0);
    ASSERT_EQ(from_var.GetDateTime(true), t.GetDateTime(true));

    // Local time and back, where the local time is unambiguous.
    const DATE local = t.GetLocalDateTime(true, &cet);
    // Skipped and doubled times are left out: a doubled one reads back as its earlier instant,
    // which may be an hour off.
    if (CCommonDateTime::CheckLocalTime(local, &cet) == kLocalTimeNormal) {
      CCommonDateTime again(false);
      ASSERT_TRUE(again.SetLocalDateTime(local, kLocalTimeFailIfSkipped, &cet));
      ASSERT_NEAR(again.GetDateTime(true), t.GetDateTime(true), 1e-9) << Fields(st);
      if (!before_epoch) {
        ASSERT_EQ(Fields(again.ToSystemTime()), Fields(st));
        ASSERT_EQ(again.Compare(t.GetDateTime(true)), 0) << Fields(st);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The default zone.

CT_CHILD(default_zone_is_central_europe) {
  // TZ came from the parent's environment before the library was loaded.
  const TIME_ZONE_INFORMATION& tz = CCommonDateTime::GetDefaultTimeZone();
  const TIME_ZONE_INFORMATION cet = CentralEurope();
  // Each mismatch has its own exit code, so the parent's failure message tells which check went
  // wrong.
  if (tz.Bias != cet.Bias || tz.DaylightBias != cet.DaylightBias || tz.StandardBias != cet.StandardBias)
    return 1;
  if (std::memcmp(&tz.DaylightDate, &cet.DaylightDate, sizeof(SYSTEMTIME)) != 0) return 2;
  if (std::memcmp(&tz.StandardDate, &cet.StandardDate, sizeof(SYSTEMTIME)) != 0) return 3;
  if (std::u16string(tz.DaylightName) != u"CEST") return 4;
  // A null record means this one.
  if (support::ToUtf8(CCommonDateTime(OleDate(2024, 7, 1, 12), 0).FormatLocal(u"%H %Z")) != "14 CEST")
    return 5;
  return 0;
}

CT_CHILD(default_zone_from_zone_file) {
  const TIME_ZONE_INFORMATION& tz = CCommonDateTime::GetDefaultTimeZone();
  // 330 minutes east of Greenwich is a bias of -330, and a month of 0 in the record says that
  // there is no daylight time.
  return tz.Bias == -330 && tz.DaylightDate.wMonth == 0 ? 0 : 1;
}

TEST(DateTimeTest, DefaultZoneIsCapturedFromTheLocalRule) {
  // TZ has to be in the environment before the process starts, which is why this runs in a child
  // and does not set the variable here.
  cttest::ChildOptions options;
  options.extra_env = {"TZ=CET-1CEST,M3.5.0,M10.5.0/3"};
  EXPECT_EQ(cttest::RunChild("default_zone_is_central_europe", {}, options), 0);

  cttest::TempRoot root;
  // A minimal zone file: the five bytes here, 15 reserved ones and six zero counts of 4 bytes make
  // a 44-byte header. Version 2 repeats the header and ends with the POSIX rule between line
  // feeds, and with no transitions that rule alone gives the offset.
  std::string tzif = "TZif2";
  tzif.append(15, '\0');
  tzif.append(24, '\0');
  tzif += tzif + "\nIST-5:30\n";
  cttest::WriteFile(root / "zones/Asia/Test", tzif);
  cttest::ChildOptions file_options;
  file_options.extra_env = {"TZ=Asia/Test", "TZDIR=" + (root / "zones")};
  EXPECT_EQ(cttest::RunChild("default_zone_from_zone_file", {}, file_options), 0);
}

TEST(DateTimeTest, TestsMaySetTheDefaultZone) {
  // Saved by value, so that replacing the default below cannot change the copy that is put back at
  // the end.
  const TIME_ZONE_INFORMATION saved = CCommonDateTime::GetDefaultTimeZone();
  CCommonDateTimeTestHelper::SetDefaultTimeZone(CentralEurope());
  const CCommonDateTime t(OleDate(2024, 1, 1, 12), 0);
  EXPECT_EQ(U8(t.FormatLocal(u"%H %Z")), "13 CET");
  EXPECT_EQ(t.GetLocalHour(), 13);
  EXPECT_EQ(CCommonDateTime::CheckLocalTime(OleDate(2024, 3, 31, 2, 30)), kLocalTimeSkipped);
  CCommonDateTimeTestHelper::SetDefaultTimeZone(FromRule("UTC0"));
  // The object keeps only its UTC instant; the same t shows 13 and then 12 because the default
  // zone is looked up at each call.
  EXPECT_EQ(t.GetLocalHour(), 12);
  CCommonDateTimeTestHelper::SetDefaultTimeZone(saved);
}

}  // namespace

namespace {

// The current time of a new date-time is the clock's reading to the
// millisecond, with the very bits that the conversion of its fields gives,
// across second boundaries (about a second of readings).
TEST(DateTimeNow, EveryReadingIsTheConversionOfItsOwnFields) {
  // Slightly more than a second guarantees that the readings cross a second boundary, and the
  // steady clock keeps the loop's length independent of clock adjustments.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
  int readings = 0;
  DATE last = 0.0;
  while (std::chrono::steady_clock::now() < end) {
    // The two outer readings go through the ordinary field conversion and enclose the one under
    // test, so it must lie between them.
    const DATE before = CCommonDateTime::SystemTimeToDate(support::GetSystemTime(), true);
    const DATE now = CCommonDateTime().GetDateTime(true);
    const DATE after = CCommonDateTime::SystemTimeToDate(support::GetSystemTime(), true);
    ASSERT_LE(before, now);
    ASSERT_LE(now, after);
    ASSERT_GE(now, last);
    const SYSTEMTIME st = CCommonDateTime::DateToSystemTime(now);
    const DATE again = CCommonDateTime::SystemTimeToDate(st, true);
    // Equality of bits is stricter than being close: an instant computed along another path could
    // differ in the last place and then compare unequal to its own fields.
    ASSERT_EQ(std::memcmp(&again, &now, sizeof now), 0) << "reading " << readings;
    last = now;
    ++readings;
  }
  // Guards against a pass that proved little because the loop hardly ran.
  EXPECT_GT(readings, 100);
}

}  // namespace
