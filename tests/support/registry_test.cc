/*
 * Checks a registry-like tree of keys and values that is kept in two text files, one for the
 * machine and one for the user. The tests drive it through CCommonRegistry handles and then look
 * at the file text or at the parsed nodes, so they see what was really stored. Access rights, type
 * rules, enumeration, deleting and copying come first. Later tests start child processes that
 * write at the same time, die in the middle of a change or run as an ordinary user, since a change
 * has to replace the store as a whole or not at all.
 */
#include "support/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry_store.h"
#include "support/text.h"
#include "tests/platform/registry_store_test_helper.h"

namespace {

using support::CCommonRegistry;
using support::HKEY_CURRENT_USER;
using support::HKEY_LOCAL_MACHINE;
using namespace std::string_literals;

constexpr const char16_t* kTracer = u"SOFTWARE\\VANDREL\\AUTSW\\TRACER";
const std::string kHead = "Windows Registry Editor Version 5.00\n";

// Gives each test its own root directory and a fixed user configuration path, so that the user's
// store is found at a known place below that root. The environment belongs to the whole process
// and is therefore restored afterwards.
class RegistryTest : public cttest::RootedTest {
 protected:
  void SetUp() override {
    old_xdg_ = platform::GetEnv("XDG_CONFIG_HOME");
    platform::SetEnv("XDG_CONFIG_HOME", "/home/tester/.config");
  }
  void TearDown() override {
    // An empty saved value is treated as a variable that was not set, and is removed rather than
    // set to an empty string.
    if (old_xdg_.empty()) {
      platform::UnsetEnv("XDG_CONFIG_HOME");
    } else {
      platform::SetEnv("XDG_CONFIG_HOME", old_xdg_);
    }
  }
  static std::string MachineText() { return cttest::ReadFile(platform::MachineRegistryFile()); }
  // A key of the machine store, opened for writing (created when missing).
  static CCommonRegistry Writable(const char16_t* path) {
    return CCommonRegistry(HKEY_LOCAL_MACHINE, path, true, true);
  }

  std::string old_xdg_;
};

TEST_F(RegistryTest, CreateMakesEveryLevelButGivesOnlyReadAccess) {
  CCommonRegistry reg;
  EXPECT_FALSE(reg.Open(HKEY_LOCAL_MACHINE, kTracer)) << "missing without the create flag";
  EXPECT_FALSE(reg.IsOpen());

  // The create flag needs write access only while the levels are made; the handle that remains was
  // asked for without it and stays read-only.
  ASSERT_TRUE(reg.Open(HKEY_LOCAL_MACHINE, kTracer, true, false));
  EXPECT_TRUE(reg.IsOpen());
  EXPECT_FALSE(reg.IsWritable());
  // Each level must have a header line of its own, also the ones between that hold no values. The
  // line feeds around it keep a longer path from matching.
  for (const char* level : {"[SOFTWARE]", "[SOFTWARE\\VANDREL]", "[SOFTWARE\\VANDREL\\AUTSW]",
                            "[SOFTWARE\\VANDREL\\AUTSW\\TRACER]"}) {
    EXPECT_NE(MachineText().find(std::string("\n") + level + "\n"), std::string::npos) << level;
  }

  // Only five bytes are given; the language fills the other 15 with zeros, which appear as the run
  // of 00 in the expected text below.
  const unsigned char block[20] = {1, 0, 0, 0, 10};
  const std::string before = MachineText();
  EXPECT_FALSE(reg.SetBinary(u"SettingsEx", block, sizeof block));
  EXPECT_FALSE(reg.SetDWORD(u"Log", 1));
  EXPECT_FALSE(reg.SetString(u"Path", u"/x"));
  EXPECT_FALSE(reg.DeleteKey(u"AUTSW", true));
  EXPECT_EQ(MachineText(), before) << "a read-only key touches nothing";

  // Access is raised on the open object, without naming the key again, and the same write that was
  // refused above now goes through.
  ASSERT_TRUE(reg.SetWriteAccess(true));
  EXPECT_TRUE(reg.IsWritable());
  EXPECT_TRUE(reg.SetBinary(u"SettingsEx", block, sizeof block));
  EXPECT_NE(
      MachineText().find("\"SettingsEx\"=hex:01,00,00,00,0a,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00\n"),
      std::string::npos)
      << MachineText();

  ASSERT_TRUE(reg.SetWriteAccess(false));
  // Lowering the access must take effect at once, although this object wrote the same value a
  // moment ago.
  EXPECT_FALSE(reg.SetBinary(u"SettingsEx", block, sizeof block));

  CCommonRegistry other;
  EXPECT_TRUE(other.Open(HKEY_LOCAL_MACHINE, u"software\\vandrel\\autsw\\tracer"))
      << "case is not significant";
  EXPECT_TRUE(other.ValueExists(u"SETTINGSEX"));
}

TEST_F(RegistryTest, SubkeysInheritAccessAndCopiesHoldTheirOwnHandle) {
  // The order matters: this handle creates the key, and the next one opens it without the create
  // flag.
  CCommonRegistry rw(HKEY_CURRENT_USER, kTracer, true, true);
  CCommonRegistry ro(HKEY_CURRENT_USER, kTracer, false, false);
  ASSERT_TRUE(rw.IsWritable());
  ASSERT_TRUE(ro.IsOpen());
  CCommonRegistry sub;
  ASSERT_TRUE(rw.OpenSubKey(u"Trace", sub, true));
  EXPECT_TRUE(sub.IsWritable());
  // The target was open for writing until now. It must take over the access of the new parent and
  // keep nothing of its former state.
  ASSERT_TRUE(ro.OpenSubKey(u"Trace", sub, false));
  EXPECT_TRUE(sub.IsOpen());
  EXPECT_FALSE(sub.IsWritable());
  EXPECT_FALSE(ro.OpenSubKey(u"Missing", sub, false));
  EXPECT_FALSE(sub.IsOpen()) << "a failed open leaves the object closed";

  // The parent may be the target's own key.
  ASSERT_TRUE(rw.OpenSubKey(u"Trace", sub, false));
  // Parent and target are the same object, so the parent's key must still be usable while the
  // target is being replaced; closing the target first would lose the path to open.
  ASSERT_TRUE(sub.OpenSubKey(u"Deeper", sub, true));
  EXPECT_TRUE(sub.SetDWORD(u"n", 7));

  // The copy is made before the original closes, and must go on working afterwards with the same
  // write access.
  CCommonRegistry copy(sub);
  sub.Close();
  std::uint32_t n = 0;
  EXPECT_TRUE(copy.IsWritable());
  EXPECT_TRUE(copy.GetDWORD(u"n", n));
  EXPECT_EQ(n, 7u);
  CCommonRegistry assigned;
  assigned = copy;
  const CCommonRegistry& same = assigned;  // assignment to itself, unseen by the compiler's check
  assigned = same;
  // Assigning an empty object closes this one only. The write two lines below proves that the
  // handle in assigned is not shared with it.
  copy = CCommonRegistry();
  EXPECT_FALSE(copy.IsOpen());
  EXPECT_TRUE(assigned.SetDWORD(u"n", 8));

  const std::string user = cttest::ReadFile(root_ / "home/tester/.config/vandrel/registry.reg");
  // The value was 7 and then 8, so finding 8 shows that the last write, made through a copy of a
  // copy, reached the same key.
  EXPECT_NE(user.find("[SOFTWARE\\VANDREL\\AUTSW\\TRACER\\Trace\\Deeper]\n\"n\"=dword:00000008\n"),
            std::string::npos)
      << user;
  EXPECT_FALSE(platform::FileExists(platform::MachineRegistryFile())) << "the roots are separate stores";
}

TEST_F(RegistryTest, ReadWithCreationWritesTheDefaultAndStillFails) {
  CCommonRegistry reg(HKEY_LOCAL_MACHINE, kTracer, true, false);
  ASSERT_TRUE(reg.IsOpen());

  std::uint32_t number = 42;
  EXPECT_FALSE(reg.GetDWORD(u"Queue", number, false));
  EXPECT_FALSE(reg.ValueExists(u"Queue")) << "no creation without the flag";
  // The number passed in serves as the default. It is written because the value is missing, yet
  // the call returns false, so the caller can tell a default from a stored value. The key was
  // opened read-only, so write access is raised for this one write.
  EXPECT_FALSE(reg.GetDWORD(u"Queue", number, true));
  EXPECT_EQ(number, 42u);
  EXPECT_FALSE(reg.IsWritable()) << "read access comes back";
  // Cleared first, so that the 42 can only have come from the store.
  number = 0;
  EXPECT_TRUE(reg.GetDWORD(u"Queue", number, true));
  EXPECT_EQ(number, 42u);

  std::u16string text = u"/opt/automation";
  EXPECT_FALSE(reg.GetString(u"Path", text, true));
  EXPECT_EQ(text, u"/opt/automation");
  EXPECT_FALSE(reg.IsWritable());
  // The text is emptied for the same reason: the default left in the variable would otherwise pass
  // for a successful read.
  text.clear();
  EXPECT_TRUE(reg.GetString(u"Path", text));
  EXPECT_EQ(text, u"/opt/automation");

  bool flag = true;
  EXPECT_FALSE(reg.GetBool(u"Sync", flag, true));
  flag = false;
  EXPECT_TRUE(reg.GetBool(u"Sync", flag));
  EXPECT_TRUE(flag);

  // A writable object stays writable.
  CCommonRegistry rw(HKEY_LOCAL_MACHINE, kTracer, false, true);
  number = 5;
  // The default is written through an object that had write access before the call, and the call
  // must not lower it on the way out.
  EXPECT_FALSE(rw.GetDWORD(u"Other", number, true));
  EXPECT_TRUE(rw.IsWritable());
  EXPECT_NE(MachineText().find("\"Other\"=dword:00000005\n"), std::string::npos);
}

TEST_F(RegistryTest, ReadsFollowTheStoredType) {
  CCommonRegistry reg = Writable(kTracer);
  ASSERT_TRUE(reg.IsWritable());
  // The s suffix keeps the embedded zero bytes; a plain C string would end at the first one.
  // Strings are stored as UTF-16 with the low byte first, so two zero bytes are a lone terminator.
  const std::string sz_empty = "\0\0"s;
  const std::string no_terminator = "A\0B\0"s;
  const std::string expand = "%\0T\0%\0\0\0"s;
  const std::string four = "\x11\x22\x33\x44"s;
  ASSERT_TRUE(reg.SetValue(u"Empty", support::REG_SZ, sz_empty.data(), 2));
  ASSERT_TRUE(reg.SetValue(u"NoBytes", support::REG_SZ, nullptr, 0));
  ASSERT_TRUE(reg.SetValue(u"NoTerminator", support::REG_SZ, no_terminator.data(), 4));
  ASSERT_TRUE(reg.SetValue(u"Expand", support::REG_EXPAND_SZ, expand.data(), 8));
  ASSERT_TRUE(reg.SetValue(u"Four", support::REG_BINARY, four.data(), 4));
  // The type is given freely and the length is not checked against it, so a number of only two
  // bytes can be stored.
  ASSERT_TRUE(reg.SetValue(u"Two", support::REG_DWORD, four.data(), 2));
  ASSERT_TRUE(reg.SetBinary(u"Five", "12345", 5));

  struct StringCase {
    const char16_t* name;
    bool ok;
    std::u16string text;
  };
  // A missing terminator is tolerated: the four bytes give AB. A string value without any bytes
  // fails and also clears the text, whereas a value of another type fails and leaves the caller's
  // text as it was. Even the expandable string type counts as another type here.
  for (const StringCase& c : {StringCase{u"Empty", true, u""}, StringCase{u"NoBytes", false, u""},
                              StringCase{u"NoTerminator", true, u"AB"}, StringCase{u"Expand", false, u"keep"},
                              StringCase{u"Four", false, u"keep"}}) {
    std::u16string got = u"keep";
    EXPECT_EQ(reg.GetString(c.name, got), c.ok) << support::ToUtf8(c.name);
    EXPECT_EQ(got, c.text) << support::ToUtf8(c.name);
  }

  // A 4-byte value of another type: false, though its bytes are read.
  std::uint32_t n = 0;
  EXPECT_FALSE(reg.GetDWORD(u"Four", n));
  // The low byte comes first, so 11 22 33 44 reads as 0x44332211. A caller that ignores the result
  // would take this for a number.
  EXPECT_EQ(n, 0x44332211u);
  n = 0xAABBCCDD;
  EXPECT_TRUE(reg.GetDWORD(u"Two", n)) << "a short REG_DWORD reads into the low bytes";
  // Only the low two bytes, 11 22, are overwritten; AABB remains from the preset value. A caller
  // who wants a clean number has to set it to zero first.
  EXPECT_EQ(n, 0xAABB2211u);
  n = 9;
  EXPECT_FALSE(reg.GetDWORD(u"Five", n));
  // Five bytes do not fit into the number, so nothing is written to it, in contrast to the four
  // bytes of the wrong type above.
  EXPECT_EQ(n, 9u) << "more than four bytes leave the number";
  EXPECT_FALSE(reg.GetDWORD(u"Five", n, true)) << "an existing value is no missing one";
  EXPECT_EQ(n, 9u);
  EXPECT_FALSE(reg.GetDWORD(nullptr, n));
  EXPECT_FALSE(reg.ValueExists(nullptr));
}

TEST_F(RegistryTest, GetBinaryHonoursItsCapacity) {
  CCommonRegistry reg = Writable(u"SOFTWARE\\VANDREL\\AUTSW\\TRACER\\Trace");
  unsigned char value24[24], value12[12];
  // Values from 1 upwards differ from the zeroed buffer, so bytes that were not copied would be
  // noticed.
  for (int i = 0; i < 24; ++i) value24[i] = static_cast<unsigned char>(i + 1);
  std::memcpy(value12, value24, 12);
  ASSERT_TRUE(reg.SetBinary(u"Big", value24, 24));
  ASSERT_TRUE(reg.SetBinary(u"Small", value12, 12));
  ASSERT_TRUE(reg.SetDWORD(u"Dword", 0x01020304));

  unsigned char buf[20] = {};
  // The size works both ways: going in it is the capacity of the buffer, coming out the length of
  // the value. It has to be set again before each call, or the last result would be taken for the
  // capacity.
  std::uint32_t size = 20;
  EXPECT_FALSE(reg.GetBinary(u"Big", buf, size));
  EXPECT_EQ(size, 24u) << "the size needed";
  size = 20;
  ASSERT_TRUE(reg.GetBinary(u"Small", buf, size));
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(std::memcmp(buf, value12, 12), 0);
  size = 20;
  ASSERT_TRUE(reg.GetBinary(u"Dword", buf, size)) << "the type is not checked";
  EXPECT_EQ(size, 4u);
  // The number 0x01020304 is stored with its low byte first, so the buffer starts with 04.
  EXPECT_EQ(buf[0], 0x04);
  size = 0;
  EXPECT_FALSE(reg.GetBinary(u"Small", buf, size));
  size = 20;
  // A null buffer fails even when a capacity is given, and so does the reverse above, a real
  // buffer with a capacity of 0.
  EXPECT_FALSE(reg.GetBinary(u"Small", nullptr, size));
  EXPECT_FALSE(reg.GetBinary(u"Missing", buf, size));
  // Null data with a length above 0 is refused, while null with a length of 0 is accepted by
  // SetValue in the test of stored types.
  EXPECT_FALSE(reg.SetBinary(u"Null", nullptr, 4));
}

TEST_F(RegistryTest, EnumerationAndDeletingValues) {
  CCommonRegistry reg = Writable(kTracer);
  ASSERT_TRUE(reg.SetDWORD(u"First", 1));
  ASSERT_TRUE(reg.SetString(u"Second", u"two"));
  ASSERT_TRUE(reg.SetBool(u"Third", true));
  ASSERT_TRUE(reg.SetDWORD(u"first", 11)) << "same value, another spelling";

  std::u16string name, text;
  std::uint32_t n = 0;
  bool b = false;
  // The index follows the order in which the values were created. Writing to first replaced the
  // data in place: the position and the original spelling First stay, with 11 as the number.
  ASSERT_TRUE(reg.EnumDWORD(0, name, n));
  EXPECT_EQ(name, u"First");
  EXPECT_EQ(n, 11u);
  // An index can exist and still fail because of the value's type, so a false result does not by
  // itself mean the end of the list.
  EXPECT_FALSE(reg.EnumDWORD(1, name, n)) << "a string is no number";
  ASSERT_TRUE(reg.EnumString(1, name, text));
  EXPECT_EQ(name, u"Second");
  EXPECT_EQ(text, u"two");
  EXPECT_FALSE(reg.EnumString(0, name, text));
  ASSERT_TRUE(reg.EnumBool(2, name, b));
  EXPECT_EQ(name, u"Third");
  EXPECT_TRUE(b);
  EXPECT_FALSE(reg.EnumDWORD(3, name, n));

  const std::u16string long_name(300, u'x');
  // Storing a name of 300 characters works; only the enumeration, which returns names through a
  // limited buffer, has to fail on it.
  ASSERT_TRUE(reg.SetDWORD(long_name.c_str(), 3));
  EXPECT_FALSE(reg.EnumDWORD(3, name, n)) << "longer than the name buffer";
  EXPECT_TRUE(reg.ValueExists(long_name.c_str()));

  EXPECT_TRUE(reg.DeleteValue(u"SECOND"));
  EXPECT_FALSE(reg.DeleteValue(u"Second"));
  EXPECT_FALSE(reg.ValueExists(u"Second"));
  // Third moved from index 2 to 1 when Second was deleted. A loop that deletes while counting
  // upwards would therefore skip values.
  ASSERT_TRUE(reg.EnumBool(1, name, b));
  EXPECT_EQ(name, u"Third");
}

TEST_F(RegistryTest, SubKeyNamesAndRecursiveDelete) {
  CCommonRegistry top = Writable(u"SOFTWARE\\Tree");
  std::vector<std::u16string> names;
  // The result is a count, and 0 is a success. -1 stands for an object that is not open, and -2,
  // further below, for a key that was deleted under an open handle.
  EXPECT_EQ(top.GetSubKeyNames(names), 0);
  EXPECT_EQ(CCommonRegistry().GetSubKeyNames(names), -1);

  // The groups are created in the order c, A, b, so that the expected A, b, c cannot come from
  // creation order, and not from a plain comparison of character codes with mixed case going
  // unnoticed.
  for (const char16_t* path : {u"c\\x", u"c\\y\\deep", u"A\\x\\1", u"A\\x\\2", u"b\\only"}) {
    CCommonRegistry k;
    ASSERT_TRUE(top.OpenSubKey(path, k, true));
    ASSERT_TRUE(k.SetDWORD(u"v", 1));
  }
  ASSERT_TRUE(top.SetDWORD(u"kept", 1));
  // The list is appended to, not replaced, and the returned 3 counts only the added names.
  names = {u"before"};
  EXPECT_EQ(top.GetSubKeyNames(names), 3);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"before", u"A", u"b", u"c"}));

  EXPECT_FALSE(top.DeleteKey(u"c", false)) << "not while it has subkeys";
  EXPECT_FALSE(top.DeleteKey(u"nothing", false));
  EXPECT_FALSE(top.DeleteKey(nullptr, true));
  EXPECT_FALSE(top.DeleteKey(u"", true)) << "never the key itself";
  // Without the recursive flag only a key with no subkeys can go; b\only is such a key, and its
  // parent b remains.
  EXPECT_TRUE(top.DeleteKey(u"b\\only", false));

  // Opened before the tree is deleted, so that the checks at the end work on a handle whose key no
  // longer exists.
  CCommonRegistry held;
  ASSERT_TRUE(top.OpenSubKey(u"A\\x", held));
  // B and C differ in case from the stored names, so deleting has to match names just as opening
  // does.
  for (const char16_t* name : {u"A", u"B", u"C"})
    EXPECT_TRUE(top.DeleteKey(name, true)) << support::ToUtf8(name);
  names.clear();
  EXPECT_EQ(top.GetSubKeyNames(names), 0);
  EXPECT_TRUE(top.ValueExists(u"kept"));
  const std::string text = MachineText();
  EXPECT_EQ(text.find("[SOFTWARE\\Tree\\"), std::string::npos) << text;

  // A handle whose key went away reads nothing and does not bring it back.
  EXPECT_EQ(held.GetSubKeyNames(names), -2);
  EXPECT_FALSE(held.SetDWORD(u"v", 2));
  EXPECT_FALSE(held.ValueExists(u"v"));
  EXPECT_EQ(MachineText(), text);
}

TEST_F(RegistryTest, CopyTreeCopiesValuesAndSubtrees) {
  CCommonRegistry src = Writable(u"SOFTWARE\\Source");
  // The middle byte is zero, so the length is passed explicitly; a copy that stopped at the zero
  // would lose the last byte.
  const std::string bytes = "\x01\x00\xFF"s;
  ASSERT_TRUE(src.SetDWORD(u"Number", 3));
  ASSERT_TRUE(src.SetValue(u"Expand", support::REG_EXPAND_SZ, "%\0\0\0", 4));
  // The empty name is the key's default value. It has to be copied along with the named ones.
  ASSERT_TRUE(src.SetValue(u"", support::REG_QWORD, "12345678", 8));
  ASSERT_TRUE(src.SetBinary(u"Bytes", bytes.data(), 3));
  CCommonRegistry child;
  ASSERT_TRUE(src.OpenSubKey(u"Child\\Grandchild", child, true));
  ASSERT_TRUE(child.SetString(u"Deep", u"value"));

  CCommonRegistry flat(HKEY_CURRENT_USER, u"Flat", true, true);
  // Without the recursive flag the values of the key itself are copied, but no subkey is created.
  ASSERT_TRUE(src.CopyTree(flat, false));
  std::vector<std::u16string> names;
  EXPECT_EQ(flat.GetSubKeyNames(names), 0);
  EXPECT_TRUE(flat.ValueExists(u"Number"));

  CCommonRegistry deep(HKEY_CURRENT_USER, u"Deep\\Copy", true, true);
  ASSERT_TRUE(src.CopyTree(deep, true));
  // Source and copy are read at the same index, so the order of the four values is checked as well
  // as name, type and bytes.
  for (std::uint32_t i = 0; i < 4; ++i) {
    std::u16string a, b;
    std::uint32_t ta = 0, tb = 0;
    std::string da, db;
    ASSERT_TRUE(src.EnumValue(i, a, ta, da));
    ASSERT_TRUE(deep.EnumValue(i, b, tb, db));
    EXPECT_EQ(a, b);
    EXPECT_EQ(ta, tb) << "types are kept";
    EXPECT_EQ(da, db);
  }
  CCommonRegistry copied;
  ASSERT_TRUE(deep.OpenSubKey(u"Child\\Grandchild", copied));
  std::u16string text;
  EXPECT_TRUE(copied.GetString(u"Deep", text));
  EXPECT_EQ(text, u"value");

  // Opened without write access: copying into it must fail even though the key exists and was
  // filled above.
  CCommonRegistry readonly(HKEY_CURRENT_USER, u"Flat", false, false);
  EXPECT_FALSE(src.CopyTree(readonly, false));
  EXPECT_FALSE(CCommonRegistry().CopyTree(deep, false));
}

TEST_F(RegistryTest, CopyTreeStopsWhereTheBuffersEndAndNeverIntoItself) {
  CCommonRegistry src = Writable(u"Src");
  // One byte more than the largest value that is copied.
  const std::string big(4097, 'x');
  ASSERT_TRUE(src.SetDWORD(u"a", 1));
  ASSERT_TRUE(src.SetBinary(u"b", big.data(), static_cast<std::uint32_t>(big.size())));
  ASSERT_TRUE(src.SetDWORD(u"c", 3));
  CCommonRegistry dst = Writable(u"Dst");
  // The call returns true although b and c are left out, so a caller cannot see from the result
  // that values are absent. The value a was enumerated before the large one and is therefore
  // there.
  ASSERT_TRUE(src.CopyTree(dst, false));
  EXPECT_TRUE(dst.ValueExists(u"a"));
  EXPECT_FALSE(dst.ValueExists(u"b"));
  EXPECT_FALSE(dst.ValueExists(u"c")) << "a value past 4096 bytes ends the copying of values";

  CCommonRegistry inside;
  ASSERT_TRUE(src.OpenSubKey(u"Inner", inside, true));
  // The target lies inside the source, so a recursive copy would find its own output as further
  // input. It must be refused before anything is created.
  EXPECT_FALSE(src.CopyTree(inside, true));
  std::vector<std::u16string> names;
  EXPECT_EQ(inside.GetSubKeyNames(names), 0);
  EXPECT_TRUE(inside.CopyTree(inside, true)) << "onto itself is harmless";
}

// The user's store: HKEY_CURRENT_USER's file.
std::string UserStore() { return platform::UserRegistryFile(); }

// SOFTWARE\Tree with 3 levels below it (40 keys, a value in each), a key
// beside it and an empty SOFTWARE\Copy in both stores, each written in one
// change.
void MakeTree() {
  ASSERT_TRUE(
      platform::RegistryStore(UserStore(), platform::RegistryStore::Kind::kUser)
          .Change([](platform::RegistryNode& root) { return root.Create("SOFTWARE\\Copy") != nullptr; }));
  platform::RegistryStore store(platform::MachineRegistryFile());
  // The whole tree is built inside one change, so the store is written once and not again for each
  // key.
  ASSERT_TRUE(store.Change([](platform::RegistryNode& root) {
    root.Create("SOFTWARE\\Copy");
    // Nothing in the tests names this key as a target; it is there to show that a change to its
    // neighbour leaves it alone.
    root.Create("SOFTWARE\\Beside")->SetValue({"kept", support::REG_DWORD, "\1\0\0\0"s});
    for (int a = 0; a < 4; ++a) {
      const std::string group = "SOFTWARE\\Tree\\Group" + std::to_string(a);
      root.Create(group)->SetValue({"g", support::REG_SZ, "\x41\0\0\0"s});
      for (int b = 0; b < 9; ++b) {
        const std::string key = group + "\\key" + std::to_string(b);
        root.Create(key)->SetValue({"v" + std::to_string(b), support::REG_BINARY, std::string(3, 'a' + b)});
      }
    }
    root.Find("SOFTWARE\\Tree")->SetValue({"", support::REG_QWORD, "12345678"});
    return true;
  }));
}

// The text of the tree below a key of a store, as a store of its own; "" when
// the key is missing.
std::string TextBelow(const std::string& store, const std::string& path) {
  platform::RegistryNode root;
  if (!platform::RegistryStore(store).Read(&root)) return "unreadable";
  const platform::RegistryNode* key = root.Find(path);
  // The text is formed from the key downwards and its paths do not contain the key's own, so a
  // source and its copy elsewhere give equal strings.
  return key == nullptr ? std::string() : platform::FormatRegistryText(*key);
}

// Deletes SOFTWARE\Tree, or copies it to Copy in the machine or the user's store.
bool ChangeTree(const std::string& op) {
  // The name is spelled in capitals on purpose: the recursive delete must match it without regard
  // to case.
  if (op == "delete") {
    CCommonRegistry parent(HKEY_LOCAL_MACHINE, u"SOFTWARE", false, true);
    return parent.DeleteKey(u"TREE", true);
  }
  CCommonRegistry from(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree", false, false);
  // Both keys are opened without the create flag, so the stores must have been prepared by
  // MakeTree.
  CCommonRegistry to(op == "copy" ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, u"SOFTWARE\\Copy", false, true);
  return from.CopyTree(to, true);
}

// Whether the change of ChangeTree is complete in the stores: the tree gone
// with all below it and nothing else touched, or all of it in the copy.
::testing::AssertionResult TreeChanged(const std::string& op, const std::string& tree_before,
                                       const std::string& beside_before) {
  const std::string machine = platform::MachineRegistryFile();
  if (TextBelow(machine, "SOFTWARE\\Beside") != beside_before) {
    return ::testing::AssertionFailure() << "the key beside changed";
  }
  // Deleting leaves no copy to compare, so an empty text, the sign of a missing key, is the
  // success. The checks after this branch apply to copying only.
  if (op == "delete") {
    if (TextBelow(machine, "SOFTWARE\\Tree").empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "left: " << TextBelow(machine, "SOFTWARE\\Tree");
  }
  if (TextBelow(machine, "SOFTWARE\\Tree") != tree_before) {
    return ::testing::AssertionFailure() << "the source changed";
  }
  const std::string copy = TextBelow(op == "copy" ? machine : UserStore(), "SOFTWARE\\Copy");
  if (copy == tree_before) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "copied: " << copy;
}

const char* const kTreeChanges[] = {"delete", "copy", "copy to the user"};

TEST_F(RegistryTest, RecursiveDeleteAndCopyAreEachOneReplacementOfTheStore) {
  for (const std::string op : kTreeChanges) {
    SCOPED_TRACE(op);
    cttest::TempRoot fresh;  // each case starts from the same stores
    MakeTree();
    const std::string machine = platform::MachineRegistryFile();
    const std::string tree = TextBelow(machine, "SOFTWARE\\Tree");
    const std::string beside = TextBelow(machine, "SOFTWARE\\Beside");
    // Makes sure that the last key of the tree was built. Otherwise two incomplete texts could
    // match each other and the comparison would prove nothing.
    ASSERT_NE(tree.find("[Group3\\key8]"), std::string::npos) << tree;
    int replaced = 0;
    platform::RegistryStoreTestHelper::SetBeforeReplaceHook([&] { ++replaced; });
    EXPECT_TRUE(ChangeTree(op));
    // The hook refers to the local counter, so it has to be removed before that counter goes out
    // of scope.
    platform::RegistryStoreTestHelper::SetBeforeReplaceHook({});
    EXPECT_EQ(replaced, 1) << "one atomic change of the store, not one per key or value";
    EXPECT_TRUE(TreeChanged(op, tree, beside));
  }
}

CT_CHILD(change_tree_and_die_at_second_replacement) {
  // args: op. Dies as a crash would once the store has been replaced once.
  int replaced = 0;
  platform::RegistryStoreTestHelper::SetBeforeReplaceHook([&] {
    // The exit happens just before the second replacement, and _exit skips destructors and exit
    // handlers, so nothing gets a chance to tidy up.
    if (++replaced == 2) _exit(9);
  });
  return ChangeTree(args.at(0)) ? 0 : 1;
}

TEST_F(RegistryTest, ACrashDuringARecursiveDeleteOrCopyNeverLeavesHalfATree) {
  for (const std::string op : kTreeChanges) {
    SCOPED_TRACE(op);
    cttest::TempRoot fresh;
    MakeTree();
    const std::string machine = platform::MachineRegistryFile();
    const std::string tree = TextBelow(machine, "SOFTWARE\\Tree");
    const std::string beside = TextBelow(machine, "SOFTWARE\\Beside");
    // Both stores are recorded, since the copy to the user changes the one and must leave the
    // other alone.
    const std::string machine_before = MachineText();
    const std::string user_before = cttest::ReadFile(UserStore());
    const int code = cttest::RunChild("change_tree_and_die_at_second_replacement", {op});
    // Two outcomes are acceptable for the stores: neither was touched, or the change is complete.
    // The exit code is checked separately: 9 would mean that a second replacement was about to
    // happen.
    const bool untouched = MachineText() == machine_before && cttest::ReadFile(UserStore()) == user_before;
    EXPECT_TRUE(untouched || TreeChanged(op, tree, beside)) << "a part of the tree was changed";
    EXPECT_EQ(code, 0) << "the whole change is one replacement: a second never comes";
  }
}

TEST_F(RegistryTest, CopyTreeWithAKeyDeletedSinceItWasOpenedFailsAndBringsNothingBack) {
  // The deletion is tried on either side, once for the target and once for the source, while both
  // handles stay open.
  for (const char16_t* deleted : {u"Dst", u"Src"}) {
    SCOPED_TRACE(support::ToUtf8(deleted));
    cttest::TempRoot fresh;
    CCommonRegistry src = Writable(u"Src");
    ASSERT_TRUE(src.SetDWORD(u"top", 2));
    CCommonRegistry child;
    ASSERT_TRUE(src.OpenSubKey(u"Child", child, true));
    ASSERT_TRUE(child.SetDWORD(u"v", 1));
    CCommonRegistry dst = Writable(u"Dst");
    // A null path opens the root of the store itself, from which a top-level key can be deleted by
    // name.
    CCommonRegistry root(HKEY_LOCAL_MACHINE, nullptr, false, true);
    ASSERT_TRUE(root.DeleteKey(deleted, true));
    const std::string before = MachineText();
    // Both forms of copying have to notice the deleted key. The text is compared after each,
    // because a failed call could still have recreated the key.
    for (const bool recursive : {false, true}) {
      EXPECT_FALSE(src.CopyTree(dst, recursive)) << "recursive: " << recursive;
      EXPECT_EQ(MachineText(), before) << "recursive: " << recursive;
    }
  }
}

TEST_F(RegistryTest, NamesWithSpecialCharactersRoundTrip) {
  // Quotes, brackets, the equals sign and the backslash all have a meaning in the store's text and
  // must be escaped or otherwise kept apart. The last character lies outside the 16-bit range and
  // takes two UTF-16 units.
  const std::u16string key_name = u"K\u00E9y \"q\" = [x] \U0001F600";
  const std::vector<std::u16string> names = {
      u"with \"quotes\"", u"back\\slash", u"a=b", u"@", u"\u00E9t\u00E9 \u20AC \u65E5\u672C", u"\U0001F600"};
  {
    CCommonRegistry top = Writable(u"Special");
    CCommonRegistry key;
    ASSERT_TRUE(top.OpenSubKey(key_name.c_str(), key, true));
    for (const auto& n : names) ASSERT_TRUE(key.SetString(n.c_str(), u"v:" + n)) << support::ToUtf8(n);
  }
  CCommonRegistry top(HKEY_LOCAL_MACHINE, u"special", false, false);
  std::vector<std::u16string> subkeys;
  ASSERT_EQ(top.GetSubKeyNames(subkeys), 1);
  EXPECT_EQ(subkeys[0], key_name);
  CCommonRegistry key;
  // U+00C9 is the capital form of U+00E9, so this spelling finds the key only if case is ignored
  // beyond ASCII.
  ASSERT_TRUE(top.OpenSubKey(u"K\u00C9Y \"Q\" = [X] \U0001F600", key)) << "Latin-1 letters ignore case";
  for (std::uint32_t i = 0; i < names.size(); ++i) {
    std::u16string name, value;
    ASSERT_TRUE(key.EnumString(i, name, value));
    EXPECT_EQ(name, names[i]);
    EXPECT_EQ(value, u"v:" + names[i]);
  }
  std::u16string def;
  // In the store's text a bare @ stands for the default value. A value really named @ has to be
  // written differently, or it would be read back under the empty name.
  EXPECT_FALSE(key.GetString(u"", def)) << "a value named @ is not the default value";
}

CT_CHILD(add_values) {
  // args: prefix, count. Each value is its own change.
  CCommonRegistry reg(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", true, true);
  if (!reg.IsWritable()) return 2;
  const int count = std::stoi(args.at(1));
  for (int i = 0; i < count; ++i) {
    const std::u16string name = support::FromUtf8(args.at(0) + std::to_string(i));
    // Each call reads, changes and replaces the whole file, so an update made by the other process
    // in between would be lost without a lock around all three steps.
    if (!reg.SetDWORD(name.c_str(), static_cast<std::uint32_t>(i))) return 3;
  }
  return 0;
}

TEST_F(RegistryTest, ConcurrentProcessesLoseNoUpdate) {
  // Both children are started before either is waited for, so that their changes overlap in time.
  const int a = cttest::SpawnChild("add_values", {"a", "500"});
  const int b = cttest::SpawnChild("add_values", {"b", "500"});
  EXPECT_EQ(cttest::WaitChild(a), 0);
  EXPECT_EQ(cttest::WaitChild(b), 0);
  // One read of the whole store rather than a thousand.
  platform::RegistryNode root;
  ASSERT_TRUE(platform::RegistryStore(platform::MachineRegistryFile()).Read(&root));
  const platform::RegistryNode* key = root.Find("SOFTWARE\\Shared");
  ASSERT_NE(key, nullptr);
  // Two prefixes with 500 values each; any lost update would make this smaller.
  EXPECT_EQ(key->values.size(), 1000u);
  for (const char* prefix : {"a", "b"}) {
    for (int i = 0; i < 500; ++i) {
      const platform::RegistryValue* v = key->FindValue(prefix + std::to_string(i));
      ASSERT_NE(v, nullptr) << prefix << i;
      // The number as four bytes with the low one first: 499 is 0x01F3 and gives F3 01 00 00.
      const std::string expected{static_cast<char>(i & 0xFF), static_cast<char>(i >> 8), 0, 0};
      EXPECT_EQ(v->data, expected) << prefix << i;
    }
  }
  CCommonRegistry reg(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", false, false);
  std::uint32_t n = 0;
  EXPECT_TRUE(reg.GetDWORD(u"b499", n));
  EXPECT_EQ(n, 499u);
}

CT_CHILD(write_and_hang) {
  // Stops for good between writing the new text and putting it in place.
  const std::string ready = args.at(0);
  // The hook runs when the new text is written but not yet in place. It reports this through the
  // ready file and then never returns; pause ends after a handled signal, hence the loop around
  // it.
  platform::RegistryStoreTestHelper::SetBeforeReplaceHook([ready] {
    cttest::WriteFile(ready, "x");
    for (;;) pause();
  });
  CCommonRegistry reg(HKEY_LOCAL_MACHINE, kTracer, false, true);
  reg.SetDWORD(u"Log", 2);
  // Only reached if the change went through without being held by the hook, which counts as a
  // failure.
  return 1;
}

TEST_F(RegistryTest, ProcessKilledInTheMiddleOfAChangeLeavesThePreviousStore) {
  {
    CCommonRegistry reg = Writable(kTracer);
    ASSERT_TRUE(reg.SetDWORD(u"Log", 1));
  }
  const std::string before = MachineText();
  const std::string ready = root_ / "ready";
  const int pid = cttest::SpawnChild("write_and_hang", {ready});
  // The kill must come after the child has reached the hook; killed earlier, it would not yet have
  // written the new text.
  ASSERT_TRUE(cttest::WaitUntil([&] { return platform::FileExists(ready); }, 60000));
  // The new text goes to a file beside the store, which later takes its place. This is why the old
  // store stays whole until that moment.
  const std::string tmp = platform::MachineRegistryFile() + ".tmp";
  EXPECT_NE(cttest::ReadFile(tmp).find("\"Log\"=dword:00000002"), std::string::npos)
      << "the new text was ready";
  ASSERT_TRUE(platform::KillProcess(pid, platform::kSigKill));
  // A child ended by a signal is reported as 128 plus the signal's number, so this confirms that
  // it did not finish by itself.
  EXPECT_EQ(cttest::WaitChild(pid), 128 + platform::kSigKill);

  EXPECT_EQ(MachineText(), before);
  CCommonRegistry reg(HKEY_LOCAL_MACHINE, kTracer, false, true);
  std::uint32_t n = 0;
  EXPECT_TRUE(reg.GetDWORD(u"Log", n));
  EXPECT_EQ(n, 1u);
  // The dead writer's lock is gone with it; the next change goes through.
  EXPECT_TRUE(reg.SetDWORD(u"Log", 3));
  EXPECT_TRUE(reg.GetDWORD(u"Log", n));
  EXPECT_EQ(n, 3u);
  // The leftover file of the killed process must not hinder later changes, and it is gone once one
  // of them has succeeded.
  EXPECT_FALSE(platform::FileExists(tmp));
}

CT_CHILD(ordinary_user) {
  // Exit code: the first check that went wrong, 0 when all held.
  CCommonRegistry reg;
  if (!reg.Open(HKEY_LOCAL_MACHINE, kTracer, false, false)) return 10;
  std::uint32_t n = 0;
  // Exit codes start at 10 and differ for each check, which lets the parent's message point to the
  // one that failed.
  if (!reg.GetDWORD(u"Log", n) || n != 1) return 11;
  if (!reg.Open(HKEY_LOCAL_MACHINE, kTracer, true, false)) return 12;  // exists: opens
  // A refused request for write access must not cost the read access that the object already had,
  // as the next line checks.
  if (reg.SetWriteAccess(true)) return 13;
  if (!reg.IsOpen() || reg.IsWritable()) return 14;  // the old handle stays
  if (reg.SetDWORD(u"Log", 0)) return 15;
  n = 7;
  // The default of 7 cannot be written here. The call fails as it would for any missing value, and
  // no entry appears.
  if (reg.GetDWORD(u"Missing", n, true) || reg.ValueExists(u"Missing")) return 16;
  CCommonRegistry other;
  if (other.Open(HKEY_LOCAL_MACHINE, kTracer, false, true)) return 17;
  // The key is missing, so even a handle meant for reading needs a write to create it, and the
  // open fails. With an existing key the same flags succeeded above.
  if (other.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\New", true, false)) return 18;
  if (reg.OpenSubKey(u"Trace", other, true)) return 19;
  // The user's own store is writable all the same.
  CCommonRegistry mine(HKEY_CURRENT_USER, kTracer, true, true);
  if (!mine.SetDWORD(u"Log", 5)) return 20;
  return 0;
}

TEST_F(RegistryTest, MachineStoreIsReadOnlyForAnOrdinaryUser) {
  {
    CCommonRegistry reg = Writable(kTracer);
    ASSERT_TRUE(reg.SetDWORD(u"Log", 1));
  }
  const std::string before = MachineText();
  cttest::ChildOptions opt;
  opt.as_user = cttest::kUnprivilegedUser;
  if (!platform::IsRoot()) {
    // Without root the machine store must be made read-only by hand.
    ASSERT_TRUE(platform::ChangeMode(platform::MachineRegistryFile(), 0444));
    // The directory has to be closed as well: the store is changed by putting a new file in its
    // place, which needs rights on the directory and not on the old file.
    ASSERT_TRUE(platform::ChangeMode(root_ / "etc/vandrel", 0555));
  }
  EXPECT_EQ(cttest::RunChild("ordinary_user", {}, opt), 0);
  EXPECT_EQ(MachineText(), before);
  EXPECT_NE(
      cttest::ReadFile(root_ / "home/tester/.config/vandrel/registry.reg").find("\"Log\"=dword:00000005"),
      std::string::npos);
  // The directory gets its write permission back, because without it the files inside could not be
  // removed.
  if (!platform::IsRoot()) platform::ChangeMode(root_ / "etc/vandrel", 0755);
}

TEST_F(RegistryTest, StoreThatDoesNotParseIsReadButNeverRewritten) {
  const std::string text = kHead +
                           "\n[SOFTWARE\\VANDREL\\AUTSW\\TRACER]\n\"Log\"=dword:00000001\n"
                           "\"Path\"=\"/opt/app\n"  // the closing quote went missing
                           "\"LogPath\"=\"/var/log\"\n";
  cttest::WriteFile(platform::MachineRegistryFile(), text);

  CCommonRegistry reg;
  // The key exists, so the create flag has nothing to write and the open succeeds in spite of the
  // damaged line.
  ASSERT_TRUE(reg.Open(HKEY_LOCAL_MACHINE, kTracer, true, false));
  std::uint32_t n = 0;
  EXPECT_TRUE(reg.GetDWORD(u"Log", n));
  EXPECT_EQ(n, 1u);
  std::u16string s;
  // LogPath stands after the damaged line, so reading must skip that one line and carry on.
  EXPECT_TRUE(reg.GetString(u"LogPath", s));
  EXPECT_EQ(s, u"/var/log");
  EXPECT_FALSE(reg.ValueExists(u"Path"));

  // A rewrite would contain only what was understood and would lose the Path line for good, so
  // each request for write access is refused.
  EXPECT_FALSE(reg.SetWriteAccess(true));
  // Path counts as missing, yet its default must not be written: that too would replace the file.
  EXPECT_FALSE(reg.GetString(u"Path", s, true));
  CCommonRegistry other;
  EXPECT_FALSE(other.Open(HKEY_LOCAL_MACHINE, kTracer, false, true));
  EXPECT_FALSE(other.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other", true, false));
  EXPECT_EQ(MachineText(), text);
}

// Dotfile setups link the user's store into a repository of their own.
TEST_F(RegistryTest, UsersStoreAsALinkIsReadAndWrittenThroughIt) {
  const std::string target = root_ / "home/tester/dotfiles/vandrel.reg";
  cttest::WriteFile(target, kHead + "\n[SOFTWARE\\VANDREL\\AUTSW\\TRACER]\n\"Path\"=\"/opt/mine\"\n");
  const std::string link = platform::UserRegistryFile();
  // The link's directory has to exist before the link can be made; the part before the last slash
  // is that directory.
  ASSERT_TRUE(platform::MakeDirectories(link.substr(0, link.rfind('/'))));
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

  CCommonRegistry reg(HKEY_CURRENT_USER, kTracer, false, true);
  ASSERT_TRUE(reg.IsWritable()) << "writable through the link";
  std::u16string path;
  EXPECT_TRUE(reg.GetString(u"Path", path));
  EXPECT_EQ(path, u"/opt/mine");
  EXPECT_TRUE(reg.SetDWORD(u"Log", 4));
  // The change has to arrive in the linked file. Putting a new file in place of the link would
  // leave this one unchanged and cut the user's setup off from it.
  EXPECT_NE(cttest::ReadFile(target).find("\"Log\"=dword:00000004"), std::string::npos);
  std::string resolved(4096, '\0');
  const ssize_t n = readlink(link.c_str(), resolved.data(), resolved.size());
  ASSERT_GT(n, 0) << "still a link";
  // readlink adds no terminator and returns the length, so the buffer is cut to n before it is
  // compared.
  EXPECT_EQ(resolved.substr(0, static_cast<std::size_t>(n)), target);
}

}  // namespace
