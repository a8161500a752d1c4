// The locale's date and time formats.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/datetime.h"
#include "support/datetime_test_util.h"

namespace {

using namespace dttest;

TEST(DateTimeTest, LocaleFormats) {
  const TIME_ZONE_INFORMATION cet = CentralEurope();
  const CCommonDateTime t(OleDate(2024, 3, 5, 23, 8, 9), 0);
  EXPECT_EQ(U8(t.FormatDate(0, false, LOCALE_INVARIANT)), "03/05/24");
  EXPECT_EQ(U8(t.FormatDate(0, true, LOCALE_INVARIANT)), "Tuesday, 03/05/24");
  EXPECT_EQ(U8(t.FormatTime(0, LOCALE_INVARIANT)), "23:08:09");
  EXPECT_EQ(U8(t.FormatDateTime(0, false, LOCALE_INVARIANT)), "03/05/24 23:08:09");
  // In local time the fields are those of the zone: past midnight, the next day.
  EXPECT_EQ(U8(t.FormatLocalDate(true, LOCALE_INVARIANT, &cet)), "Wednesday, 03/06/24");
  EXPECT_EQ(U8(t.FormatLocalTime(LOCALE_INVARIANT, &cet)), "00:08:09");
  EXPECT_EQ(U8(t.FormatDateTime(1, false, LOCALE_INVARIANT, &cet)), "03/06/24 00:08:09");
  EXPECT_EQ(U8(t.FormatDateTime(7, false, LOCALE_INVARIANT, &cet)), "03/05/24 23:08:09")
      << "any mode but 1 is UTC";
  // The user's locale always formats something; an unknown identifier nothing.
  EXPECT_FALSE(t.FormatTime(0, LOCALE_USER_DEFAULT).empty());
  EXPECT_FALSE(t.FormatDate(0, false, LOCALE_SYSTEM_DEFAULT).empty());
  EXPECT_EQ(t.FormatDate(0, false, 0x1234), u"");
  EXPECT_EQ(t.FormatTime(0, 0x1234), u"");
  EXPECT_EQ(t.FormatDateTime(0, false, 0x1234), u"") << "not a lone blank";
  // A known identifier whose locale is not installed here (or that is) is
  // either both parts or nothing.
  for (std::uint32_t lcid : {0x0411u, 0x041Fu, 0x0422u}) {
    const std::u16string both = t.FormatDateTime(0, true, lcid);
    const bool installed = !t.FormatDate(0, true, lcid).empty();
    EXPECT_EQ(both.empty(), !installed) << lcid;
    EXPECT_NE(both, u" ") << lcid;
  }
  // Without calendar fields or when invalid: empty.
  EXPECT_EQ(CCommonDateTime(1e9, 0).FormatDate(0, false, LOCALE_INVARIANT), u"");
  CCommonDateTime invalid(t);
  invalid.SetValid(false);
  EXPECT_EQ(invalid.FormatTime(0, LOCALE_INVARIANT), u"");
  EXPECT_EQ(invalid.FormatDate(0, true, LOCALE_INVARIANT), u"");
}

}  // namespace
