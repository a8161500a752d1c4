// The settings block outside the area: "Settings.dat" in text mode and the
// registry value "SettingsEx".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/test_util.h"
#include "config/config_test_util.h"
#include "config/tracer_config.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/registry.h"
#include "support/tracer_log.h"

namespace {

using cfgtest::Block;
using cfgtest::Bytes;
using cfgtest::U8;
using support::HKEY_CURRENT_USER;
using support::HKEY_LOCAL_MACHINE;

// The default block as the file holds it: LF at offset 4 preceded by CR.
const std::string kDefaultFile("\x01\0\0\0\x0D\x0A\0\0\0\x40\x4B\x4C\0\xC8\0\0\0\0\0\0\0", 21);
const std::string kDefaultBlock = Bytes(Block(1, 10, 5000000, 200, false));

std::string SettingsFile() { return U8(CCommonTracerConfigEx::GetSettingsFilePath()); }

class SettingsTest : public cttest::RootedTest {};

TEST_F(SettingsTest, DefaultsWithoutStoredSettings) {
  cfgtest::LogCapture log;
  {
    CCommonTracerConfigEx config(true, true);
    EXPECT_EQ(config.GetOutputIndex(), 1);
    EXPECT_EQ(config.GetFileCount(), 10u);
    EXPECT_EQ(config.GetMaxFileSize(), 5000000u);
    EXPECT_EQ(config.GetQueueLimit(), 200u);
    EXPECT_FALSE(config.IsSynchronous());
    EXPECT_EQ(cfgtest::AreaSettingsBytes(config), kDefaultBlock);
    EXPECT_FALSE(cfgtest::KeyExists(HKEY_CURRENT_USER, kTracerKey)) << "reading makes no key";
  }
  EXPECT_TRUE(cfgtest::KeyExists(HKEY_CURRENT_USER, cfgtest::kSettingsKey)) << "storing makes key and subkey";
  int missing = log.IndexOf(
      "CCommonTracerConfigEx::LoadGeneralSettingsFromFile - Unable to open settings file: " + SettingsFile());
  EXPECT_GE(missing, 0);
  EXPECT_GT(log.IndexOf("CCommonTracerConfigEx::LoadSettingsFromRegistry"), missing);
  EXPECT_EQ(U8(CCommonTracerConfigEx::GetSettingsFolder()),
            platform::ProgramDataFolder() + "/Vandrel/CommonTracer/");
}

TEST_F(SettingsTest, SettingsFileHoldsTextModeBytes) {
  {
    CCommonTracerConfigEx config(true, true);
    config.StoreGeneralSettingToFile();
  }
  EXPECT_EQ(cttest::ReadFile(SettingsFile()), kDefaultFile);

  // A file that exists is used, and the registry is not read.
  cfgtest::SetRegBinary(HKEY_CURRENT_USER, cfgtest::kSettingsKey, u"SettingsEx",
                        Bytes(Block(2, 3, 4, 5, true)));
  cfgtest::LogCapture log;
  CCommonTracerConfigEx config(true, true);
  EXPECT_EQ(cfgtest::AreaSettingsBytes(config), kDefaultBlock);
  EXPECT_FALSE(log.Contains("CCommonTracerConfigEx::LoadSettingsFromRegistry"));
}

// A byte 0x1A in the block is a byte of a setting, not the end of the file:
// a queue limit of 26 (or a size of 0x1A0000) read as 0 would drop every
// record of every later process.
TEST_F(SettingsTest, SettingsHoldingTheByte0x1AAreReadWhole) {
  struct Case {
    const char* what;
    TRACE_CONFIG_SETTINGS block;
    std::size_t at;  // where the file holds 0x1A
  } cases[] = {
      {"queue limit 26", Block(2, 10, 5000000, 26, true), 13},
      {"size 1703936", Block(2, 10, 1703936, 200, true), 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cttest::TempRoot root;
    CCommonTracerConfigEx config(true, true);
    config.SetOutputIndex(c.block.nOutputIndex);
    config.SetMaxFileSize(c.block.dwMaxFileSize);
    config.SetQueueLimit(c.block.dwQueueLimit);
    config.SetSynchronous(true);
    config.StoreGeneralSettingToFile();
    std::string file = cttest::ReadFile(SettingsFile());
    ASSERT_EQ(file.size(), 21u) << "the same bytes as ever";
    EXPECT_EQ(file[c.at], '\x1A');

    config.SetQueueLimit(999);
    config.SetMaxFileSize(7);
    config.SetSynchronous(false);
    EXPECT_TRUE(config.LoadGeneralSettingsFromFile());
    EXPECT_EQ(cfgtest::AreaSettingsBytes(config), Bytes(c.block));
    TRACE_CONFIG_SETTINGS read;
    ASSERT_TRUE(CCommonTracerConfigEx::ReadSettingsFile(read));
    EXPECT_EQ(Bytes(read), Bytes(c.block));
  }
}

// A file shorter than the block is what a write cut short leaves: damaged,
// never settings. The registry is used instead (taking the file's few bytes
// over the defaults would put the defaults in place of every stored value),
// and the diagnostic log says why.
TEST_F(SettingsTest, AShortSettingsFileIsDamagedAndTheRegistryIsUsed) {
  struct Case {
    const char* what;
    std::string file;
  } cases[] = {
      {"empty", ""},
      {"the output only", std::string("\x02\0\0\0", 4)},
      {"up to the queue limit, with an LF", std::string("\0\0\0\0\x0D\x0A\0\0\0\x07\0\0\0\x2C\x01", 15)},
      {"20 bytes that hold 19 of the block",
       std::string("\0\0\0\0\x0D\x0A\0\0\0\x07\0\0\0\x2C\x01\0\0\x01\0", 20)},
  };
  const std::string stored = Bytes(Block(2, 3, 4000, 333, true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cttest::TempRoot root;
    ASSERT_TRUE(CCommonTracerConfigEx::CreateSettingsFolder());
    cttest::WriteFile(SettingsFile(), c.file);
    cfgtest::SetRegBinary(HKEY_CURRENT_USER, cfgtest::kSettingsKey, u"SettingsEx", stored);
    TRACE_CONFIG_SETTINGS read;
    bool damaged = false;
    EXPECT_FALSE(CCommonTracerConfigEx::ReadSettingsFile(read, &damaged));
    EXPECT_TRUE(damaged);
    cfgtest::LogCapture log;
    CCommonTracerConfigEx config(true, true);
    EXPECT_EQ(cfgtest::AreaSettingsBytes(config), stored);
    EXPECT_TRUE(log.Contains(
        "CCommonTracerConfigEx::LoadGeneralSettingsFromFile - Settings file is damaged (shorter than the "
        "settings), not used: " +
        SettingsFile()));
    EXPECT_TRUE(log.Contains("CCommonTracerConfigEx::LoadSettingsFromRegistry"));
  }
}

// A stored change alters only its field, in each store as that store holds
// it: the file and the two registry values may differ (every exiting
// process writes the live settings into the registry), and each keeps its
// other fields. A store without a block of its own starts from what a new
// area would take; a replacement a killed writer left behind goes.
TEST_F(SettingsTest, AStoredChangeAltersOnlyItsFieldInEachStore) {
  const auto queue_444 = [](TRACE_CONFIG_SETTINGS& block) { block.dwQueueLimit = 444; };
  struct Case {
    const char* what;
    bool file;     // "Settings.dat" holds Block(2, 3, 4, 5, true)
    bool user;     // the user registry holds Block(0, 7, 8, 9, false)
    bool machine;  // the machine registry holds Block(1, 11, 12, 13, false)
    TRACE_CONFIG_SETTINGS file_after, user_after, machine_after;
  } cases[] = {
      {"every store its own", true, true, true, Block(2, 3, 4, 444, true), Block(0, 7, 8, 444, false),
       Block(1, 11, 12, 444, false)},
      {"no machine value: from the file", true, true, false, Block(2, 3, 4, 444, true),
       Block(0, 7, 8, 444, false), Block(2, 3, 4, 444, true)},
      {"no file: from the user registry", false, true, true, Block(0, 7, 8, 444, false),
       Block(0, 7, 8, 444, false), Block(1, 11, 12, 444, false)},
      {"nothing stored: the defaults", false, false, false, Block(1, 10, 5000000, 444, false),
       Block(1, 10, 5000000, 444, false), Block(1, 10, 5000000, 444, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cttest::TempRoot root;
    ASSERT_TRUE(CCommonTracerConfigEx::CreateSettingsFolder());
    if (c.file) {
      cttest::WriteFile(SettingsFile(), platform::ToTextMode(Bytes(Block(2, 3, 4, 5, true))));
    }
    if (c.user)
      cfgtest::SetRegBinary(HKEY_CURRENT_USER, cfgtest::kSettingsKey, u"SettingsEx",
                            Bytes(Block(0, 7, 8, 9, false)));
    if (c.machine) {
      cfgtest::SetRegBinary(HKEY_LOCAL_MACHINE, cfgtest::kSettingsKey, u"SettingsEx",
                            Bytes(Block(1, 11, 12, 13, false)));
    }
    const std::string leftover = SettingsFile() + ".new-12345-0";
    cttest::WriteFile(leftover, "cut short");
    CCommonTracerConfigEx config(false, true);
    SettingsStoreResult result = config.StoreSettingsChange(queue_444);
    EXPECT_TRUE(result.file);
    EXPECT_TRUE(result.user_registry);
    TRACE_CONFIG_SETTINGS file;
    ASSERT_TRUE(CCommonTracerConfigEx::ReadSettingsFile(file));
    EXPECT_EQ(Bytes(file), Bytes(c.file_after));
    std::string user, machine;
    ASSERT_TRUE(cfgtest::GetRegBinary(HKEY_CURRENT_USER, cfgtest::kSettingsKey, u"SettingsEx", &user));
    ASSERT_TRUE(cfgtest::GetRegBinary(HKEY_LOCAL_MACHINE, cfgtest::kSettingsKey, u"SettingsEx", &machine));
    EXPECT_EQ(user, Bytes(c.user_after));
    EXPECT_EQ(machine, Bytes(c.machine_after));
    EXPECT_FALSE(platform::FileExists(leftover));
    config.Close();  // its own block is no stored setting
  }
}

TEST_F(SettingsTest, RegistryValueOfWrongSize) {
  struct Case {
    const char* what;
    std::string value;
    std::string block;
  } cases[] = {
      {"24 bytes: too large, defaults", std::string(24, '\x05'), kDefaultBlock},
      {"20 bytes: taken whole", Bytes(Block(2, 7, 8, 9, true)), Bytes(Block(2, 7, 8, 9, true))},
      {"12 bytes: its own bytes only", Bytes(Block(0, 7, 8, 9, true)).substr(0, 12),
       Bytes(Block(0, 7, 8, 200, false))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cttest::TempRoot root;
    cfgtest::SetRegBinary(HKEY_CURRENT_USER, cfgtest::kSettingsKey, u"SettingsEx", c.value);
    CCommonTracerConfigEx config(false, true);
    EXPECT_EQ(cfgtest::AreaSettingsBytes(config), c.block);
  }
}

TEST_F(SettingsTest, SettingsReachBothStoresAtClose) {
  const std::string block = Bytes(Block(2, 4, 6, 8, true));
  {
    CCommonTracerConfigEx config(true, true);
    config.SetOutputIndex(2);
    config.SetFileCount(4);
    config.SetMaxFileSize(6);
    config.SetQueueLimit(8);
    config.SetSynchronous(true);
    std::string stored;
    EXPECT_FALSE(cfgtest::GetRegBinary(HKEY_CURRENT_USER, cfgtest::kSettingsKey, u"SettingsEx", &stored));
  }
  for (support::HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    std::string stored;
    ASSERT_TRUE(cfgtest::GetRegBinary(root, cfgtest::kSettingsKey, u"SettingsEx", &stored));
    EXPECT_EQ(stored, block);
  }
  // The next area takes them from the registry.
  CCommonTracerConfigEx config(true, true);
  EXPECT_EQ(cfgtest::AreaSettingsBytes(config), block);
}

// Runs as an ordinary user, for whom the machine store is not writable. With
// args (ready file, go file): reads the log switch, says so, and waits for the
// go before it builds its configuration.
CT_CHILD(store_as_user) {
  support::CCommonTracerLog::Instance();
  if (args.size() == 2) {
    cttest::WriteFile(args[0], "ready");
    CHILD_CHECK(cttest::WaitUntil([&] { return platform::FileExists(args[1]); }, 60000));
  }
  CCommonTracerConfigEx config(true, true);
  CHILD_CHECK(config.HasArea());
  config.SetQueueLimit(321);
  return 0;
}

TEST_F(SettingsTest, MachineStoreOnlyWhereWritable) {
  if (!platform::IsRoot()) GTEST_SKIP() << "needs root to run a child as an ordinary user";
  cfgtest::EnableLogSwitch();
  const cttest::ChildOptions as_user{.as_user = cttest::kUnprivilegedUser,
                                     .extra_env = {cfgtest::ChildLogEnv(), "XDG_CONFIG_HOME=/user-config"}};
  const std::string message =
      "CCommonTracerConfigEx::StoreSettingsInRegistry - can not store settings in registry";
  const std::string block = Bytes(Block(1, 10, 5000000, 321, false));

  // The key exists: it opens for reading, and the write is refused silently.
  const std::string before = Bytes(Block(0, 1, 2, 3, false));
  cfgtest::SetRegBinary(HKEY_LOCAL_MACHINE, cfgtest::kSettingsKey, u"SettingsEx", before);
  ASSERT_EQ(cttest::RunChild("store_as_user", {}, as_user), 0);
  std::vector<std::string> log = cfgtest::ReadChildLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "CCommonTracerConfigEx::StoreSettingsInRegistry"), log.end());
  EXPECT_EQ(std::find(log.begin(), log.end(), message), log.end());
  std::string stored;
  ASSERT_TRUE(cfgtest::GetRegBinary(HKEY_LOCAL_MACHINE, cfgtest::kSettingsKey, u"SettingsEx", &stored));
  EXPECT_EQ(stored, before);
  // The child's own user store got the block.
  const std::string xdg = platform::GetEnv("XDG_CONFIG_HOME");
  platform::SetEnv("XDG_CONFIG_HOME", "/user-config");
  std::string user_value;
  EXPECT_TRUE(cfgtest::GetRegBinary(HKEY_CURRENT_USER, cfgtest::kSettingsKey, u"SettingsEx", &user_value));
  EXPECT_EQ(user_value, block);
  xdg.empty() ? platform::UnsetEnv("XDG_CONFIG_HOME") : platform::SetEnv("XDG_CONFIG_HOME", xdg);

  // No key, and the user may not create it: the message. The log's own switch
  // lives below that key, so the key goes only once the child has read it.
  platform::RemoveFile(cfgtest::ChildLogPath());
  const std::string ready = platform::Root() + "/ready", go = platform::Root() + "/go";
  int pid = cttest::SpawnChild("store_as_user", {ready, go}, as_user);
  ASSERT_TRUE(cttest::WaitUntil([&] { return platform::FileExists(ready); }, 60000));
  support::CCommonRegistry autsw;
  ASSERT_TRUE(autsw.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\VANDREL\\AUTSW", false, true));
  ASSERT_TRUE(autsw.DeleteKey(u"TRACER", true));
  cttest::WriteFile(go, "go");
  ASSERT_EQ(cttest::WaitChild(pid), 0);
  log = cfgtest::ReadChildLog();
  EXPECT_NE(std::find(log.begin(), log.end(), message), log.end());
  EXPECT_FALSE(cfgtest::KeyExists(HKEY_LOCAL_MACHINE, kTracerKey));
}

TEST_F(SettingsTest, SettingsFolderAndRefusedFiles) {
  EXPECT_TRUE(CCommonTracerConfigEx::CreateSettingsFolder());
  EXPECT_TRUE(platform::IsDirectory(U8(CCommonTracerConfigEx::GetSettingsFolder())));
  EXPECT_TRUE(CCommonTracerConfigEx::CreateSettingsFolder()) << "an existing folder is fine";
  auto perms = std::filesystem::status(U8(CCommonTracerConfigEx::GetSettingsFolder())).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::others_write, std::filesystem::perms::others_write)
      << "every account may write the settings";

  cfgtest::LogCapture log;
  CCommonTracerConfigEx config(true, true);

  // A link planted in the shared folder is followed neither for writing nor for reading.
  const std::string target = platform::Root() + "/target";
  cttest::WriteFile(target, "untouched");
  std::filesystem::create_symlink(target, SettingsFile());
  config.StoreGeneralSettingToFile();
  EXPECT_TRUE(
      log.Contains("CCommonTracerConfigEx::StoreGeneralSettingToFile - Unable to write settings file"));
  EXPECT_FALSE(config.LoadGeneralSettingsFromFile());
  EXPECT_EQ(cttest::ReadFile(target), "untouched");
  std::filesystem::remove(SettingsFile());

  // A file that another holder has open is not openable.
  config.StoreGeneralSettingToFile();
  platform::File holder;
  ASSERT_TRUE(holder.Open(SettingsFile(), platform::File::Mode::kRead));
  ASSERT_TRUE(holder.TryLockExclusive());
  EXPECT_FALSE(config.LoadGeneralSettingsFromFile());
  holder.Close();
  EXPECT_TRUE(config.LoadGeneralSettingsFromFile());

  // A folder in the place of the file is no settings file.
  std::filesystem::remove(SettingsFile());
  std::filesystem::create_directory(SettingsFile());
  log.Clear();
  EXPECT_FALSE(config.LoadGeneralSettingsFromFile());
  EXPECT_TRUE(
      log.Contains("CCommonTracerConfigEx::LoadGeneralSettingsFromFile - Unable to open settings file: " +
                   SettingsFile()));

  // A settings folder that cannot be made.
  std::filesystem::remove_all(platform::ProgramDataFolder() + "/Vandrel");
  cttest::WriteFile(platform::ProgramDataFolder() + "/Vandrel", "a file, not a folder");
  log.Clear();
  config.StoreGeneralSettingToFile();
  EXPECT_TRUE(
      log.Contains("CCommonTracerConfigEx::StoreGeneralSettingToFile - Cannot create settings path: " +
                   U8(CCommonTracerConfigEx::GetSettingsFolder())));
  EXPECT_FALSE(CCommonTracerConfigEx::CreateSettingsFolder());
}

}  // namespace
