// The shared configuration area: one area for every process, created by the
// first, opened by the others, discarded with its last holder.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/test_util.h"
#include "config/config_test_util.h"
#include "config/tracer_config.h"
#include "platform/file.h"
#include "platform/file_mapping.h"
#include "platform/paths.h"
#include "support/text.h"

namespace {

using cfgtest::KeyPath;
using cfgtest::U8;

// The file behind the global area; the tests take its presence to mean that the area exists.
std::string GlobalFile() { return platform::ObjectPath(kConfigGlobalName); }
std::string LocalFile() { return platform::ObjectPath(kConfigLocalName); }
std::string AppFolder() { return U8(CCommonTracerConfigEx::GetDefaultAppPath()); }

// Opens the area the parent created, checks what the parent put there, then
// changes one setting and waits for the parent to change another.
CT_CHILD(open_and_share) {
  CCommonTracerConfigEx config(true, true);
  CHILD_CHECK(config.HasArea());
  CHILD_CHECK(config.GetOutputIndex() == 2);
  TRACE_SOURCE* plt = config.FindSource(nullptr, u"PLT", nullptr, false);
  CHILD_CHECK(plt != nullptr && plt != config.GetRootSource());
  CHILD_CHECK(std::u16string(plt->szName) == u"Platform");
  TRACE_SOURCE* pmp = config.FindSource(plt, u"PMP", nullptr, false);
  CHILD_CHECK(KeyPath(pmp) == u"PLT\\PMP");
  // The root has slot 0, PLT slot 1 and PMP slot 2, in the order the parent added them.
  CHILD_CHECK(GetSourceIndex(pmp) == 2);
  // Tells the parent that the checks above are done: it polls for 77 and only then sets the file
  // count to 33, which the next line waits for.
  config.SetQueueLimit(77);
  CHILD_CHECK(cttest::WaitUntil([&] { return config.GetFileCount() == 33; }, 60000));
  return 0;
}

// Creates the area afresh after everyone closed it: args are the expected
// output index, queue limit and file count.
CT_CHILD(create_afresh) {
  // Must come before the constructor, which creates the file again.
  CHILD_CHECK(!platform::FileExists(GlobalFile()));
  CCommonTracerConfigEx config(true, true);
  CHILD_CHECK(config.HasArea());
  CHILD_CHECK(config.GetOutputIndex() == std::stoi(args.at(0)));
  CHILD_CHECK(config.GetQueueLimit() == std::stoul(args.at(1)));
  CHILD_CHECK(config.GetFileCount() == std::stoul(args.at(2)));
  TRACE_SOURCE* plt = config.FindSource(nullptr, u"PLT", nullptr, false);
  // No name is passed in this process, so Platform can only have come back from storage.
  CHILD_CHECK(GetSourceIndex(plt) == 1 && std::u16string(plt->szName) == u"Platform");
  // The probe starts all zero, so its key ends after PMP. The path names the parent, and the probe
  // gives the key looked for below it.
  TRACE_SOURCE probe{};
  probe.szKey[0] = u'P', probe.szKey[1] = u'M', probe.szKey[2] = u'P';
  TRACE_SOURCE* pmp = config.FindSourceByPath(u"PLT", &probe);
  CHILD_CHECK(GetSourceIndex(pmp) == 2 && std::u16string(pmp->szName) == u"Pump");
  return 0;
}

// What the last process rebuilds the area from: the settings file, or the registry once that file
// is removed.
enum class ThirdReads { kSettingsFile, kRegistry };

class AreaAcrossProcessesTest : public cttest::RootedTest,
                                public ::testing::WithParamInterface<ThirdReads> {};

// This process creates the area, shares it with one child, saves it and lets it go; a second child
// then has to build it again with the values 2, 77 and 33 and both sources. The children's logs
// show which way each of them took.
TEST_P(AreaAcrossProcessesTest, SharedWhileOpenAndRebuiltFromStorageAfterwards) {
  cfgtest::EnableLogSwitch();
  platform::MakeDirectories(AppFolder());
  {
    // The scope bounds the life of the first holder: when it ends, after the child has gone, no
    // holder is left.
    CCommonTracerConfigEx first(true, true);
    ASSERT_TRUE(first.HasArea());
    ASSERT_TRUE(platform::FileExists(GlobalFile()));
    first.SetOutputIndex(2);
    TRACE_SOURCE* plt = first.FindSource(nullptr, u"PLT", u"Platform", true);
    ASSERT_EQ(GetSourceIndex(first.FindSource(plt, u"PMP", u"Pump", true)), 2u);

    int pid =
        cttest::SpawnChild("open_and_share", {}, {.as_user = "", .extra_env = {cfgtest::ChildLogEnv()}});
    EXPECT_TRUE(cttest::WaitUntil([&] { return first.GetQueueLimit() == 77; }, 60000))
        << "the child's change is seen here at once";
    first.SetFileCount(33);
    // Has to follow the file count, which the child waits for before it ends, and to precede the
    // end of the scope, or the child could still hold the area when the file is checked.
    EXPECT_EQ(cttest::WaitChild(pid), 0);
    std::vector<std::string> child_log = cfgtest::ReadChildLog();
    EXPECT_NE(std::find(child_log.begin(), child_log.end(),
                        "CCommonTracerConfigEx::Access() \t traceconfig.dat opened from " + AppFolder()),
              child_log.end());

    // Saved while the area is still open and after both processes made their changes, so the
    // stored values are 2, 77 and 33.
    first.StoreAll();  // the registry and "Settings.dat"
    EXPECT_TRUE(first.Store());
  }
  EXPECT_FALSE(platform::FileExists(GlobalFile())) << "discarded with its last holder";

  // The registry gets a block without 77 or 33, so a child that took its settings from there would
  // fail its checks.
  if (GetParam() == ThirdReads::kSettingsFile) {
    // The file wins over the registry.
    cfgtest::SetRegBinary(support::HKEY_CURRENT_USER, cfgtest::kSettingsKey, u"SettingsEx",
                          cfgtest::Bytes(cfgtest::Block(0, 1, 2, 3, false)));
  } else {
    // Leaves the registry copy written by StoreAll to load from.
    ASSERT_TRUE(platform::RemoveFile(U8(CCommonTracerConfigEx::GetSettingsFilePath())));
  }
  // Drops the first child's log, so that the lines checked below come from create_afresh alone.
  platform::RemoveFile(cfgtest::ChildLogPath());
  EXPECT_EQ(cttest::RunChild("create_afresh", {"2", "77", "33"},
                             {.as_user = "", .extra_env = {cfgtest::ChildLogEnv()}}),
            0);
  std::vector<std::string> child_log = cfgtest::ReadChildLog();
  for (const char* expected : {"CCommonTracerConfigEx::Access() \t Trying to create new traceconfig.dat.",
                               "CCommonTracerConfigEx::Load() \t Version from FileHeader is OK."}) {
    EXPECT_NE(std::find(child_log.begin(), child_log.end(), expected), child_log.end()) << expected;
  }
  // Checked both ways: the line must be there in the registry case and absent in the file case.
  bool read_registry = std::find(child_log.begin(), child_log.end(),
                                 "CCommonTracerConfigEx::LoadSettingsFromRegistry") != child_log.end();
  EXPECT_EQ(read_registry, GetParam() == ThirdReads::kRegistry);
}

INSTANTIATE_TEST_SUITE_P(SettingsSource, AreaAcrossProcessesTest,
                         ::testing::Values(ThirdReads::kSettingsFile, ThirdReads::kRegistry),
                         [](const ::testing::TestParamInfo<ThirdReads>& info) {
                           return info.param == ThirdReads::kSettingsFile ? "FromSettingsFile"
                                                                          : "FromRegistry";
                         });

class AreaTest : public cttest::RootedTest {};

TEST_F(AreaTest, FirstProcessLogsEachStepOfCreation) {
  cfgtest::LogCapture log;
  CCommonTracerConfigEx config(true, true);
  ASSERT_TRUE(config.HasArea());
  std::string app = AppFolder();
  std::string settings = U8(CCommonTracerConfigEx::GetSettingsFilePath());
  const std::string steps[] = {
      "Tracer AppPath --> Used default: " + app,
      "CCommonTracerConfigEx::Open",
      "CCommonTracerConfigEx::Open -> Online mode",
      "CCommonTracerConfigEx::Access() \t Couldn't open traceconfig.dat from " + app,
      "CCommonTracerConfigEx::Access() \t Trying to create new traceconfig.dat.",
      "CCommonTracerConfigEx::Create",
      "CCommonTracerConfigEx::LoadGeneralSettingsFromFile",
      "CCommonTracerConfigEx::LoadGeneralSettingsFromFile - Unable to open settings file: " + settings,
      "CCommonTracerConfigEx::LoadSettingsFromRegistry",
      "CCommonTracerConfigEx::Load() \t Trying to load " + app + "/traceconfig.dat",
  };
  // One past the last match, so a step logged too early is not found: after a match at 3 the
  // search goes on from 4. A missing step leaves it unchanged, and the later steps are still
  // checked.
  int at = 0;
  for (const std::string& step : steps) {
    int found = log.IndexOf(step, at);
    EXPECT_GE(found, at) << "missing or out of order: " << step;
    if (found >= 0) at = found + 1;
  }
  EXPECT_EQ(at, static_cast<int>(log.Messages().size())) << "nothing after the load attempt";

  // Open on an object that has its area: true, and nothing logged.
  log.Clear();
  EXPECT_TRUE(config.Open());
  EXPECT_TRUE(log.Messages().empty());
  // A second object of the same process opens the same area.
  CCommonTracerConfigEx second(true, true);
  EXPECT_TRUE(log.Contains("CCommonTracerConfigEx::Access() \t traceconfig.dat opened from " + app));
  // Depends on the Clear above, since the first object logged this very line.
  EXPECT_FALSE(log.Contains("CCommonTracerConfigEx::Create"));
  config.SetMaxFileSize(4242);
  EXPECT_EQ(second.GetMaxFileSize(), 4242u);
}

TEST_F(AreaTest, GlobalNameUnavailableFallsBackToLocal) {
  // Something that is no mapping stands under the global name.
  std::filesystem::create_directories(GlobalFile());
  cfgtest::LogCapture log;
  CCommonTracerConfigEx config(true, true);
  ASSERT_TRUE(config.HasArea());
  EXPECT_TRUE(platform::FileExists(LocalFile()));
  EXPECT_TRUE(
      log.Contains("CCommonTracerConfigEx::Access() \t Couldn't open traceconfig.dat from " + AppFolder()));
  EXPECT_EQ(config.GetOutputIndex(), 1);

  CCommonTracerConfigEx second(true, true);
  EXPECT_TRUE(log.Contains("CCommonTracerConfigEx::Access() \t traceconfig.dat opened from " + AppFolder()));
  // Differs from the value 1 seen above, so the 0 read through the second object must come from
  // this write.
  config.SetOutputIndex(0);
  EXPECT_EQ(second.GetOutputIndex(), 0) << "both use the local area";
}

TEST_F(AreaTest, ObjectWithoutAreaReportsNothingAndIgnoresSetters) {
  CCommonTracerConfigEx config(true, false);
  ASSERT_FALSE(config.HasArea());
  config.SetOutputIndex(2);
  config.SetFileCount(5);
  config.SetMaxFileSize(5);
  config.SetQueueLimit(5);
  config.SetSynchronous(true);
  // -1 and not 0, because 0 is an output index that can be set.
  EXPECT_EQ(config.GetOutputIndex(), -1);
  EXPECT_EQ(config.GetFileCount(), 0u);
  EXPECT_EQ(config.GetMaxFileSize(), 0u);
  EXPECT_EQ(config.GetQueueLimit(), 0u);
  EXPECT_FALSE(config.IsSynchronous());
  EXPECT_EQ(config.GetRootSource(), nullptr);
  EXPECT_EQ(config.FindSource(nullptr, u"PLT", nullptr, true), nullptr);
  std::uint32_t used = 7, free = 7;
  EXPECT_FALSE(config.GetSourceCounts(used, free));
  EXPECT_FALSE(config.Store());
  EXPECT_FALSE(config.LoadGeneralSettingsFromFile());
  EXPECT_FALSE(platform::FileExists(GlobalFile()));
  EXPECT_EQ(U8(config.GetLogPath()), AppFolder() + "/Logs") << "the folders are resolved all the same";

  // Attaching later works, and closing again returns to the empty state.
  EXPECT_TRUE(config.Initialize());
  // The default and not 5: the setters called without an area left nothing behind.
  EXPECT_EQ(config.GetQueueLimit(), 200u);
  config.Close();
  EXPECT_EQ(config.GetQueueLimit(), 0u);
  EXPECT_EQ(CurrentSourceTable(), nullptr) << "the process-wide table went with the area";
}

// Pins the bytes that processes share: 20 bytes of settings, the table from 20 with its bitmap at
// 24, and slots of 160 bytes from 152. Up to the spare bytes at 163992 that makes 163840 / 160 =
// 1024 slots, which fits the 128 bytes, or 1024 bits, between 24 and 152.
TEST_F(AreaTest, LayoutOfTheSharedMemory) {
  CCommonTracerConfigEx config(true, true);
  ASSERT_TRUE(config.HasArea());
  config.SetOutputIndex(2);
  // Each value has four different bytes, so a wrong byte order or a swapped field shows:
  // 0x11223344 lies in the file as 44 33 22 11.
  config.SetFileCount(0x11223344);
  config.SetMaxFileSize(0x55667788);
  config.SetQueueLimit(0x0A0B0C0D);
  config.SetSynchronous(true);
  TRACE_SOURCE* plt = config.FindSource(nullptr, u"PLT", u"Pl", true);
  plt->dwLevelMask = 0x3F;
  config.FindSource(plt, u"PMP", nullptr, true);

  std::string bytes = cttest::ReadFile(GlobalFile());
  ASSERT_EQ(bytes.size(), 164000u);
  // The length is given because the text holds NULs; without it the string would end after the
  // first byte.
  const std::string settings("\x02\0\0\0\x44\x33\x22\x11\x88\x77\x66\x55\x0D\x0C\x0B\x0A\x01\0\0\0", 20);
  EXPECT_EQ(bytes.substr(0, 20), settings);
  EXPECT_EQ(bytes.substr(24, 4), std::string("\x07\0\0\0", 4)) << "bitmap: slots 0, 1, 2";
  auto slot = [&](int i) { return bytes.substr(152 + 160 * i, 160); };
  // Widens ASCII to little-endian UTF-16, so PLT gives 6 bytes; the 2-byte terminator is added
  // where it is compared.
  auto utf16 = [](const char* text) {
    std::string out;
    for (; *text; ++text) out += std::string{*text, '\0'};
    return out;
  };
  EXPECT_EQ(slot(0).substr(4, 4), std::string("\x03\0\0\0", 4));
  EXPECT_EQ(slot(0).substr(16, 28), utf16("Trace Sources") + std::string(2, '\0'));
  EXPECT_EQ(slot(0).substr(152, 4), std::string("\x01\0\0\0", 4)) << "root's first child";
  EXPECT_EQ(slot(1).substr(4, 4), std::string("\x3F\0\0\0", 4));
  EXPECT_EQ(slot(1).substr(8, 8), utf16("PLT") + std::string(2, '\0'));
  EXPECT_EQ(slot(1).substr(16, 6), utf16("Pl") + std::string(2, '\0'));
  // Parent 0 is the root and first child 2 is PMP; the last four bytes are zero.
  EXPECT_EQ(slot(1).substr(148, 12), std::string("\0\0\0\0\x02\0\0\0\0\0\0\0", 12));
  EXPECT_EQ(slot(2).substr(148, 4), std::string("\x01\0\0\0", 4)) << "PMP's parent";
  EXPECT_EQ(bytes.substr(163992), std::string(8, '\0')) << "the spare bytes are never written";
}

TEST_F(AreaTest, OfflineUsesAPrivateBlock) {
  CCommonTracerConfigEx offline(false, true);
  ASSERT_TRUE(offline.HasArea());
  EXPECT_FALSE(platform::FileExists(GlobalFile()));
  EXPECT_EQ(offline.GetOutputIndex(), 1);
  EXPECT_EQ(offline.GetMaxFileSize(), 5000000u);
  EXPECT_NE(offline.GetRootSource(), nullptr);
  EXPECT_EQ(CurrentSourceTable(), offline.GetSourceTable());

  EXPECT_TRUE(offline.Reopen(true));
  EXPECT_TRUE(offline.IsOnline());
  EXPECT_TRUE(platform::FileExists(GlobalFile()));
  offline.SetQueueLimit(9);
  CCommonTracerConfigEx online(true, true);
  EXPECT_EQ(online.GetQueueLimit(), 9u);

  EXPECT_TRUE(offline.Reopen(false));
  EXPECT_FALSE(offline.IsOnline());
  EXPECT_EQ(offline.GetQueueLimit(), 200u) << "a new private block, not the shared area";
  // The shared area lives on with its 9, because this object still holds it.
  EXPECT_EQ(online.GetQueueLimit(), 9u);
}

}  // namespace

namespace {

// A thread that still holds a source when the process closes its area at exit
// reads every level as off instead of faulting.
CT_CHILD(source_read_after_exit_close) {
  CCommonTracerConfigEx config(true, true);
  TRACE_SOURCE* pPmp = config.FindSource(nullptr, u"PMP", nullptr, true);
  if (pPmp == nullptr) return 2;
  // Not zero, so that a 0 read after the close can only come from the close.
  pPmp->dwLevelMask = 0x3F;
  config.CloseLeavingZeros();
  if (config.HasArea()) return 3;
  // volatile makes the compiler really read the memory here, which is the access under test.
  const volatile std::uint32_t* pMask = &pPmp->dwLevelMask;
  return *pMask == 0 ? 0 : 4;  // a fault here ends the child with SIGSEGV
}

TEST_F(AreaTest, ClosingAtExitLeavesSourcesReadableAsOff) {
  // Run in a child, so that a fault ends that process and not the test program; it would show as
  // 128 + the signal instead of 0.
  EXPECT_EQ(cttest::RunChild("source_read_after_exit_close"), 0);
  EXPECT_FALSE(platform::FileExists(GlobalFile())) << "the last holder still discards the area";
}

}  // namespace
