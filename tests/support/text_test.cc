#include "support/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using support::FromUtf8;
using support::ToUtf8;

struct Utf16Case {
  const char* name;
  std::u16string utf16;
  std::string utf8;
};

TEST(TextTest, ToUtf8EncodesEveryLengthAndReplacesLoneSurrogates) {
  const Utf16Case cases[] = {
      {"empty", u"", ""},
      {"ascii", u"abc", "abc"},
      {"two bytes", u"\u00e9\u07ff", "\xc3\xa9\xdf\xbf"},
      {"three bytes", u"\u0800\u20ac\uffff", "\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbf"},
      {"pair", u"\U0001F600", "\xf0\x9f\x98\x80"},
      {"last code point", u"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
      {"lone high mid-text", std::u16string{u'a', char16_t(0xD800), u'b'}, "a\xef\xbf\xbd" "b"},
      {"lone high at end", std::u16string{u'a', char16_t(0xDBFF)}, "a\xef\xbf\xbd"},
      {"lone low", std::u16string{char16_t(0xDC00), u'x'}, "\xef\xbf\xbdx"},
      {"reversed pair", std::u16string{char16_t(0xDC00), char16_t(0xD800)},
       "\xef\xbf\xbd\xef\xbf\xbd"},
      {"high then pair", std::u16string{char16_t(0xD800), char16_t(0xD83D), char16_t(0xDE00)},
       "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"embedded zero", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(ToUtf8(c.utf16), c.utf8) << c.name;
}

TEST(TextTest, FromUtf8DecodesAndReplacesEveryInvalidSequence) {
  const std::u16string r = u"\uFFFD";
  const Utf16Case cases[] = {
      {"ascii", u"abc", "abc"},
      {"all lengths", u"\u00e9\u20ac\U0001F600", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"stray continuation", u"a" + r + u"b", "a\x80" "b"},
      {"lead without tail at end", u"a" + r, "a\xe2\x82"},
      {"lead then ascii", r + u"A", "\xe2" "A"},
      {"overlong 2", r + r, "\xc0\xaf"},
      {"overlong 3", r + r + r, "\xe0\x80\xaf"},
      {"overlong 4", r + r + r + r, "\xf0\x80\x80\xaf"},
      {"encoded surrogate", r + r + r, "\xed\xa0\x80"},
      {"above 10FFFF", r + r + r + r, "\xf4\x90\x80\x80"},
      {"invalid lead", r + r, "\xff\xfe"},
      {"truncated 4 then valid", r + u"\u00e9", "\xf0\x9f\x98\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(FromUtf8(c.utf8), c.utf16) << c.name;
}

TEST(TextTest, EveryCodePointRoundTrips) {
  std::u16string all;
  for (char32_t cp = 1; cp <= 0x10FFFF; cp += (cp < 0x10000 ? 1 : 97)) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp < 0x10000) {
      all.push_back(static_cast<char16_t>(cp));
    } else {
      all.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      all.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  }
  EXPECT_EQ(FromUtf8(ToUtf8(all)), all);
}

TEST(TextTest, LengthsStopAtZeroOrBound) {
  const char16_t text[] = u"hello";
  const char16_t unterminated[3] = {u'a', u'b', u'c'};
  EXPECT_EQ(support::Length(nullptr), 0u);
  EXPECT_EQ(support::Length(u""), 0u);
  EXPECT_EQ(support::Length(text), 5u);
  EXPECT_EQ(support::BoundedLength(nullptr, 9), 0u);
  EXPECT_EQ(support::BoundedLength(text, 9), 5u);
  EXPECT_EQ(support::BoundedLength(text, 3), 3u);
  EXPECT_EQ(support::BoundedLength(unterminated, 3), 3u);
  EXPECT_EQ(support::BoundedLength(text, 0), 0u);
}

TEST(TextTest, CompareNoCase) {
  struct Case {
    std::u16string a, b;
    int want;
  };
  const Case cases[] = {
      {u"", u"", 0},
      {u"Trace", u"tRACE", 0},
      {u"PLT\\PMP", u"plt\\pmp", 0},
      {u"\u00e9t\u00e9", u"\u00c9T\u00c9", 0},
      {u"abc", u"abd", -1},
      {u"ABD", u"abc", 1},
      {u"ab", u"abc", -1},
      {u"abc", u"AB", 1},
      {u"\u00f7", u"\u00d7", 1},   // division sign is no letter
      {u"\u00df", u"SS", 1},       // sharp s stays itself
      {u"\u0430", u"\u0410", 1},   // beyond Latin-1: compared as they stand
      {u"[", u"a", 1},             // compared upper-cased: "[" is above "A"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::CompareNoCase(c.a, c.b), c.want)
        << ToUtf8(c.a) << " vs " << ToUtf8(c.b);
    EXPECT_EQ(support::CompareNoCase(c.b, c.a), -c.want) << ToUtf8(c.b) << " vs " << ToUtf8(c.a);
  }
}

}  // namespace
