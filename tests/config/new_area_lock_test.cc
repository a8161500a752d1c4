// A new area is filled under the change lock, so that a change of the stored
// tree in progress is not lost to it; but anyone may make that lock look
// held or put something else under its names, and a process that starts
// then still gets its area, a little later.
#include <gtest/gtest.h>

#include <string>

#include "common/test_util.h"
#include "config/config_test_util.h"
#include "config/tracer_config.h"
#include "platform/file.h"
#include "platform/file_mapping.h"
#include "platform/process.h"

namespace {

// Holds the change lock, as a change of the stored tree does while no area
// exists, from args[0] ("ready") until args[1] exists.
CT_CHILD(cfg_hold_change_lock) {
  CCommonTracerConfigEx config(true, false);
  CHILD_CHECK(!config.HasArea());
  CHILD_CHECK(config.LockSourceTable());
  cttest::WriteFile(args.at(0), "ready");
  const bool stopped = cttest::WaitUntil([&] { return platform::FileExists(args.at(1)); }, 60000);
  config.UnlockSourceTable();
  return stopped ? 0 : 1;
}

class NewAreaLockTest : public cttest::RootedTest {};

TEST_F(NewAreaLockTest, ALockThatCannotBeHadDelaysTheAreaButNeverPreventsIt) {
  struct Case {
    const char* name;
    bool held;  // else the mutex's names hold folders
    const char* message;
  } cases[] = {
      {"held by another process", true,
       "CCommonTracerConfigEx::Create() \t Cannot take the mutex of the source table: the new area is filled "
       "without it"},
      {"names taken", false,
       "CCommonTracerConfigEx::Create() \t Cannot open the mutex of the source table: the new area is filled "
       "without it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cttest::TempRoot root;
    int holder = 0;
    const std::string stop = root / "stop";
    if (c.held) {
      const std::string ready = root / "ready";
      holder = cttest::SpawnChild("cfg_hold_change_lock", {ready, stop});
      ASSERT_TRUE(cttest::WaitUntil([&] { return platform::FileExists(ready); }, 30000));
    } else {
      for (const char* name : {kConfigMutexGlobalName, kConfigMutexLocalName}) {
        ASSERT_TRUE(platform::MakeDirectories(platform::ObjectPath(name)));
      }
    }
    {
      cfgtest::LogCapture log;
      CCommonTracerConfigEx config(true, true);
      EXPECT_TRUE(config.HasArea());
      ASSERT_NE(config.GetRootSource(), nullptr) << "the new area is filled all the same";
      EXPECT_TRUE(log.Contains(c.message));
    }
    if (holder) {
      cttest::WriteFile(stop, "stop");
      EXPECT_EQ(cttest::WaitChild(holder), 0);
    }
  }
}

}  // namespace
