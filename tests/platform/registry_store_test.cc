#include "platform/registry_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.h"
#include "platform/file.h"
#include "platform/process.h"

namespace {

using platform::RegistryNode;
using platform::RegistryValue;
using namespace std::string_literals;

const std::string kHead = "Windows Registry Editor Version 5.00\n";

// UTF-16LE bytes of ASCII text, with the terminator.
std::string Sz(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out + "\0\0"s;
}

struct TypedCase {
  const char* name;
  std::uint32_t type;
  std::string data;
  const char* line;  // how the value is written
};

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
    EXPECT_NE(text.find("\n"s + c.line + "\n"), std::string::npos) << c.line << "\n" << text;
  }

  RegistryNode back;
  ASSERT_TRUE(platform::ParseRegistryText(text, &back)) << text;
  const RegistryNode* k = back.Find("SOFTWARE\\VANDREL");
  ASSERT_NE(k, nullptr);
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
      "with \"quotes\"", "back\\slash\\", "a=b", "=", "@", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC",
      "[not a key]", "tab\there", "semi;colon", "trailing blank ",
  };
  RegistryNode root;
  RegistryNode* key = root.Create("K\xC3\xA9y [x] = y\\\xE6\x97\xA5\xE6\x9C\xAC");
  ASSERT_NE(key, nullptr);
  std::uint32_t n = 0;
  for (const auto& name : names) ASSERT_TRUE(key->SetValue({name, 4, std::string(4, static_cast<char>(++n))}));

  RegistryNode back;
  ASSERT_TRUE(platform::ParseRegistryText(platform::FormatRegistryText(root), &back));
  const RegistryNode* k = back.Find("K\xC3\xA9y [x] = y\\\xE6\x97\xA5\xE6\x9C\xAC");
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(k->values.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(k->values[i].name, names[i]);
  EXPECT_EQ(k->FindValue("@")->data, std::string(4, '\5')) << "a value named @ is not the default value";
  EXPECT_EQ(k->FindValue(""), nullptr);

  EXPECT_FALSE(key->SetValue({"line\nbreak", 4, "1234"})) << "a name that a line cannot hold";
}

TEST(RegistryTextTest, NamesIgnoreCaseAndSubkeysStaySorted) {
  RegistryNode root;
  for (const char* p : {"Soft\\Zeta", "SOFT\\alpha", "soft\\\xC3\x89t\xC3\xA9", "Soft\\Beta", "soft\\ALPHA"}) {
    ASSERT_NE(root.Create(p), nullptr) << p;
  }
  ASSERT_EQ(root.subkeys.size(), 1u);
  EXPECT_EQ(root.subkeys[0].name, "Soft") << "the first spelling stays";
  std::vector<std::string> order;
  for (const auto& k : root.subkeys[0].subkeys) order.push_back(k.name);
  EXPECT_EQ(order, (std::vector<std::string>{"alpha", "Beta", "Zeta", "\xC3\x89t\xC3\xA9"}));
  EXPECT_NE(root.Find("SOFT\\\xC3\xA9T\xC3\x89"), nullptr) << "Latin-1 letters too";
  EXPECT_EQ(root.Find("SOFT\\ETE"), nullptr);

  RegistryNode* k = root.Find("soft\\beta");
  ASSERT_NE(k, nullptr);
  k->SetValue({"Value", 4, "1111"});
  k->SetValue({"VALUE", 3, "22"});
  ASSERT_EQ(k->values.size(), 1u);
  EXPECT_EQ(k->values[0].name, "Value");
  EXPECT_EQ(k->values[0].data, "22");
  EXPECT_TRUE(k->RemoveValue("vAlUe"));
  EXPECT_TRUE(root.subkeys[0].RemoveSubKey("ZETA"));
  EXPECT_EQ(root.Find("Soft\\Zeta"), nullptr);
}

TEST(RegistryTextTest, PathsMustBeWellFormed) {
  for (const char* bad : {"\\a", "a\\", "a\\\\b", "a\nb", "a\rb"}) {
    EXPECT_FALSE(platform::IsValidRegistryPath(bad)) << bad;
    RegistryNode root;
    EXPECT_EQ(root.Create(bad), nullptr) << bad;
  }
  std::string deep = "k";
  for (std::size_t i = 1; i < platform::kMaxRegistryDepth; ++i) deep += "\\k";
  EXPECT_TRUE(platform::IsValidRegistryPath(deep));
  EXPECT_FALSE(platform::IsValidRegistryPath(deep + "\\k"));
  EXPECT_TRUE(platform::IsValidRegistryPath(""));
}

TEST(RegistryTextTest, HandEditsThatParse) {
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
  EXPECT_EQ(k->FindValue("NUM")->data, "\x1A\0\0\0"s);
  EXPECT_EQ(k->FindValue("Path")->data, Sz("C:\\x"));
  EXPECT_EQ(k->FindValue("")->data, Sz("default"));

  RegistryNode empty;
  EXPECT_TRUE(platform::ParseRegistryText("", &empty));
  EXPECT_TRUE(platform::ParseRegistryText("\n\n", &empty));
  EXPECT_TRUE(empty.subkeys.empty());
}

TEST(RegistryTextTest, LinesThatDoNotParseAreLeftOutAndReported) {
  const std::string good = "[Good]\n\"Kept\"=dword:00000007\n";
  const char* bad_lines[] = {
      "\"Orphan\"=dword:1\n[Good]\n",  // a value before any key
      "[-Good]\n",                      // a deletion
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
    EXPECT_EQ(k->FindValue("x"), nullptr) << bad;
  }
  RegistryNode root;
  EXPECT_FALSE(platform::ParseRegistryText(good, &root)) << "no header";
  EXPECT_NE(root.Find("Good"), nullptr);
}

class RegistryStoreTest : public cttest::RootedTest {
 protected:
  std::string path_ = root_ / "etc/vandrel/registry.reg";
};

TEST_F(RegistryStoreTest, MissingStoreIsEmptyAndAChangeCreatesIt) {
  platform::RegistryStore store(path_);
  RegistryNode root;
  EXPECT_TRUE(store.Read(&root));
  EXPECT_TRUE(root.subkeys.empty());
  EXPECT_TRUE(store.IsWritable());
  EXPECT_FALSE(platform::FileExists(path_)) << "reading creates nothing";

  EXPECT_FALSE(store.Change([](RegistryNode& r) {
    r.Create("Declined");
    return false;
  }));
  EXPECT_FALSE(platform::FileExists(path_)) << "a declined change writes nothing";

  ASSERT_TRUE(store.Change([](RegistryNode& r) { return r.Create("A\\B")->SetValue({"v", 4, "\1\0\0\0"s}); }));
  EXPECT_EQ(cttest::ReadFile(path_), kHead + "\n[A]\n\n[A\\B]\n\"v\"=dword:00000001\n");
  EXPECT_FALSE(platform::FileExists(path_ + ".tmp"));
  ASSERT_TRUE(store.Read(&root));
  EXPECT_NE(root.Find("a\\b"), nullptr);
}

TEST_F(RegistryStoreTest, ChangeKeepsModeAndReplacesALeftoverTemporaryFile) {
  platform::RegistryStore store(path_);
  ASSERT_TRUE(store.Change([](RegistryNode& r) { return r.Create("A") != nullptr; }));
  ASSERT_TRUE(platform::ChangeMode(path_, 0640));
  cttest::WriteFile(path_ + ".tmp", "half a file from a writer that died");
  ASSERT_TRUE(store.Change([](RegistryNode& r) { return r.Create("B") != nullptr; }));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(platform::FileExists(path_ + ".tmp"));
  RegistryNode root;
  ASSERT_TRUE(store.Read(&root));
  EXPECT_NE(root.Find("A"), nullptr);
  EXPECT_NE(root.Find("B"), nullptr);
}

TEST_F(RegistryStoreTest, StoreThatDoesNotParseIsNeverRewritten) {
  const std::string text = kHead + "\n[Good]\n\"Kept\"=dword:00000002\n\"Broken\"=dword:zz\n";
  cttest::WriteFile(path_, text);
  platform::RegistryStore store(path_);
  RegistryNode root;
  EXPECT_FALSE(store.Read(&root));
  EXPECT_NE(root.Find("Good")->FindValue("Kept"), nullptr);
  EXPECT_FALSE(store.IsWritable());
  bool edited = false;
  EXPECT_FALSE(store.Change([&](RegistryNode& r) {
    edited = true;
    return r.Create("New") != nullptr;
  }));
  EXPECT_FALSE(edited);
  EXPECT_EQ(cttest::ReadFile(path_), text);
}

TEST_F(RegistryStoreTest, LinkInPlaceOfTheStoreIsNotFollowed) {
  const std::string elsewhere = root_ / "elsewhere.reg";
  cttest::WriteFile(elsewhere, kHead + "\n[Other]\n");
  platform::MakeDirectories(root_ / "etc/vandrel");
  ASSERT_EQ(symlink(elsewhere.c_str(), path_.c_str()), 0);
  platform::RegistryStore store(path_);
  RegistryNode root;
  EXPECT_FALSE(store.Read(&root));
  EXPECT_EQ(root.Find("Other"), nullptr);
  EXPECT_FALSE(store.Change([](RegistryNode& r) { return r.Create("X") != nullptr; }));
  EXPECT_EQ(cttest::ReadFile(elsewhere), kHead + "\n[Other]\n");
}

}  // namespace
