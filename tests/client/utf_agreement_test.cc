// The client header keeps its own UTF-8 to UTF-16 conversion (clients
// compile it without the library's internals): it must give what the
// library's codec gives, except where its rule for a cut sequence differs.
#include <commontracer/trace.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/utf.h"

namespace {

const std::u16string r = u"\uFFFD";
const std::string kLong = "pump 12345: pressure 4213 mbar, valve 17 open";  // past the 16-byte steps

struct Case {
  const char* name;
  std::string utf8;
  std::u16string utf16;  // the library's result
  // The header's, where it differs: it replaces each byte of a sequence
  // that is cut short, the library the cut sequence as a whole.
  std::optional<std::u16string> header = std::nullopt;
};

TEST(UtfAgreementTest, HeaderAndLibraryDecodeUtf8Alike) {
  const Case cases[] = {
      {"empty", "", u""},
      {"ascii", "pump", u"pump"},
      {"long ascii", kLong, std::u16string(kLong.begin(), kLong.end())},
      {"long ascii then two bytes", kLong + "\xc3\xa9",
       std::u16string(kLong.begin(), kLong.end()) + u"\u00e9"},
      {"nul inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"two bytes", "\xc2\x80\xc3\xa9\xdf\xbf", u"\u0080\u00e9\u07ff"},
      {"three bytes", "\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbf", u"\u0800\u20ac\uffff"},
      {"four bytes: a surrogate pair", "\xf0\x9f\x98\x80", u"\U0001F600"},
      {"last code point", "\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
      {"encoded lone surrogate", "\xed\xa0\x80", r + r + r},
      {"encoded surrogate pair", "\xed\xa0\xbd\xed\xb8\x80", r + r + r + r + r + r},
      {"overlong 2", "\xc0\xaf", r + r},
      {"overlong 3", "\xe0\x80\xaf", r + r + r},
      {"overlong 4", "\xf0\x80\x80\xaf", r + r + r + r},
      {"past U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
      {"invalid leads", "\xff\xfe\xf8", r + r + r},
      {"stray continuation", "a\x80z", u"a" + r + u"z"},
      {"cut at the end", "a\xe2\x82", u"a" + r, u"a" + r + r},
      {"cut by ascii", "\xe2\x82z", r + u"z", r + r + u"z"},
      {"cut four then valid", "\xf0\x9f\x98\xc3\xa9", r + u"\u00e9", r + r + r + u"\u00e9"},
      {"lead alone", "\xc3", r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::Utf8ToUtf16(c.utf8), c.utf16) << c.name;
    EXPECT_EQ(commontracer::Utf16(c.utf8), c.header.value_or(c.utf16)) << c.name;
  }
}

// UTF-16 from the library (an unpaired surrogate made U+FFFD) reads back
// the same through either.
TEST(UtfAgreementTest, LibraryUtf8ReadsBackAlikeThroughEither) {
  const struct {
    const char* name;
    std::u16string utf16;
    std::u16string back;
  } cases[] = {
      {"empty", u"", u""},
      {"every length", u"a\u00e9\u20ac\U0001F600", u"a\u00e9\u20ac\U0001F600"},
      {"lone high mid-text", std::u16string{u'a', char16_t(0xD800), u'b'}, u"a" + r + u"b"},
      {"lone high at the end", std::u16string{u'a', char16_t(0xDBFF)}, u"a" + r},
      {"lone low", std::u16string{char16_t(0xDC00), u'x'}, r + u"x"},
      {"pair reversed", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, r + r},
  };
  for (const auto& c : cases) {
    const std::string utf8 = platform::Utf16ToUtf8(c.utf16);
    EXPECT_EQ(platform::Utf8ToUtf16(utf8), c.back) << c.name;
    EXPECT_EQ(commontracer::Utf16(utf8), c.back) << c.name;
  }
}

}  // namespace
