// The strict conversions (the registry's string data). The lenient ones are
// tested through support's text functions and against the client header.
#include "platform/utf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UtfTest, StrictConversionsRefuseWhatIsNoCharacter) {
  const struct {
    const char* name;
    std::string utf8;
    bool ok;
  } utf8_cases[] = {
      {"empty", "", true},
      {"every length", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"stray continuation", "a\x80", false},
      {"cut at the end", "a\xe2\x82", false},
      {"overlong", "\xe0\x80\xaf", false},
      {"encoded surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"invalid lead", "\xff", false},
  };
  for (const auto& c : utf8_cases) {
    EXPECT_EQ(platform::IsUtf8(c.utf8), c.ok) << c.name;
    std::u16string wide;
    EXPECT_EQ(platform::Utf8ToUtf16Strict(c.utf8, &wide), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(wide, platform::Utf8ToUtf16(c.utf8)) << c.name;
    }
  }
  const struct {
    const char* name;
    std::u16string utf16;
    bool ok;
    std::string before;  // what *out holds: all of it, or the text before the surrogate
  } utf16_cases[] = {
      {"pair", u"x\U0001F600", true, "x\xf0\x9f\x98\x80"},
      {"lone high at the end", std::u16string{u'a', char16_t(0xD800)}, false, "a"},
      {"lone low", std::u16string{u'a', u'b', char16_t(0xDC00), u'c'}, false, "ab"},
  };
  for (const auto& c : utf16_cases) {
    std::string narrow = "left over";
    EXPECT_EQ(platform::Utf16ToUtf8Strict(c.utf16, &narrow), c.ok) << c.name;
    EXPECT_EQ(narrow, c.before) << c.name;
  }
}

}  // namespace
