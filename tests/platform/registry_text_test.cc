/*
 * Checks the registry's text format in both directions, together with the in-memory tree that it
 * is read into. Trees are built with Create and SetValue, written by FormatRegistryText, read back
 * by ParseRegistryText and compared, often with a second write that must give the same text.
 * Hand-written texts cover what the writer does not produce: odd spacing, continued lines,
 * sections in any order, and damage, where parsing returns false but keeps the lines that are
 * sound. The remaining cases cover valid paths, decoding files with a byte-order mark, and the
 * case folding that decides when two names are the same.
 */
#include "platform/registry_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "registry_test_util.h"

namespace {

using platform::RegistryNode;
using platform::RegistryValue;
using registrytest::kHead;
using registrytest::Utf16;
using namespace std::string_literals;

// UTF-16LE bytes of ASCII text, with the terminator.
std::string Sz(const std::string& ascii) {
  // Puts a zero byte after each character, then a two-byte terminator: "v" becomes 76 00 00 00.
  // Correct for ASCII only, as the bytes of a longer UTF-8 sequence would each become a unit of
  // their own.
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out + "\0\0"s;
}

// One value and the exact line that it must be written as.
struct TypedCase {
  const char* name;
  std::uint32_t type;
  // A std::string and not a char pointer, because the data holds NUL bytes and its length matters.
  std::string data;
  const char* line;  // how the value is written
};

// A string (type 1) is written in quotes only if its data is valid UTF-16LE that ends in its
// single terminator and has no line break; otherwise hex(1) keeps the exact bytes. Likewise dword:
// needs exactly four bytes, read little-endian: 78 56 34 F2 gives f2345678, while two bytes fall
// back to hex(4). Type numbers in parentheses are hexadecimal, so 11 is written as b. The units
// D83D DE00 of Pair form U+1F600, four bytes in UTF-8.
const TypedCase kTyped[] = {
    {"Path", 1, Sz("/opt/automation"), "\"Path\"=\"/opt/automation\""},
    {"Empty", 1, "\0\0"s, "\"Empty\"=\"\""},
    {"NoBytes", 1, "", "\"NoBytes\"=hex(1):"},
    {"NoTerminator", 1, "A\0B\0"s, "\"NoTerminator\"=hex(1):41,00,42,00"},
    {"InnerNull", 1, "A\0\0\0B\0\0\0"s, "\"InnerNull\"=hex(1):41,00,00,00,42,00,00,00"},
    {"OddLength", 1, "A\0\0"s, "\"OddLength\"=hex(1):41,00,00"},
    {"LineBreak", 1, "A\0\n\0\0\0"s, "\"LineBreak\"=hex(1):41,00,0a,00,00,00"},
    {"LoneSurrogate", 1, "\x00\xD8\0\0"s, "\"LoneSurrogate\"=hex(1):00,d8,00,00"},
    {"Pair", 1, "\x3D\xD8\x00\xDE\0\0"s, "\"Pair\"=\"\xF0\x9F\x98\x80\""},
    {"Quotes", 1, Sz("say \"hi\" C:\\x"), R"("Quotes"="say \"hi\" C:\\x")"},
    {"Expand", 2, Sz("%T%"), "\"Expand\"=hex(2):25,00,54,00,25,00,00,00"},
    {"SettingsEx", 3, "\x01\0\0\0\x0A"s, "\"SettingsEx\"=hex:01,00,00,00,0a"},
    {"NoData", 3, "", "\"NoData\"=hex:"},
    {"Log", 4, "\x01\0\0\0"s, "\"Log\"=dword:00000001"},
    {"Big", 4, "\x78\x56\x34\xF2"s, "\"Big\"=dword:f2345678"},
    {"ShortDword", 4, "\x01\x02"s, "\"ShortDword\"=hex(4):01,02"},
    {"Quad", 11, "\1\2\3\4\5\6\7\x08"s, "\"Quad\"=hex(b):01,02,03,04,05,06,07,08"},
    {"Odd type", 0x12345678, "\xFF"s, "\"Odd type\"=hex(12345678):ff"},
    {"", 0, "", "@=hex(0):"},
};

TEST(RegistryTextTest, EveryTypeSurvivesAWriteAndARead) {
  RegistryNode root;
  RegistryNode* key = root.Create("SOFTWARE\\VANDREL");
  ASSERT_NE(key, nullptr);
  for (const auto& c : kTyped) ASSERT_TRUE(key->SetValue({c.name, c.type, c.data}));

  const std::string text = platform::FormatRegistryText(root);
  EXPECT_EQ(text.rfind(kHead, 0), 0u) << text;
  for (const auto& c : kTyped) {
    // The line breaks on both sides make this match a whole line, so a value with something extra
    // before or after it does not pass.
    EXPECT_NE(text.find("\n"s + c.line + "\n"), std::string::npos) << c.line << "\n" << text;
  }

  RegistryNode back;
  ASSERT_TRUE(platform::ParseRegistryText(text, &back)) << text;
  const RegistryNode* k = back.Find("SOFTWARE\\VANDREL");
  ASSERT_NE(k, nullptr);
  // An equal count rules out values that were lost, doubled or merged before the loop compares
  // them one by one.
  ASSERT_EQ(k->values.size(), std::size(kTyped));
  for (std::size_t i = 0; i < std::size(kTyped); ++i) {
    EXPECT_EQ(k->values[i].name, kTyped[i].name) << "order kept";
    EXPECT_EQ(k->values[i].type, kTyped[i].type) << kTyped[i].name;
    EXPECT_EQ(k->values[i].data, kTyped[i].data) << kTyped[i].name;
  }
  EXPECT_EQ(platform::FormatRegistryText(back), text) << "a second write changes nothing";
}

TEST(RegistryTextTest, NamesWithSpecialCharactersRoundTrip) {
  const std::vector<std::string> names = {
      "with \"quotes\"",
      "back\\slash\\",
      "a=b",
      "=",
      "@",
      "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC",
      "[not a key]",
      "tab\there",
      "semi;colon",
      "trailing blank ",
  };
  RegistryNode root;
  // The brackets and the equals sign belong to the key's name; only the backslash separates two
  // levels.
  RegistryNode* key = root.Create("K\xC3\xA9y [x] = y\\\xE6\x97\xA5\xE6\x9C\xAC");
  ASSERT_NE(key, nullptr);
  std::uint32_t n = 0;
  // Each value gets four bytes of its own number, counted from 1, so data that ended up under the
  // wrong name is noticed. "@" is the fifth name, hence the '\5' checked below.
  for (const auto& name : names)
    ASSERT_TRUE(key->SetValue({name, 4, std::string(4, static_cast<char>(++n))}));

  RegistryNode back;
  ASSERT_TRUE(platform::ParseRegistryText(platform::FormatRegistryText(root), &back));
  const RegistryNode* k = back.Find("K\xC3\xA9y [x] = y\\\xE6\x97\xA5\xE6\x9C\xAC");
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(k->values.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(k->values[i].name, names[i]);
  EXPECT_EQ(k->FindValue("@")->data, std::string(4, '\5')) << "a value named @ is not the default value";
  // No unnamed value was set, so finding one would mean that some name had been read as the
  // default.
  EXPECT_EQ(k->FindValue(""), nullptr);

  EXPECT_FALSE(key->SetValue({"line\nbreak", 4, "1234"})) << "a name that a line cannot hold";
}

TEST(RegistryTextTest, NamesIgnoreCaseAndSubkeysStaySorted) {
  RegistryNode root;
  for (const char* p :
       {"Soft\\Zeta", "SOFT\\alpha", "soft\\\xC3\x89t\xC3\xA9", "Soft\\Beta", "soft\\ALPHA"}) {
    ASSERT_NE(root.Create(p), nullptr) << p;
  }
  // Five spellings of the path's first part lead to one top-level key.
  ASSERT_EQ(root.subkeys.size(), 1u);
  EXPECT_EQ(root.subkeys[0].name, "Soft") << "the first spelling stays";
  std::vector<std::string> order;
  for (const auto& k : root.subkeys[0].subkeys) order.push_back(k.name);
  // alpha and ALPHA are one key under its first spelling. The order ignores case, and the accented
  // name comes after the ASCII ones.
  EXPECT_EQ(order, (std::vector<std::string>{"alpha", "Beta", "Zeta", "\xC3\x89t\xC3\xA9"}));
  EXPECT_NE(root.Find("SOFT\\\xC3\xA9T\xC3\x89"), nullptr) << "Latin-1 letters too";
  // Folding ignores case, not accents: a plain E does not match the accented letter.
  EXPECT_EQ(root.Find("SOFT\\ETE"), nullptr);

  RegistryNode* k = root.Find("soft\\beta");
  ASSERT_NE(k, nullptr);
  k->SetValue({"Value", 4, "1111"});
  k->SetValue({"VALUE", 3, "22"});
  // The second SetValue finds the value despite the other spelling and replaces its type and data,
  // but the name stays as first written.
  ASSERT_EQ(k->values.size(), 1u);
  EXPECT_EQ(k->values[0].name, "Value");
  EXPECT_EQ(k->values[0].data, "22");
  EXPECT_TRUE(k->RemoveValue("vAlUe"));
  EXPECT_TRUE(root.subkeys[0].RemoveSubKey("ZETA"));
  EXPECT_EQ(root.Find("Soft\\Zeta"), nullptr);
}

TEST(RegistryTextTest, SectionsInAnyOrderParseAsIfEachKeyWereCreatedInTurn) {
  // Sections of nested keys in several spellings, parents after their
  // subkeys or not at all, a value name given in two spellings: in every
  // order the text parses to the tree that Create and SetValue make from
  // the same sections in the same order (sorted subkeys, first spellings,
  // values merged with the last data winning).
  struct Section {
    std::string path;
    RegistryValue value;
  };
  std::vector<Section> sections;
  // Six spellings of only three top-level keys, which is why at least three subkeys are expected
  // at the end.
  const char* const tops[] = {"Soft", "SOFT", "soft", "Other", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"};
  const char* const subs[] = {"Zeta", "alpha", "ALPHA", "Beta", "-dash", "a\xC3\xA9", "zeta"};
  for (std::size_t i = 0; i < 200; ++i) {
    std::string path = tops[i % std::size(tops)];
    // i % 4 gives the number of levels below the top, and the base-3 digits of i pick their names.
    // For i = 7 that is three levels with n = 7, 2, 0, so the path is SOFT\Zeta\ALPHA\Zeta,
    // holding value V0 with data "7777".
    for (std::size_t level = 0, n = i; level < (i % 4); ++level, n /= 3)
      path += "\\"s + subs[n % std::size(subs)];
    const std::string digits = std::to_string(i % 7);
    sections.push_back(
        {path, {i % 2 == 0 ? "v" + digits : "V" + digits, 4, std::string(4, char('0' + i % 10))}});
  }
  // An empty path means the root itself, so the text gets a section [] that the parser must
  // accept.
  sections.push_back({"", {"root", 3, "\x01"s}});

  // The order is carried from one pass to the next: the shuffle starts from the reversed order,
  // and the last pass builds its tree in the shuffled one.
  std::vector<std::size_t> order(sections.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (const char* how : {"as made", "reversed", "shuffled", "sorted"}) {
    SCOPED_TRACE(how);
    const std::string h = how;
    if (h == "reversed") std::reverse(order.begin(), order.end());
    if (h == "shuffled") {
      // A fixed seed and a generator written out here give the same shuffle on each run and
      // platform, so a failure can be repeated.
      std::uint32_t seed = 12345;
      for (std::size_t i = order.size() - 1; i > 0; --i) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after few steps, so they are shifted out before
        // the remainder is taken.
        std::swap(order[i], order[(seed >> 8) % (i + 1)]);
      }
    }
    RegistryNode made;
    std::string text = kHead;
    for (std::size_t i : order) {
      const Section& sec = sections[i];
      RegistryNode* key = made.Create(sec.path);
      ASSERT_NE(key, nullptr) << sec.path;
      key->SetValue(sec.value);
      // The type is printed in decimal although the parser reads it as hexadecimal. That works
      // because only types 3 and 4 occur here; from 10 on the two would differ.
      text += "\n[" + sec.path + "]\n\"" + sec.value.name + "\"=hex(" + std::to_string(sec.value.type) + "):";
      for (std::size_t k = 0; k < sec.value.data.size(); ++k) {
        const unsigned char c = static_cast<unsigned char>(sec.value.data[k]);
        // Two hex digits per byte, with a comma before each byte but the first: "7777" becomes
        // 37,37,37,37.
        text += (k > 0 ? ","s : ""s) + "0123456789abcdef"[c >> 4] + "0123456789abcdef"[c & 15];
      }
      text += "\n";
    }
    // The last pass gives the parser the writer's own output, where the sections already stand in
    // sorted order.
    if (h == "sorted") {
      text = platform::FormatRegistryText(made);
      made = RegistryNode();
      ASSERT_TRUE(platform::ParseRegistryText(text, &made));
    }
    RegistryNode parsed;
    platform::RegistryProblem problem;
    ASSERT_TRUE(platform::ParseRegistryText(text, &parsed, &problem))
        << problem.line << ": " << problem.reason;
    // Comparing the written texts covers names, spellings, order, types and data in one step.
    EXPECT_EQ(platform::FormatRegistryText(parsed), platform::FormatRegistryText(made));
    ASSERT_GE(parsed.subkeys.size(), 3u);
    EXPECT_EQ(parsed.subkeys[0].name, "Other");
  }
}

TEST(RegistryTextTest, PathsMustBeWellFormed) {
  // Empty parts at the start, the end or in the middle, and line breaks, which a section line
  // could not hold. Create must refuse the same paths as the check does.
  for (const char* bad : {"\\a", "a\\", "a\\\\b", "a\nb", "a\rb"}) {
    EXPECT_FALSE(platform::IsValidRegistryPath(bad)) << bad;
    RegistryNode root;
    EXPECT_EQ(root.Create(bad), nullptr) << bad;
  }
  // One part is there before the loop, which therefore starts at 1 and ends with exactly
  // kMaxRegistryDepth parts: the longest valid path. One more part is too many.
  std::string deep = "k";
  for (std::size_t i = 1; i < platform::kMaxRegistryDepth; ++i) deep += "\\k";
  EXPECT_TRUE(platform::IsValidRegistryPath(deep));
  EXPECT_FALSE(platform::IsValidRegistryPath(deep + "\\k"));
  // The empty path is valid because it names the root.
  EXPECT_TRUE(platform::IsValidRegistryPath(""));
}

TEST(RegistryTextTest, HandEditsThatParse) {
  // Mixes what an editor may leave behind: a UTF-8 byte-order mark, both kinds of line end,
  // indented lines, blanks around the equals sign, a hex list continued after a backslash, and hex
  // digits in either case.
  const std::string text =
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; a comment\r\n"
      "[SOFTWARE\\Vandrel\\Deep]\r\n"
      "  \"Bytes\"=hex:01,02,\\\r\n"
      "    AB,cd\r\n"
      "\"Num\" = dword:1A\r\n"
      "[software\\VANDREL\\deep]   \n"
      "\"Path\"=\"C:\\\\x\"\n"
      "@=\"default\"\n";
  RegistryNode root;
  ASSERT_TRUE(platform::ParseRegistryText(text, &root));
  const RegistryNode* k = root.Find("Software\\Vandrel\\Deep");
  ASSERT_NE(k, nullptr) << "parents that have no section of their own exist too";
  ASSERT_EQ(k->values.size(), 4u) << "sections of one key in two spellings merge";
  EXPECT_EQ(k->FindValue("bytes")->data, "\x01\x02\xAB\xCD");
  // Fewer than eight digits are allowed: 1A is the number 0x0000001A, stored as 1A 00 00 00.
  EXPECT_EQ(k->FindValue("NUM")->data, "\x1A\0\0\0"s);
  EXPECT_EQ(k->FindValue("Path")->data, Sz("C:\\x"));
  EXPECT_EQ(k->FindValue("")->data, Sz("default"));

  RegistryNode empty;
  // A text with nothing in it parses without the header. Once there is content the header is
  // required, as the next test shows.
  EXPECT_TRUE(platform::ParseRegistryText("", &empty));
  EXPECT_TRUE(platform::ParseRegistryText("\n\n", &empty));
  EXPECT_TRUE(empty.subkeys.empty());
}

TEST(RegistryTextTest, LinesThatDoNotParseAreLeftOutAndReported) {
  // Placed after each bad text, so a fault such as an open quote or bracket must not swallow the
  // lines that follow it.
  const std::string good = "[Good]\n\"Kept\"=dword:00000007\n";
  const char* bad_lines[] = {
      "\"Orphan\"=dword:1\n[Good]\n",  // a value before any key
      "[-Good]\n",                     // a deletion
      "[Good]\n\"x\"=-\n",
      "[Good]\n\"x\"=\"C:\\Temp\"\n",  // a backslash that escapes nothing
      "[Good]\n\"x\"=\"open\n",
      "[Good]\n\"x\"=dword:123456789\n",
      "[Good]\n\"x\"=dword:\n",
      "[Good]\n\"x\"=hex:1,2g\n",
      "[Good]\n\"x\"=hex:01,\n",
      "[Good]\n\"x\"=hex(zz):01\n",
      "[Good]\n\"x\"=\"a\" trailing\n",
      "[Good]\n\"\xC3\"=dword:1\n",  // not UTF-8
      "[Good]\n\"x\"=\"\xFF\"\n",
      "[Good]\n\"\"=\"no name\"\n",
      "[Good\\\\Empty]\n",
      "[Unclosed\n",
      "[Good] tail\n",
      "just text\n",
  };
  for (const char* bad : bad_lines) {
    RegistryNode root;
    EXPECT_FALSE(platform::ParseRegistryText(kHead + bad + good, &root)) << bad;
    const RegistryNode* k = root.Find("Good");
    ASSERT_NE(k, nullptr) << bad;
    ASSERT_NE(k->FindValue("Kept"), nullptr) << "what parses is read: " << bad;
    // A faulty value is left out whole; no part of it that was read before the fault may remain.
    EXPECT_EQ(k->FindValue("x"), nullptr) << bad;
  }
  RegistryNode root;
  // Without the header the result is false, yet the sections are still read.
  EXPECT_FALSE(platform::ParseRegistryText(good, &root)) << "no header";
  EXPECT_NE(root.Find("Good"), nullptr);
}

// Every name the writer can be given reads back as itself, as a top-level
// key, a subkey and a value name: the parser accepts all the writer writes.
TEST(RegistryTextTest, AwkwardNamesRoundTripAsKeysAndValues) {
  // Names that look like other syntax when read carelessly: deletions, brackets, comments, the
  // default value, header lines, and blanks or control characters that trimming could remove.
  const std::vector<std::string> names = {
      "-dash",
      "-",
      "--",
      "-[x]",
      "]",
      "a]b",
      "[x",
      "[",
      "\"q\"",
      "\"",
      "=",
      "a=b",
      " lead",
      "trail ",
      " ",
      "\t",
      ";semi",
      "@",
      "#",
      "\xD0\x96",
      "\xE6\x97\xA5\xE6\x9C\xAC",
      "\xF0\x9F\x98\x80",
      "ctl\x01\x1F",
      "\x1A",
      "x\x7F",
      "REGEDIT4",
      "Windows Registry Editor Version 5.00",
  };
  RegistryNode root;
  std::uint32_t n = 0;
  for (const auto& name : names) {
    // The names differ from one another even without regard to case, so Create makes a new key
    // each time and each top-level key ends up with one value.
    RegistryNode* top = root.Create(name);
    ASSERT_NE(top, nullptr) << name;
    ASSERT_TRUE(top->SetValue({name, 4, std::string(4, static_cast<char>(++n))})) << name;
    RegistryNode* sub = root.Create("parent\\" + name);
    ASSERT_NE(sub, nullptr) << name;
    ASSERT_TRUE(sub->SetValue({name, 1, Sz("v")})) << name;
  }
  // Value names may hold what key names may not.
  RegistryNode* values = root.Create("values");
  // A backslash separates keys in a path, so these can only be value names. In the text they have
  // to be escaped, also at the end, where the backslash stands right before the closing quote.
  for (const char* name : {"back\\slash", "\\", "\\\"", "end\\"})
    ASSERT_TRUE(values->SetValue({name, 3, "x"}));

  const std::string text = platform::FormatRegistryText(root);
  RegistryNode back;
  platform::RegistryProblem problem;
  ASSERT_TRUE(platform::ParseRegistryText(text, &back, &problem))
      << "line " << problem.line << ": " << problem.reason << "\n"
      << text;
  // The counter starts again and runs through the names in the same order, so each key is checked
  // against the number it was given.
  n = 0;
  for (const auto& name : names) {
    const RegistryNode* top = back.Find(name);
    ASSERT_NE(top, nullptr) << name;
    ASSERT_EQ(top->values.size(), 1u) << name;
    EXPECT_EQ(top->values[0].name, name);
    EXPECT_EQ(top->values[0].data, std::string(4, static_cast<char>(++n))) << name;
    const RegistryNode* sub = back.Find("parent\\" + name);
    ASSERT_NE(sub, nullptr) << name;
    EXPECT_EQ(sub->name, name);
    ASSERT_NE(sub->FindValue(name), nullptr) << name;
  }
  EXPECT_EQ(back.subkeys.size(), root.subkeys.size()) << "no name read as another";
  EXPECT_EQ(back.Find("values")->values.size(), 4u);
  EXPECT_EQ(platform::FormatRegistryText(back), text) << "a second write changes nothing";
  // Written as [-dash] the section would read as the deletion of a key named dash. Below a parent
  // the dash does not follow the bracket, so that name needs nothing extra.
  EXPECT_NE(text.find("\n[\\-dash]\n"), std::string::npos) << "a leading - gets the backslash of the root";
  EXPECT_NE(text.find("\n[parent\\-dash]\n"), std::string::npos) << "only where it is needed";
}

struct DamageCase {
  const char* what;
  std::string text;
  std::size_t line;
  const char* reason;  // a part of the reason
};

// What makes a store unusable is named, with its line: REGEDIT4 headers,
// deletions of import files, unescaped backslashes, stray bytes.
TEST(RegistryTextTest, TheFirstLineThatDoesNotParseIsNamedWithItsReason) {
  const std::string key = "\n[Good]\n\"Kept\"=dword:00000007\n";
  const DamageCase cases[] = {
      {"REGEDIT4", "REGEDIT4\n" + key, 1, "REGEDIT4"},
      {"no header", "[Good]\n", 1, "no header"},
      {"key deletion", kHead + "\n[-Gone]\n" + key, 3, "key deletion"},
      {"value deletion", kHead + key + "\"x\"=-\n", 5, "value deletion"},
      {"unescaped backslash", kHead + key + "\"Path\"=\"C:\\temp\"\n", 5, "backslash"},
      {"no closing quote", kHead + key + "\"Path\"=\"C:\n", 5, "no closing quote"},
      {"NUL byte", kHead + key + "\"a\"=dword:1\0\n"s, 5, "NUL"},
      {"0x1A", kHead + key + "\x1A", 5, "0x1A"},
      {"not UTF-8", kHead + key + "\"\xC3(\"=dword:1\n", 5, "UTF-8"},
      {"bad dword", kHead + key + "\"d\"=dword:123456789\n", 5, "dword"},
      {"value first", kHead + "\"x\"=dword:1\n" + key, 2, "before any key"},
      {"two faults", kHead + "[-A]\n" + key + "[-B]\n", 2, "key deletion"},
  };
  for (const auto& c : cases) {
    RegistryNode root;
    platform::RegistryProblem problem;
    EXPECT_FALSE(platform::ParseRegistryText(c.text, &root, &problem)) << c.what;
    EXPECT_EQ(problem.line, c.line) << c.what;
    EXPECT_NE(problem.reason.find(c.reason), std::string::npos) << c.what << ": " << problem.reason;
    if (c.line != 1) {
      ASSERT_NE(root.Find("Good"), nullptr) << c.what;
      EXPECT_NE(root.Find("Good")->FindValue("Kept"), nullptr) << "what parses is read: " << c.what;
    }
  }
}

TEST(RegistryTextTest, Utf16FilesWithAByteOrderMarkAreRead) {
  const std::string export_text =
      "Windows Registry Editor Version 5.00\r\n\r\n[SOFTWARE\\VANDREL\\AUTSW\\TRACER]\r\n"
      "\"Path\"=\"/opt/\xD0\x96\"\r\n\"Log\"=dword:00000001\r\n";
  // Both byte orders must decode to the same text; the mark at the start tells them apart.
  for (bool le : {true, false}) {
    std::string text;
    platform::RegistryProblem problem;
    ASSERT_TRUE(platform::DecodeRegistryFile(Utf16(export_text, le), &text, &problem)) << le;
    RegistryNode root;
    ASSERT_TRUE(platform::ParseRegistryText(text, &root, &problem)) << problem.reason;
    const RegistryNode* k = root.Find("SOFTWARE\\VANDREL\\AUTSW\\TRACER");
    ASSERT_NE(k, nullptr) << le;
    // String data is UTF-16LE in memory whichever order the file used: the Cyrillic letter U+0416
    // is 16 04 in both passes.
    EXPECT_EQ(k->FindValue("Path")->data, "/\0o\0p\0t\0/\0\x16\x04\0\0"s) << le;
    EXPECT_EQ(k->FindValue("Log")->data, "\1\0\0\0"s);
  }
  std::string text;
  platform::RegistryProblem problem;
  EXPECT_FALSE(
      platform::DecodeRegistryFile("\xFF\xFE"
                                   "A\0\n\0\x00\xD8"
                                   "B\0"s,
                                   &text, &problem));
  EXPECT_EQ(problem.line, 2u);
  EXPECT_NE(problem.reason.find("surrogate"), std::string::npos);
  // One byte after the mark is half a unit, so an odd length is refused too.
  EXPECT_FALSE(
      platform::DecodeRegistryFile("\xFF\xFE"
                                   "A"s,
                                   &text, &problem));
  // Without a mark the bytes are passed on unchanged.
  ASSERT_TRUE(platform::DecodeRegistryFile("plain", &text, &problem));
  EXPECT_EQ(text, "plain");
}

// Unicode's simple case pairs, not only ASCII and Latin-1.
TEST(RegistryTextTest, NamesFoldByUnicodeSimpleCaseFolding) {
  struct Pair {
    const char* a;
    const char* b;
    // Whether the two spellings must name the same key and the same value.
    bool same;
  };
  const Pair pairs[] = {
      {"\xD0\x96", "\xD0\xB6", true},                  // Ж ж
      {"\xCE\xA3", "\xCF\x82", true},                  // Σ ς
      {"\xCF\x83", "\xCF\x82", true},                  // σ ς
      {"\xE2\x84\xAA", "k", true},                     // the Kelvin sign and k (lengths differ)
      {"\xC5\xBF", "S", true},                         // ſ and S
      {"\xE1\xBA\x9E", "\xC3\x9F", true},              // ẞ ß
      {"\xC3\xBF", "\xC5\xB8", true},                  // ÿ Ÿ
      {"\xD4\xB1", "\xD5\xA1", true},                  // Armenian
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},  // Deseret, beyond the 16-bit range
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true},
      {"\xC3\x9F", "ss", false},  // a full folding only
      {"\xC4\xB0", "i", false},   // İ: a Turkic mapping only
      {"\xC4\xB1", "I", false},   // ı
      {"\xD0\x96", "\xD0\x97", false},
  };
  for (const auto& p : pairs) {
    // Each pair is tried three ways, by direct comparison, as a key and as a value, since all
    // three must agree on which names are equal.
    EXPECT_EQ(platform::RegistryNamesEqual(p.a, p.b), p.same) << p.a << " " << p.b;
    RegistryNode root;
    RegistryNode* k = root.Create(std::string("Keys\\") + p.a);
    ASSERT_NE(k, nullptr);
    k->SetValue({p.a, 4, "1111"});
    // Compares addresses: the lookup must return the very node that was created, or another result
    // when the names differ.
    EXPECT_EQ(root.Find(std::string("keys\\") + p.b) == k, p.same) << p.a << " " << p.b;
    EXPECT_EQ(k->FindValue(p.b) != nullptr, p.same) << p.a << " " << p.b;
  }
  // Sorted without regard to case, ASCII and Latin-1 in their upper-case order.
  RegistryNode root;
  for (const char* name : {"\xD0\xB6", "_x", "b", "A", "\xC3\xA9", "\xD0\x96\xD0\x96", "Z"})
    root.Create(name);
  std::vector<std::string> order;
  for (const auto& k : root.subkeys) order.push_back(k.name);
  // The underscore (5F) comes after Z (5A) but before a (61), so its place after Z shows that
  // letters are compared in upper case. Of two names that begin alike, the shorter comes first.
  EXPECT_EQ(order,
            (std::vector<std::string>{"A", "b", "Z", "_x", "\xC3\xA9", "\xD0\xB6", "\xD0\x96\xD0\x96"}));
}

}  // namespace
