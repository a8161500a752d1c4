// The configuration under concurrent use, with real processes: stores
// against starts, several processes changing the tree at once, processes
// started together. Each test counts what went wrong, prints the count, and
// expects none.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "config/config_test_util.h"
#include "config/tracer_config.h"
#include "platform/file.h"
#include "platform/file_mapping.h"
#include "platform/paths.h"
#include "support/text.h"

namespace {

using cfgtest::U8;

std::string AppFolder() { return U8(CCommonTracerConfigEx::GetDefaultAppPath()); }

// The key of the n-th source of a writer: its letter and two digits.
std::u16string KeyOf(char letter, int n) {
  const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  return {static_cast<char16_t>(letter), static_cast<char16_t>(digits[n / 36]),
          static_cast<char16_t>(digits[n % 36])};
}

// The sources a walk from the root reaches, each once.
std::uint32_t Reachable(CCommonTracerConfigEx& config) {
  std::vector<bool> seen(kTraceSourceCount, false);
  std::vector<TRACE_SOURCE*> todo = {config.GetRootSource()};
  std::uint32_t count = 0;
  while (!todo.empty()) {
    TRACE_SOURCE* source = todo.back();
    todo.pop_back();
    std::uint32_t id = config.GetSourceTable()->GetIndex(source);
    if (source == nullptr || seen[id]) continue;
    seen[id] = true;
    ++count;
    for (TRACE_SOURCE* child = source->GetChild(); child != nullptr; child = source->GetChild(child)) {
      todo.push_back(child);
    }
  }
  return count;
}

std::uint32_t Used(CCommonTracerConfigEx& config) {
  std::uint32_t used = 0, free = 0;
  config.GetSourceCounts(used, free);
  return used;
}

// Writes "PLT" and 999 sources below it to the stored tree.
void StoreBigTree() {
  CCommonTracerConfigEx config(true, true);
  ASSERT_TRUE(config.HasArea());
  TRACE_SOURCE* plt = config.FindSource(nullptr, u"PLT", u"Plant", true);
  for (int i = 0; i < 999; ++i) ASSERT_NE(config.FindSource(plt, KeyOf('K', i).c_str(), u"k", true), plt);
  ASSERT_TRUE(config.Store());
}

// Whether a configuration holds the whole tree of StoreBigTree.
bool HoldsBigTree(CCommonTracerConfigEx& config) {
  TRACE_SOURCE* plt = config.FindSource(nullptr, u"PLT", nullptr, false);
  if (plt == nullptr || plt == config.GetRootSource() || Used(config) != 1001) return false;
  for (int i = 0; i < 999; i += 37) {
    if (config.FindSource(plt, KeyOf('K', i).c_str(), nullptr, false) == plt) return false;
  }
  return config.FindSource(plt, KeyOf('K', 998).c_str(), nullptr, false) != plt;
}

// Stores the stored tree again and again, as `tracectl level` does without an
// area (the tree read into a private block, then stored), until args[0] exists.
CT_CHILD(cfg_store_loop) {
  CCommonTracerConfigEx config(false, true);
  CHILD_CHECK(config.HasArea());
  config.Load();
  CHILD_CHECK(HoldsBigTree(config));
  cttest::WriteFile(args.at(1), "ready");
  while (!platform::FileExists(args.at(0))) CHILD_CHECK(config.Store());
  return 0;
}

class IntegrityTest : public cttest::RootedTest {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::MakeDirectories(AppFolder())); }
  std::string Path(const std::string& name) { return root_ / (name + "." + std::to_string(++files_)); }
  int files_ = 0;
};

TEST_F(IntegrityTest, StoresNeverTearTheFileThatStartsLoad) {
  StoreBigTree();
  const std::string stop = Path("stop"), ready = Path("ready");
  int storer = cttest::SpawnChild("cfg_store_loop", {stop, ready});
  ASSERT_TRUE(cttest::WaitUntil([&] { return platform::FileExists(ready); }, 30000));
  const int kStarts = 300;
  int torn = 0;
  for (int i = 0; i < kStarts; ++i) {
    // Each creates the area afresh (nobody else holds it) and loads the file.
    CCommonTracerConfigEx config(true, true);
    ASSERT_TRUE(config.HasArea());
    if (!HoldsBigTree(config)) ++torn;
  }
  cttest::WriteFile(stop, "stop");
  EXPECT_EQ(cttest::WaitChild(storer), 0);
  std::printf("torn loads: %d of %d starts\n", torn, kStarts);
  EXPECT_EQ(torn, 0);
}

// Adds its 100 sources below the root through the library's own operation,
// then removes every other one, once args[1] exists.
CT_CHILD(cfg_tree_worker) {
  CCommonTracerConfigEx config(true, true);
  CHILD_CHECK(config.HasArea());
  const char letter = args.at(0)[0];
  cttest::WriteFile(args.at(2), "ready");
  CHILD_CHECK(cttest::WaitUntil([&] { return platform::FileExists(args.at(1)); }, 30000));
  for (int i = 0; i < 100; ++i) config.FindSource(nullptr, KeyOf(letter, i).c_str(), u"w", true);
  for (int i = 0; i < 100; i += 2) {
    // Looked up and removed under one hold of the lock: a lookup alone takes
    // none, and may miss a source while others unlink and reuse slots beside it.
    CCommonSourceTableLock lock(config);
    CHILD_CHECK(lock.IsHeld());
    TRACE_SOURCE* source = config.FindSource(nullptr, KeyOf(letter, i).c_str(), nullptr, false);
    CHILD_CHECK(source != config.GetRootSource());
    CHILD_CHECK(config.RemoveSource(source));
  }
  return 0;
}

TEST_F(IntegrityTest, ProcessesChangingTheTreeAtOnceLoseNothing) {
  const int kWorkers = 4, kRounds = 10;
  int lost = 0, leaked = 0, stale = 0;
  for (int round = 0; round < kRounds; ++round) {
    CCommonTracerConfigEx config(true, true);  // holds the area for the round
    ASSERT_TRUE(config.HasArea());
    const std::string go = Path("go");
    std::vector<int> pids;
    std::vector<std::string> ready;
    for (int w = 0; w < kWorkers; ++w) {
      ready.push_back(Path("ready"));
      pids.push_back(cttest::SpawnChild("cfg_tree_worker",
                                        {std::string(1, static_cast<char>('A' + w)), go, ready.back()}));
    }
    for (const std::string& r : ready)
      ASSERT_TRUE(cttest::WaitUntil([&] { return platform::FileExists(r); }, 30000));
    cttest::WriteFile(go, "go");
    for (int pid : pids) EXPECT_EQ(cttest::WaitChild(pid), 0);
    for (int w = 0; w < kWorkers; ++w) {
      for (int i = 0; i < 100; ++i) {
        bool found = config.FindSource(nullptr, KeyOf(static_cast<char>('A' + w), i).c_str(), nullptr,
                                       false) != config.GetRootSource();
        if (i % 2 == 1 && !found) ++lost;
        if (i % 2 == 0 && found) ++stale;
      }
    }
    leaked += static_cast<int>(Used(config) - Reachable(config));
  }
  std::printf(
      "lost sources: %d, removed sources still there: %d, leaked slots: %d (%d rounds of %d processes)\n",
      lost, stale, leaked, kRounds, kWorkers);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(leaked, 0);
}

// Starts with the others once args[0] exists; 0 when it found the stored
// tree (PLT) and the stored settings (output 2, queue 321).
CT_CHILD(cfg_starter) {
  cttest::WriteFile(args.at(1), "ready");
  CHILD_CHECK(cttest::WaitUntil([&] { return platform::FileExists(args.at(0)); }, 30000));
  CCommonTracerConfigEx config(true, true);
  CHILD_CHECK(config.HasArea());
  int code = 0;
  TRACE_SOURCE* plt = config.FindSource(nullptr, u"PLT", nullptr, false);
  if (plt == nullptr || GetSourceIndex(plt) == 0) code |= 1;
  if (config.GetOutputIndex() != 2 || config.GetQueueLimit() != 321) code |= 2;
  cttest::WaitUntil([&] { return platform::FileExists(args.at(2)); }, 30000);
  return code;
}

TEST_F(IntegrityTest, ProcessesStartedTogetherFindTheTreeAndTheStoredSettings) {
  {
    CCommonTracerConfigEx config(true, true);
    config.FindSource(nullptr, u"PLT", u"Plant", true);
    ASSERT_TRUE(config.Store());
    config.SetOutputIndex(2);
    config.SetQueueLimit(321);
    config.StoreGeneralSettingToFile();
    config.Close();
  }
  const int kProcesses = 8, kRounds = 10;
  int without_tree = 0, wrong_settings = 0, starts = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string go = Path("go"), done = Path("done");
    std::vector<int> pids;
    std::vector<std::string> ready;
    for (int p = 0; p < kProcesses; ++p) {
      ready.push_back(Path("ready"));
      pids.push_back(cttest::SpawnChild("cfg_starter", {go, ready.back(), done}));
    }
    for (const std::string& r : ready)
      ASSERT_TRUE(cttest::WaitUntil([&] { return platform::FileExists(r); }, 30000));
    cttest::WriteFile(go, "go");
    // Every starter has checked once the area exists and a moment has passed;
    // they end together.
    cttest::WriteFile(done, "done");
    for (int pid : pids) {
      int code = cttest::WaitChild(pid);
      ASSERT_GE(code, 0);
      ASSERT_LE(code, 3);
      ++starts;
      if (code & 1) ++without_tree;
      if (code & 2) ++wrong_settings;
    }
  }
  std::printf("processes without the tree: %d, with the wrong settings: %d, of %d started in rounds of %d\n",
              without_tree, wrong_settings, starts, kProcesses);
  EXPECT_EQ(without_tree, 0);
  EXPECT_EQ(wrong_settings, 0);
}

// Tries to change the tree while the mutex's names hold something else.
CT_CHILD(cfg_change_without_lock) {
  CCommonTracerConfigEx config(true, true);
  CHILD_CHECK(config.HasArea());
  CHILD_CHECK(!config.LockSourceTable());
  const std::uint32_t count = config.GetSourceChangeCount();
  CHILD_CHECK(config.FindSource(nullptr, u"NEW", nullptr, true) == nullptr);
  TRACE_SOURCE* plt = config.FindSource(nullptr, u"PLT", nullptr, false);
  CHILD_CHECK(GetSourceIndex(plt) == 1);  // lookups take no lock
  CHILD_CHECK(!config.RemoveSource(plt));
  CHILD_CHECK(config.GetSourceChangeCount() == count);
  return 0;
}

// Anyone may put something else under the mutex's names: changes are then
// refused (nothing is changed without the lock), lookups go on.
TEST_F(IntegrityTest, WithoutTheChangeLockNothingIsChanged) {
  CCommonTracerConfigEx config(true, true);
  ASSERT_TRUE(config.HasArea());
  ASSERT_EQ(GetSourceIndex(config.FindSource(nullptr, u"PLT", u"Plant", true)), 1u);
  for (const char* name : {kConfigMutexGlobalName, kConfigMutexLocalName}) {
    const std::string path = platform::ObjectPath(name);
    platform::RemoveFile(path);
    ASSERT_TRUE(platform::MakeDirectories(path)) << path;
  }
  EXPECT_EQ(cttest::RunChild("cfg_change_without_lock"), 0);
  EXPECT_EQ(Used(config), 2u);
}

}  // namespace
