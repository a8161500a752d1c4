// The client header against a recording stand-in of the library: the UTF-8
// conversion, messages of every length, the per-call-site file and function
// texts, and the compile-time level switch.
#include <commontracer/trace.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "active_level_parts.h"
#include "strict_warnings_parts.h"

// The cases hand their literal formats on to snprintf and the macros through
// lambdas, where the compiler no longer sees the literal.
#pragma GCC diagnostic ignored "-Wformat-security"
#include "recording_writer.h"

namespace {

using clienttest::Call;
using clienttest::Recorder;

class ClientHeaderTest : public testing::Test {
 protected:
  void SetUp() override {
    Recorder().SetMask(0xFFFFFFFF);
    Recorder().Take();
  }
};

TEST(ClientUtf16, EveryByteSequenceGivesItsCharactersOrReplacements) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"empty", "", u""},
      {"ascii", "pump 7 ok", u"pump 7 ok"},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", u"\u00e9\u20ac\U0001F600"},
      {"lone continuation byte", "a\x80z", u"a\uFFFDz"},
      {"overlong form", "\xc0\x80", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"sequence cut at the end", "ok\xe2\x82", u"ok\uFFFD\uFFFD"},
      {"sequence cut by ASCII", "\xe2\x82z", u"\uFFFD\uFFFDz"},
      {"long ASCII runs around other sequences",
       "pump 12345: pressure \xc3\xa9 4213 mbar\x80valve 17 open, ok",
       u"pump 12345: pressure \u00e9 4213 mbar\uFFFDvalve 17 open, ok"},
      {"a sequence cut at the end of a run", "abcdefgh\xe2\x82", u"abcdefgh\uFFFD\uFFFD"},
      {"sixteen-byte runs, then a sequence in the second half of a block",
       "0123456789abcdefABCDEFGHIJKLMNOPqrstuvwxyz0123\xc3\xa9tail",
       u"0123456789abcdefABCDEFGHIJKLMNOPqrstuvwxyz0123\u00e9tail"},
      {"DEL and the last ASCII bytes of a block", "\x7f\x01 ~~~~~~~~~~~~~~\x7f\x7f",
       u"\x7f\x01 ~~~~~~~~~~~~~~\x7f\x7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(commontracer::Utf16(c.utf8), c.utf16);
    // Into a buffer of the size the header promises to need: no more units
    // than bytes, and the terminator.
    std::u16string buffer(c.utf8.size() + 1, u'#');
    const std::size_t n = commontracer::detail::Utf16Into(c.utf8, buffer.data());
    EXPECT_EQ(buffer.substr(0, n), c.utf16);
    EXPECT_EQ(buffer[n], u'\0');
  }
}

TEST_F(ClientHeaderTest, FormattedMessagesOfEveryLengthArriveWhole) {
  constexpr std::size_t kInline = commontracer::detail::Utf16Text::kInline;
  // Lengths around the stack buffers (the formatted text, then its
  // conversion), one with a character that crosses the boundary.
  const std::string texts[] = {
      "",
      "x",
      std::string(kInline - 1, 'a'),
      std::string(kInline, 'b'),
      std::string(kInline + 1, 'c'),
      std::string(kInline - 2, 'd') + "\xe2\x82\xac",
      std::string(5000, 'e') + "\xf0\x9f\x98\x80",
  };
  for (const std::string& text : texts) CT_ERROR("PLT\\PMP", "%s", text.c_str());
  const std::vector<Call> calls = Recorder().Take();
  ASSERT_EQ(calls.size(), std::size(texts));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "length " << texts[i].size());
    EXPECT_EQ(calls[i].message, commontracer::Utf16(texts[i]));
    EXPECT_EQ(calls[i].level, TRACE_LEVEL_ERROR);
  }
}

// What the quick formatter gives for a format, or -1 when it leaves it to
// vsnprintf.
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
int Quick(char* out, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = commontracer::detail::QuickFormat(out, size, format, args);
  va_end(args);
  return n;
}

TEST_F(ClientHeaderTest, PlainFormatsGiveWhatPrintfGives) {
  // Each case formatted by the header (through a record) and by snprintf;
  // the header's quick path takes the plain ones, vsnprintf the others.
  // Read through a volatile: the compiler would call the null argument out.
  const char* volatile const nullText = nullptr;
  const char* const none = nullText;
  char buffer[600];
  auto printed = [&buffer](auto... args) {
    std::snprintf(buffer, sizeof buffer, args...);
    return commontracer::Utf16(buffer);
  };
  auto traced = [](auto... args) {
    CT_ERROR("PLT\\PMP", args...);
    const std::vector<Call> calls = Recorder().Take();
    return calls.size() == 1 ? calls[0].message : u"<no record>";
  };
  struct Case {
    const char* name;
    std::u16string traced, printed;
  };
#define CT_CASE_(name, ...) \
  { name, traced(__VA_ARGS__), printed(__VA_ARGS__) }
  const Case cases[] = {
      CT_CASE_("text only", "pump ok, 100%% open"),
      CT_CASE_("int extremes", "%d %i %d %d", INT_MIN, INT_MAX, 0, -7),
      CT_CASE_("unsigned and hex", "%u %x %X %x", UINT_MAX, 0xdeadbeefu, 0xabcu, 0u),
      CT_CASE_("long, long long, size", "%ld %lu %lld %llu %zu %zd %lx", LONG_MIN, ULONG_MAX, LLONG_MIN,
               ULLONG_MAX, SIZE_MAX, static_cast<std::ptrdiff_t>(-3), 255ul),
      CT_CASE_("strings and characters", "[%s] [%s] %c%c", "pump \xc3\xa9", "", 'x', '%'),
      CT_CASE_("width and flags", "%5d|%-4s|%05x|%+d", 42, "ab", 0x1f, 3),
      CT_CASE_("precision, floating point, pointers", "%.2s %.1f %p", "abc", 2.25,
               static_cast<const void*>(nullptr)),
      CT_CASE_("a null string", "%s", none),
      CT_CASE_("short and wide", "%hd %ls", static_cast<short>(-2), L"w"),
  };
#undef CT_CASE_
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.traced, c.printed);
  }
  // The quick path itself: what it takes it gets right, what it leaves it
  // says so, and a text that does not fit is left to vsnprintf.
  char out[64];
  EXPECT_EQ(Quick(out, sizeof out, "%d %s %x", -12, "ab", 255u), 9);
  EXPECT_STREQ(out, "-12 ab ff");
  EXPECT_EQ(Quick(out, sizeof out, "%5d", 1), -1);
  EXPECT_EQ(Quick(out, sizeof out, "%f", 1.0), -1);
  EXPECT_EQ(Quick(out, sizeof out, "%s", none), -1);
  EXPECT_EQ(Quick(out, 8, "%s", "1234567"), 7);
  EXPECT_EQ(Quick(out, 8, "%s", "12345678"), -1);
  EXPECT_EQ(Quick(out, 8, "%d", 12345678), -1);
}

// What a call site's parsed format gives, or "<general>" when it leaves
// the format (or this call) to the general path.
template <typename... Args>
std::u16string Parsed(const char* format, const Args&... args) {
  const commontracer::detail::ParsedFormat parsed(format);
  if (!parsed.usable) return u"<general>";
  constexpr std::size_t kSize = commontracer::detail::Utf16Text::kInline;
  char16_t out[kSize + commontracer::detail::kFormatSlack];
  const int n = commontracer::detail::FormatParsed(parsed, out, kSize, args...);
  return n < 0 ? u"<general>" : std::u16string(out, static_cast<std::size_t>(n));
}

TEST_F(ClientHeaderTest, ParsedFormatsGiveWhatPrintfGives) {
  char buffer[600];
  auto printed = [&buffer](auto... args) {
    std::snprintf(buffer, sizeof buffer, args...);
    return commontracer::Utf16(buffer);
  };
  const std::string longText(600, 'l');
  enum Plain { kPlainEnum = 42 };
  char charArray[8] = "pump";
  // 511 units fill the buffer of 512 with the terminator.
  const std::string fullText(510, 'f');
  // Formats without strings whose longest text just fits, or not: the first
  // is formatted without looking at the room left.
  const std::string fitsFormat = std::string(500, 'x') + "%d";
  const std::string overFormat = std::string(501, 'x') + "%d";
  struct Case {
    const char* name;
    std::u16string parsed, printed;
    bool general;  // left to the general path
  };
#define CT_CASE_(name, general, ...) \
  { name, Parsed(__VA_ARGS__), printed(__VA_ARGS__), general }
  const Case cases[] = {
      CT_CASE_("text only", false, "pump ok, 100%% open"),
      CT_CASE_("the benchmark's", false, "pump %d: pressure %d mbar, valve 17 open, flow within limits", 12,
               4213),
      CT_CASE_("int extremes", false, "%d %i %d %d", INT_MIN, INT_MAX, 0, -7),
      CT_CASE_("unsigned and hex", false, "%u %x %X %x", UINT_MAX, 0xdeadbeefu, 0xabcu, 0u),
      CT_CASE_("every decimal width", false, "%u %u %u %u %u %u %u %u %d %d %llu %llu %lld", 9u, 10u, 99u,
               100u, 9999u, 10000u, 99999999u, 100000000u, -10, -10000, 9999999999999999999ull,
               10000000000000000000ull, -1000000000000ll),
      CT_CASE_("every hex width", false, "%x %x %X %x %llx %llX", 0xfu, 0x10u, 0xfffu, 0x1000u,
               0x100000000ull, 0xFEDCBA9876543210ull),
      CT_CASE_("a text that just fits", false, "%s.", fullText.c_str()),
      CT_CASE_("a literal one unit too long", true, "%s.x", fullText.c_str()),
      CT_CASE_("a number one unit too long", true, "%s%d", fullText.c_str(), 10),
      CT_CASE_("the longest text of a format that just fits", false, fitsFormat.c_str(), INT_MIN),
      CT_CASE_("the longest text of a format one unit too long", true, overFormat.c_str(), INT_MIN),
      CT_CASE_("long, long long, size", false, "%ld %lu %lld %llu %zu %zd %lx", LONG_MIN, ULONG_MAX,
               LLONG_MIN, ULLONG_MAX, SIZE_MAX, static_cast<std::ptrdiff_t>(-3), 255ul),
      CT_CASE_("strings and UTF-8 text", false, "\xc3\xa9t\xc3\xa9 [%s] [%s] \xe2\x82\xac", "pump \xc3\xa9",
               ""),
      CT_CASE_("a string cut inside a character", false, "[%s]", "ab\xe2\x82"),
      CT_CASE_("two strings that join into one character", true, "%s%s", "\xc3", "\xa9"),
      CT_CASE_("a literal that is no whole character", true, "\xff %d", 1),
      CT_CASE_("arguments promoted as printf takes them", false, "%d %d %d %u %d", static_cast<short>(-7),
               static_cast<char>('A'), true, static_cast<unsigned char>(200), kPlainEnum),
      CT_CASE_("a char array for a string", false, "[%s]", charArray),
      CT_CASE_("signedness as printf reads it", false, "%u %d %x", -1, 4000000000u, -2),
      CT_CASE_("an argument no conversion here reads", true, "%s", static_cast<const void*>(charArray)),
      CT_CASE_("a character", true, "%c", 'x'),
      CT_CASE_("width", true, "%5d", 42),
      CT_CASE_("a text longer than the stack buffer", true, "%s", longText.c_str()),
  };
#undef CT_CASE_
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.general) {
      EXPECT_EQ(c.parsed, u"<general>");
    } else {
      EXPECT_EQ(c.parsed, c.printed);
    }
  }
  // Through a record, the joined character arrives whole.
  CT_ERROR("PLT\\PMP", "%s%s", "\xc3", "\xa9");
  const std::vector<Call> calls = Recorder().Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].message, u"\u00e9");
}

// A call site looks its source up again when its slot stops holding what it
// looked up (its key, its parent, its in-use bit), as an outside editor
// that leaves the counter changes them, and when the counter moves; for
// anything else of the slot it does not.
TEST_F(ClientHeaderTest, ACallSiteLooksAgainWhenItsSlotOrTheCounterChanges) {
  constexpr std::size_t kPump = 132 + 2 * 160;  // PLT\PMP's slot in the table
  struct Case {
    const char* what;
    std::size_t offset;  // of the byte changed, in the table
    unsigned char value;
    bool again;
    // What was found again holds. Not for the in-use bit: the stand-in's
    // look-up still gives the released slot, which the library's never does.
    bool settles = true;
  };
  const Case cases[] = {
      {"level mask", kPump + 4, 0x3F, false},
      {"name", kPump + 16, 'N', false},
      {"first child", kPump + 152, 9, false},
      {"next sibling", kPump + 156, 9, false},
      {"key, first unit", kPump + 8, 'N', true},
      {"key, third unit", kPump + 12, 'Q', true},
      {"key, fourth unit", kPump + 14, 'X', true},
      {"parent", kPump + 148, 3, true},
      {"parent, high byte", kPump + 151, 1, true},
      {"in-use bit", 4, 0x03, true, false},
      {"counter", 0, 1, true},
  };
  auto site = [] {
    static commontracer::detail::SourceCache cache;
    return commontracer::detail::CachedSource(cache, "PLT\\PMP");
  };
  TRACE_SOURCE* const pump = commontracer::FindSource("PLT\\PMP");
  unsigned char* const table = Recorder().Table();
  ASSERT_EQ(site(), pump);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const unsigned char old = table[c.offset];
    int before = Recorder().Lookups();
    table[c.offset] = c.value;
    EXPECT_EQ(site(), pump);
    EXPECT_EQ(Recorder().Lookups() > before, c.again);
    if (c.settles) {
      before = Recorder().Lookups();
      EXPECT_EQ(site(), pump);
      EXPECT_EQ(Recorder().Lookups(), before);
    }
    table[c.offset] = old;
    site();
    before = Recorder().Lookups();
    EXPECT_EQ(site(), pump);
    EXPECT_EQ(Recorder().Lookups(), before);
  }
}

// A call site keeps its format's parse; a format that is a buffer the
// program rewrites still gives the text of each call.
TEST_F(ClientHeaderTest, ACallSiteFollowsAFormatThatChanges) {
  char format[32] = "a %d";
  const char* const next[] = {"b %d!", "c %x c", "%d%%"};
  for (int i = 0; i < 4; ++i) {
    CT_INFO("PLT\\PMP", format, i + 10);
    if (i < 3) std::strcpy(format, next[i]);
  }
  const std::vector<Call> calls = Recorder().Take();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].message, u"a 10");
  EXPECT_EQ(calls[1].message, u"b 11!");
  EXPECT_EQ(calls[2].message, u"c c c");
  EXPECT_EQ(calls[3].message, u"13%");
}

TEST_F(ClientHeaderTest, Utf16MessagesGoAsTheyStand) {
  const char16_t* none = nullptr;
  CT_WARNING("PLT\\PMP", u"wide \u00e9 text");
  CT_WARNING("PLT\\PMP", std::u16string(u"as a string"));
  CT_WARNING("PLT\\PMP", none);
  const std::vector<Call> calls = Recorder().Take();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].message, u"wide \u00e9 text");
  EXPECT_EQ(calls[1].message, u"as a string");
  EXPECT_EQ(calls[2].message, u"");
}

TEST_F(ClientHeaderTest, LevelOffFormatsNothing) {
  Recorder().SetMask(TRACE_LEVEL_ERROR);
  int evaluated = 0;
  CT_DEBUG("PLT\\PMP", "%d", ++evaluated);
  EXPECT_FALSE(CT_ENABLED("PLT\\PMP", TRACE_LEVEL_DEBUG));
  EXPECT_TRUE(CT_ENABLED("PLT\\PMP", TRACE_LEVEL_ERROR));
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(Recorder().Take().empty());
}

// Two call sites in functions of their own; the first is called from
// several threads at once, its very first call included.
void CallSiteA(int i) { CT_INFO("PLT\\PMP", "a %d", i); }
void CallSiteB(int i) { CT_TRACE_OBJ(i, "PLT\\PMP", TRACE_LEVEL_INFO, "b %d", i); }

TEST_F(ClientHeaderTest, EachCallSiteConvertsItsFileAndFunctionOnce) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kCalls; ++i) CallSiteA(i);
    });
  }
  for (std::thread& t : threads) t.join();
  CallSiteB(7);
  const std::vector<Call> calls = Recorder().Take();
  ASSERT_EQ(calls.size(), kThreads * kCalls + 1u);

  std::set<const char16_t*> files_a, functions_a;
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
    const Call& c = calls[i];
    files_a.insert(c.file_pointer);
    functions_a.insert(c.function_pointer);
    EXPECT_EQ(c.file, commontracer::Utf16(__FILE__));
    EXPECT_EQ(c.function, u"CallSiteA");
  }
  // One copy of each text for the site, whichever thread came first.
  EXPECT_EQ(files_a.size(), 1u);
  EXPECT_EQ(functions_a.size(), 1u);

  const Call& b = calls.back();
  EXPECT_EQ(b.function, u"CallSiteB");
  EXPECT_EQ(b.file, commontracer::Utf16(__FILE__));
  EXPECT_EQ(b.object, 7u);
  EXPECT_NE(b.line, calls.front().line);
  EXPECT_NE(b.function_pointer, *functions_a.begin());
}

TEST_F(ClientHeaderTest, ActiveLevelRemovesTheMoreDetailedCallsAndTheirArguments) {
  struct Case {
    const char* name;
    clienttest::SwitchResult (*run)();
    std::vector<std::u16string> messages;  // what reaches the library, in order
    int evaluated;
    bool info_enabled;
  };
  const Case cases[] = {
      {"up to Info",
       clienttest::CallEveryLevelUpToInfo,
       {u"error 1", u"warning 2", u"info 3", u"object at warning 4"},
       4,
       true},
      {"all off", clienttest::CallEveryLevelWithAllOff, {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const clienttest::SwitchResult r = c.run();  // every level on in the library
    std::vector<std::u16string> messages;
    for (const Call& call : r.calls) messages.push_back(call.message);
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(r.evaluated, c.evaluated);
    EXPECT_FALSE(r.debug_enabled);
    EXPECT_EQ(r.info_enabled, c.info_enabled);
  }
}

}  // namespace

namespace {

// Built under -Wshadow -Wconversion -Wsign-conversion -Werror: the header
// compiles cleanly there, and what it records is still what printf gives.
TEST(ClientHeaderStrictWarnings, CallsBuiltUnderStrictWarningsRecordWhatPrintfGives) {
  Recorder().SetMask(0xFFFFFFFF);
  const std::vector<Call> calls = clienttest::CallWithStrictWarnings();
  const std::u16string expected[] = {
      u"-5 48879 -70000 70000 -5000000000 42",
      u"-3 200 k 1 valve beef BEEF",
      u"2.50   1.5 ab    | 0002.500 2.500000e+00",
      u"7 3",
      u"plain text",
      u"w\u00e9de",
  };
  ASSERT_EQ(calls.size(), std::size(expected));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].message, expected[i]);
  }
}

}  // namespace
