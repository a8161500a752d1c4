// Formatting with wcsftime patterns.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>

#include "support/datetime.h"
#include "support/datetime_test_util.h"

namespace {

using namespace dttest;

// Checks how a date object renders wcsftime patterns, when it gives back empty text instead, and
// how a date becomes a std::tm. Tables of cases build date objects from fixed calendar dates and
// compare the result with literal text or fields. The tests share no state, so they can run in any
// order.
TEST(DateTimeTest, FormatLimitsAndInvalidObjects) {
  const CCommonDateTime t(45292.5, 0);
  const std::u16string pattern127(127, u'x');
  EXPECT_EQ(t.Format(pattern127.c_str(), 0), pattern127);
  EXPECT_EQ(t.Format((pattern127 + u"x").c_str(), 0), u"") << "128 characters do not fit";
  // The limit applies to the result, not the pattern: 124 letters and "%Y" are only 126 pattern
  // characters, but the year expands to four digits, giving 128.
  EXPECT_EQ(t.Format((std::u16string(124, u'x') + u"%Y").c_str(), 0), u"") << "expansion counts";
  EXPECT_EQ(t.Format(nullptr, 0), u"");
  EXPECT_EQ(t.Format(u"", 0), u"");
  EXPECT_EQ(t.Format(u"%Q", 0), u"") << "unknown conversion";
  EXPECT_EQ(t.Format(u"%Y%", 0), u"") << "a lone percent sign";

  struct Invalid {
    const char* what;
    CCommonDateTime t;
  };
  VARIANT v;
  VariantInit(&v);
  // The number is the one used for the valid object above, so only the type tag VT_R8 can make
  // this variant invalid.
  v.vt = VT_R8;
  v.dblVal = 45292.5;
  const Invalid invalid[] = {
      {"mode 2", CCommonDateTime(45292.5, 2)},
      {"mode -1 from SYSTEMTIME", CCommonDateTime(St(2024, 1, 1), -1)},
      {"variant of another type", CCommonDateTime(v, 0)},
      {"no time", CCommonDateTime(false)},
      {"month 13", CCommonDateTime(St(2024, 13, 1), 0)},
  };
  for (const auto& c : invalid) {
    EXPECT_FALSE(c.t.IsValid()) << c.what;
    EXPECT_EQ(c.t.Format(u"%Y", 0), u"") << c.what;
    EXPECT_EQ(c.t.FormatDateTime(0, false, LOCALE_INVARIANT), u"") << c.what;
  }
  // A valid object whose value has no calendar date formats empty, too.
  EXPECT_EQ(CCommonDateTime(1e9, 0).Format(u"%Y", 0), u"");
  EXPECT_EQ(CCommonDateTime(std::nan(""), 0).Format(u"%Y", 0), u"");
  // Built without a time and marked valid afterwards, the object shows the date it holds, which is
  // day zero of OLE dates.
  CCommonDateTime later(false);
  later.SetValid(true);
  EXPECT_EQ(U8(later.Format(u"%Y-%m-%d %H:%M:%S", 0)), "1899-12-30 00:00:00");
}

TEST(DateTimeTest, FormatConversions) {
  const CCommonDateTime t(OleDate(2024, 3, 5, 7, 8, 9), 0);  // a Tuesday
  const CCommonDateTime pm(OleDate(2024, 3, 5, 19, 0, 0), 0);
  const CCommonDateTime midnight(OleDate(2024, 3, 5), 0);
  struct Case {
    const CCommonDateTime& t;
    const char16_t* pattern;
    const char* want;
  };
  // With "#", numbers lose their leading zeros, and %c and %x give the long date. For 5 March
  // 2024, %j is 31 + 29 + 5 = 65.
  const Case cases[] = {
      {t, u"%a %A %b %B %h", "Tue Tuesday Mar March Mar"},
      {t, u"%c", "03/05/24 07:08:09"},
      {t, u"%#c", "Tuesday, March 5, 2024 07:08:09"},
      {t, u"%x|%#x|%X", "03/05/24|Tuesday, March 5, 2024|07:08:09"},
      {t, u"%d %#d %e %m %#m %y %Y %C", "05 5  5 03 3 24 2024 20"},
      {t, u"%H %#H %I %M %S %p", "07 7 07 08 09 AM"},
      {pm, u"%H %I %p %r", "19 07 PM 07:00:00 PM"},
      {midnight, u"%I %p", "12 AM"},
      {t, u"%j %#j %U %W %w %u", "065 65 09 10 2 2"},
      {t, u"%D|%F|%T|%R", "03/05/24|2024-03-05|07:08:09|07:08"},
      {t, u"%G %g %V", "2024 24 10"},
      {t, u"a%nb%tc%%d", "a\nb\tc%d"},
      {t, u"%Ec %OH", "03/05/24 07:08:09 07"},
      {t, u"%z %Z", "+0000 UTC"},
      {t, u"\u00e9t\u00e9 \U0001F600 %Y", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80 2024"},
  };
  for (const auto& c : cases) EXPECT_EQ(U8(c.t.Format(c.pattern, 0)), c.want) << U8(c.pattern);

  // ISO weeks at the turn of the year, against known calendars.
  struct Iso {
    int y, m, d;
    const char* want;
  };
  // An ISO week belongs to the year that holds its Thursday. 1 January 2021 is a Friday, its
  // week's Thursday is 31 December 2020, so it counts as week 53 of 2020.
  const Iso iso[] = {
      {2021, 1, 1, "2020 53 5"},   {2021, 1, 4, "2021 01 1"}, {2024, 12, 30, "2025 01 1"},
      {2020, 12, 31, "2020 53 4"}, {2027, 1, 1, "2026 53 5"}, {2016, 1, 3, "2015 53 7"},
      {2018, 12, 31, "2019 01 1"}, {2024, 1, 1, "2024 01 1"},
  };
  for (const auto& c : iso) {
    EXPECT_EQ(U8(CCommonDateTime(OleDate(c.y, c.m, c.d), 0).Format(u"%G %V %u", 0)), c.want)
        << c.y << "-" << c.m << "-" << c.d;
  }
}

TEST(DateTimeTest, DayOfYear) {
  struct Case {
    int y, m, d, yday;
  };
  // tm_yday counts from 0, so 1 March is 31 + 29 = 60 in a leap year and 59 otherwise; 1900 is not
  // a leap year, 2000 is. The 1800 row covers a date before OLE day zero.
  const Case cases[] = {
      {2024, 1, 1, 0},     {2024, 3, 1, 60}, {2023, 3, 1, 59}, {2024, 12, 31, 365},
      {2023, 12, 31, 364}, {1900, 3, 1, 59}, {2000, 3, 1, 60}, {1800, 7, 4, 184},
  };
  for (const auto& c : cases) {
    std::tm tm;
    ASSERT_TRUE(CCommonDateTime::DateToTm(OleDate(c.y, c.m, c.d, 13), tm));
    EXPECT_EQ(tm.tm_yday, c.yday) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(tm.tm_year, c.y - 1900);
    EXPECT_EQ(tm.tm_mon, c.m - 1);
    EXPECT_EQ(tm.tm_mday, c.d);
    EXPECT_EQ(tm.tm_hour, 13);
    EXPECT_EQ(tm.tm_wday, Weekday(DayNumber(c.y, c.m, c.d)));
    EXPECT_EQ(tm.tm_isdst, 0);
  }
  // Left uninitialised, so the failing conversion itself has to fill in the fields read below. A
  // tm_year of 0 stands for 1900.
  std::tm tm;
  EXPECT_FALSE(CCommonDateTime::DateToTm(-700000.0, tm));
  EXPECT_EQ(tm.tm_mon, 0);
  EXPECT_EQ(tm.tm_year, 0) << "never year -1900";
}

}  // namespace
