/*
 * Runs table-driven GoogleTest checks over UTF-8/UTF-16 conversion, bounded lengths, case-blind
 * comparison and a printf-style formatter with char16_t output. Conversion tables pair input with
 * literal expected text, and one long string is also sent through both directions. Formatter
 * tables hold finished results, which a shared helper compares after turning both sides into
 * UTF-8. Failure messages rely on ToUtf8 too, so a broken encoder can also blur the reports of the
 * comparison and formatting tests.
 */
#include "support/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

namespace {

using support::FromUtf8;
using support::ToUtf8;

// Serves both directions: the encoder test reads utf16 as input and utf8 as the expected result,
// and the decoder test does the reverse. The name is printed only on failure.
struct Utf16Case {
  const char* name;
  std::u16string utf16;
  std::string utf8;
};

TEST(TextTest, ToUtf8EncodesEveryLengthAndReplacesLoneSurrogates) {
  // Code points sit on length boundaries: U+07FF is the last with two bytes, U+0800 the first with
  // three. Literals such as "\xbd" "b" are split because a hex escape would otherwise take the
  // following b as another digit. The embedded-zero row passes a length of 3, since construction
  // from a bare literal would stop at the zero.
  const Utf16Case cases[] = {
      {"empty", u"", ""},
      {"ascii", u"abc", "abc"},
      {"two bytes", u"\u00e9\u07ff", "\xc3\xa9\xdf\xbf"},
      {"three bytes", u"\u0800\u20ac\uffff", "\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbf"},
      {"pair", u"\U0001F600", "\xf0\x9f\x98\x80"},
      {"last code point", u"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
      {"lone high mid-text", std::u16string{u'a', char16_t(0xD800), u'b'},
       "a\xef\xbf\xbd"
       "b"},
      {"lone high at end", std::u16string{u'a', char16_t(0xDBFF)}, "a\xef\xbf\xbd"},
      {"lone low", std::u16string{char16_t(0xDC00), u'x'}, "\xef\xbf\xbdx"},
      {"reversed pair", std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"high then pair", std::u16string{char16_t(0xD800), char16_t(0xD83D), char16_t(0xDE00)},
       "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"embedded zero", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(ToUtf8(c.utf16), c.utf8) << c.name;
}

TEST(TextTest, FromUtf8DecodesAndReplacesEveryInvalidSequence) {
  const std::u16string r = u"\uFFFD";
  // The number of replacements matters. A valid but cut-off prefix yields one, so E2 82 at the end
  // gives a single U+FFFD. In E0 80 AF the 80 may not follow E0, so the lead and both remaining
  // bytes are replaced separately, giving three.
  const Utf16Case cases[] = {
      {"ascii", u"abc", "abc"},
      {"all lengths", u"\u00e9\u20ac\U0001F600", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"stray continuation", u"a" + r + u"b",
       "a\x80"
       "b"},
      {"lead without tail at end", u"a" + r, "a\xe2\x82"},
      {"lead then ascii", r + u"A",
       "\xe2"
       "A"},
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
  // Below U+10000 each value is visited; above it a step of 97 samples the range and keeps the
  // string smaller.
  for (char32_t cp = 1; cp <= 0x10FFFF; cp += (cp < 0x10000 ? 1 : 97)) {
    // Surrogate values are not characters. Alone they would encode as U+FFFD and could not come
    // back unchanged.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp < 0x10000) {
      all.push_back(static_cast<char16_t>(cp));
    } else {
      // Splits the 20 bits left after subtracting 0x10000. For U+1F600 that leaves 0xF600: the top
      // ten bits are 0x3D, giving D83D, and the low ten are 0x200, giving DE00.
      all.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      all.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  }
  EXPECT_EQ(FromUtf8(ToUtf8(all)), all);
}

TEST(TextTest, LengthsStopAtZeroOrBound) {
  const char16_t text[] = u"hello";
  // With no terminator here, the bound of 3 is all that keeps the scan inside the array.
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
  // The wanted values are exact, not just signs. U+00F7 and U+00D7 differ by 0x20 like a Latin-1
  // letter pair, so folding by offset alone would wrongly make them equal.
  const Case cases[] = {
      {u"", u"", 0},
      {u"Trace", u"tRACE", 0},
      {u"PLT\\PMP", u"plt\\pmp", 0},
      {u"\u00e9t\u00e9", u"\u00c9T\u00c9", 0},
      {u"abc", u"abd", -1},
      {u"ABD", u"abc", 1},
      {u"ab", u"abc", -1},
      {u"abc", u"AB", 1},
      {u"\u00f7", u"\u00d7", 1},  // division sign is no letter
      {u"\u00df", u"SS", 1},      // sharp s stays itself
      {u"\u0430", u"\u0410", 1},  // beyond Latin-1: compared as they stand
      {u"[", u"a", 1},            // compared upper-cased: "[" is above "A"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::CompareNoCase(c.a, c.b), c.want) << ToUtf8(c.a) << " vs " << ToUtf8(c.b);
    // Swapping the operands must flip the sign, which also covers the opposite order of each row.
    EXPECT_EQ(support::CompareNoCase(c.b, c.a), -c.want) << ToUtf8(c.b) << " vs " << ToUtf8(c.a);
  }
}

// Both strings are built while the table is initialised, so every FormatW call in a table has run
// before its first comparison.
struct FormatCase {
  std::u16string got;
  std::u16string want;
};

// Indexes in failure messages count from zero. Lone surrogates become U+FFFD on both sides before
// comparing, so two different ones would look alike.
void ExpectAll(const FormatCase* cases, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(ToUtf8(cases[i].got), ToUtf8(cases[i].want)) << "case " << i;
  }
}

using support::FormatW;

TEST(FormatWTest, StringsAndCharactersFollowTheWideConventions) {
  const char16_t unterminated[3] = {u'x', u'y', u'z'};
  // Three UTF-16 units: a and a surrogate pair. Precision 2 would cut the pair, so only a remains;
  // precision 3 fits it whole.
  const std::u16string pair_at_cut = u"a😀";
  // Plain %s takes wide text, while %S and %hs take narrow text decoded as UTF-8, so a stray FF
  // becomes U+FFFD. A negative * width means left-justify: -3 pads a to three places on the right.
  // Unknown or incomplete conversions, %n among them, are copied out as written.
  const FormatCase cases[] = {
      {FormatW(u"[%s]", u"wide"), u"[wide]"},
      {FormatW(u"[%ls|%ws]", u"l", u"w"), u"[l|w]"},
      {FormatW(u"[%S|%hs]", "narrow", "h"), u"[narrow|h]"},
      {FormatW(u"[%S]", "caf\xc3\xa9 \xff"), u"[caf\u00e9 \uFFFD]"},
      {FormatW(u"[%s|%S]", static_cast<const char16_t*>(nullptr), static_cast<const char*>(nullptr)),
       u"[(null)|(null)]"},
      {FormatW(u"[%6s|%-6s|%.2s]", u"ab", u"cd", u"efgh"), u"[    ab|cd    |ef]"},
      {FormatW(u"[%.3s]", unterminated), u"[xyz]"},
      {FormatW(u"[%.3S]", "abcdef"), u"[abc]"},
      {FormatW(u"[%*s|%-*s|%.*s]", 4, u"a", 3, u"b", 1, u"cd"), u"[   a|b  |c]"},
      {FormatW(u"[%*s]", -3, u"a"), u"[a  ]"},
      {FormatW(u"[%.2s]", pair_at_cut.c_str()), u"[a]"},  // a pair is never split
      {FormatW(u"[%.3s]", pair_at_cut.c_str()), u"[a\U0001F600]"},
      {FormatW(u"[%s]", u"\U0001F600\u00e9"), u"[\U0001F600\u00e9]"},
      {FormatW(u"[%c%lc%C%hc]", u'\u00e9', u'b', 'c', 'd'), u"[\u00e9bcd]"},
      {FormatW(u"[%3c|%-3c]", u'x', u'y'), u"[  x|y  ]"},
      {FormatW(u"100%% [%5%]"), u"100% [%5%]"},
      {FormatW(u"[%q|%-4y|%n]"), u"[%q|%-4y|%n]"},
      {FormatW(u"end %"), u"end %"},
      {FormatW(u"end %-4"), u"end %-4"},
      {FormatW(u""), u""},
  };
  ExpectAll(cases, std::size(cases));
  EXPECT_EQ(FormatW(nullptr), u"");
}

TEST(FormatWTest, IntegersWithEverySizeAndFlag) {
  // Argument types must match the length modifiers, because a variadic callee cannot check them.
  // Short forms wrap: 70000 - 65536 = 4464 and 300 - 256 = 44. A negative * precision counts as
  // absent. SIZE_MAX varies by platform, so its expected text comes from %llu.
  const FormatCase cases[] = {
      {FormatW(u"%d %i %u", -42, 17, 4000000000u), u"-42 17 4000000000"},
      {FormatW(u"%x %X %o %#x %#o", 255u, 255u, 8u, 255u, 8u), u"ff FF 10 0xff 010"},
      {FormatW(u"[%5d|%-5d|%05d|%+d|% d|%.3d]", 42, 42, -42, 42, 42, 7), u"[   42|42   |-0042|+42| 42|007]"},
      {FormatW(u"[%*d|%-*d|%.*d]", 4, 1, 3, 2, 2, 3), u"[   1|2  |03]"},
      {FormatW(u"[%.*d]", -1, 5), u"[5]"},
      {FormatW(u"%hd %hu %hhd %hhu", 70000, 70000, 300, 300), u"4464 4464 44 44"},
      {FormatW(u"%hd", -1), u"-1"},
      {FormatW(u"%ld %lu", -5L, 5UL), u"-5 5"},
      {FormatW(u"%lld %llu", LLONG_MIN, ULLONG_MAX), u"-9223372036854775808 18446744073709551615"},
      {FormatW(u"%I64d %I64X", static_cast<long long>(-1) << 40, 0xDEADBEEFCAFEull),
       u"-1099511627776 DEADBEEFCAFE"},
      {FormatW(u"%I32d %I32u", INT_MIN, UINT_MAX), u"-2147483648 4294967295"},
      {FormatW(u"%zu %Iu %zd", SIZE_MAX, std::size_t{7}, std::ptrdiff_t{-3}),
       FormatW(u"%llu 7 -3", static_cast<unsigned long long>(SIZE_MAX))},
      {FormatW(u"%jd %td", std::intmax_t{-9}, std::ptrdiff_t{9}), u"-9 9"},
      {FormatW(u"%d|%s|%d", 1, u"two", 3), u"1|two|3"},  // the list stays in step
  };
  ExpectAll(cases, std::size(cases));
  EXPECT_EQ(FormatW(u"%300d", 1).size(), 300u) << "output longer than any small buffer";
  // The 1 and 299 spaces fill indexes 0 to 299, so the tail from 299 is the last space and the
  // bar.
  EXPECT_EQ(FormatW(u"%-300d|", 1).substr(299), u" |");
}

TEST(FormatWTest, FloatsAndPointers) {
  // Pointers print at full width, two hex digits per byte: 16 digits when pointers have 8 bytes,
  // of which ABC leaves 13 zeros.
  const std::size_t digits = 2 * sizeof(void*);
  // Rounding is part of the expectation: 2.5 at precision 0 is a tie and goes to the even 2, while
  // 9.96 carries into a new digit as 10.0. The %d after it shows that the double was consumed at
  // its proper size.
  const FormatCase cases[] = {
      {FormatW(u"%f %.2f %e %E", 1.5, 2.345, 12345.678, 0.00012), u"1.500000 2.35 1.234568e+04 1.200000E-04"},
      {FormatW(u"%g %G %g", 0.0001, 1e-10, 123456789.0), u"0.0001 1E-10 1.23457e+08"},
      {FormatW(u"[%8.3f|%-8.1f|%+.0f|%08.2f]", 3.14159, 2.0, 2.5, -1.5), u"[   3.142|2.0     |+2|-0001.50]"},
      {FormatW(u"%a", 1.0), u"0x1p+0"},
      {FormatW(u"%Lf", 1.25L), u"1.250000"},
      {FormatW(u"%.1f %d", 9.96, 4), u"10.0 4"},
      {FormatW(u"%p", reinterpret_cast<void*>(std::uintptr_t{0xABC})),
       std::u16string(digits - 3, u'0') + u"ABC"},
      {FormatW(u"%p", static_cast<void*>(nullptr)), std::u16string(digits, u'0')},
      {FormatW(u"[%*p]", static_cast<int>(digits + 2), static_cast<void*>(nullptr)),
       u"[  " + std::u16string(digits, u'0') + u"]"},
  };
  ExpectAll(cases, std::size(cases));
}

// Turns a variadic call into the va_list that VFormatW needs. The list must not be read again
// after that call, only closed with va_end before returning.
std::u16string ViaList(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::u16string out = support::VFormatW(format, args);
  va_end(args);
  return out;
}

TEST(FormatWTest, VFormatWTakesAnArgumentList) { EXPECT_EQ(ViaList(u"%s %d %S", u"a", 2, "c"), u"a 2 c"); }

}  // namespace
