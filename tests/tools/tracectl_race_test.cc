// A tree change made while no traced process runs, racing a process that
// starts at that moment and creates the shared area: the change must reach
// both the area and the stored tree, whichever of the two comes first.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "config/tracer_config.h"
#include "platform/file.h"
#include "platform/file_mapping.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/text.h"
#include "tests/config/tracer_config_test_helper.h"
#include "tests/tools/tool_process.h"

namespace {

std::string Tracectl() { return tooltest::ToolPath("tracectl"); }

// Starts tracectl with its output in base.out and base.err.
int SpawnTracectl(const std::string& base, const std::vector<std::string>& args) {
  return tooltest::StartTool("tracectl", base + ".out", base + ".err", args);
}

bool Exists(const std::string& path) { return platform::FileExists(path); }

// A process that starts while the tree is changed and creates the area.
// args: "pause" or "free", a folder for the files it and the test exchange,
// the key to look for. "pause": once its new area is filled and before
// anyone can see it, it says "filled" and waits for "go". "free": it says
// "waiting" and starts at "start", together with the change. Once it holds
// the area it says "ready"; at "check" it writes into "seen" whether its
// area holds the key; it ends at "stop".
CT_CHILD(race_client) {
  const std::string& dir = args.at(1);
  if (args.at(0) == "pause") {
    CCommonTracerConfigTestHelper::SetNewAreaFilledHook([dir] {
      cttest::WriteFile(dir + "/filled", "filled");
      cttest::WaitUntil([&] { return Exists(dir + "/go"); }, 60000);
    });
  } else {
    cttest::WriteFile(dir + "/waiting", "waiting");
    if (!cttest::WaitUntil([&] { return Exists(dir + "/start"); }, 60000)) return 11;
  }
  CCommonTracerConfigEx config(true, true);
  if (!config.HasArea()) return 10;
  cttest::WriteFile(dir + "/ready", "ready");
  if (!cttest::WaitUntil([&] { return Exists(dir + "/check"); }, 60000)) return 12;
  TRACE_SOURCE* root = config.GetRootSource();
  const std::u16string key = support::FromUtf8(args.at(2));
  cttest::WriteFile(dir + "/seen", root != nullptr && root->FindChild(key.c_str()) != nullptr ? "yes" : "no");
  return cttest::WaitUntil([&] { return Exists(dir + "/stop"); }, 60000) ? 0 : 13;
}

class TracectlRaceTest : public cttest::RootedTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Exists(Tracectl())) << "build the tracectl target first";
    app_ = root_ / "app";
    ASSERT_TRUE(platform::MakeDirectories(app_));
    ASSERT_TRUE(platform::MakeDirectories(root_ / "tmp"));
    EXPECT_EQ(Run({"register", app_}), 0);
  }

  // Runs tracectl to its end: its exit code; its output in *out.
  int Run(const std::vector<std::string>& args, std::string* out = nullptr) {
    const std::string base = root_ / ("ctl." + std::to_string(++runs_));
    const int code = cttest::WaitChild(SpawnTracectl(base, args));
    if (out) *out = cttest::ReadFile(base + ".out") + cttest::ReadFile(base + ".err");
    return code;
  }

  static bool AreaExists() {
    return Exists(platform::ObjectPath(kConfigGlobalName)) || Exists(platform::ObjectPath(kConfigLocalName));
  }

  // Whether a thread sleeps on the change mutex: its waiters word
  // (doc/ring_format.md, "The mutexes").
  static bool SomeoneWaitsForTheChangeLock() {
    const std::string bytes = cttest::ReadFile(platform::ObjectPath(kConfigMutexGlobalName));
    std::uint32_t waiters = 0;
    if (bytes.size() >= 20) std::memcpy(&waiters, bytes.data() + 16, sizeof waiters);
    return waiters != 0;
  }

  // Whether the first level of the stored tree holds the key, as a process
  // that starts now loads it.
  static bool StoredTreeHolds(const std::string& key) {
    CCommonTracerConfigEx stored(false, true, /*bLookOnly=*/true);
    stored.Load();
    TRACE_SOURCE* root = stored.GetRootSource();
    return root != nullptr && root->FindChild(support::FromUtf8(key).c_str()) != nullptr;
  }

  std::string app_;
  int runs_ = 0;
};

// Each round adds a key while a process starts and creates the area. With
// "pause" the process has filled its area from the stored tree and not yet
// let anyone see it when tracectl starts; it goes on once tracectl ended or
// waits for the change lock. With "free" both start at the same moment.
// Then the area the process holds must have the key, a further change made
// while that area exists must keep it in the stored tree, and so must every
// key added before.
TEST_F(TracectlRaceTest, ATreeChangeReachesAnAreaCreatedAtTheSameMoment) {
  struct Mode {
    const char* name;
    int rounds;
  } modes[] = {{"pause", 10}, {"free", 40}};
  std::vector<std::string> added;
  for (const Mode& mode : modes) {
    int area_lacked = 0, file_lacked = 0, failed = 0;
    for (int round = 0; round < mode.rounds; ++round) {
      SCOPED_TRACE(std::string(mode.name) + " round " + std::to_string(round));
      ASSERT_TRUE(cttest::WaitUntil([] { return !AreaExists(); }, 30000)) << "the last round's area is gone";
      const std::string key = {mode.name[0] == 'p' ? 'P' : 'F', static_cast<char>('0' + round / 10),
                               static_cast<char>('0' + round % 10)};
      const std::string dir = root_ / ("race." + key);
      ASSERT_TRUE(platform::MakeDirectories(dir));
      const int client = cttest::SpawnChild("race_client", {mode.name, dir, key});
      const std::string base = root_ / ("add." + key);
      int ctl = 0;
      if (mode.name[0] == 'p') {
        ASSERT_TRUE(cttest::WaitUntil([&] { return Exists(dir + "/filled"); }, 30000));
        ctl = SpawnTracectl(base, {"add", key, "racing"});
        int code = -1;
        ASSERT_TRUE(cttest::WaitUntil(
            [&] {
              if (code < 0) code = platform::WaitProcess(ctl, 0);
              return code >= 0 || SomeoneWaitsForTheChangeLock();
            },
            30000));
        cttest::WriteFile(dir + "/go", "go");
        if (code < 0) code = cttest::WaitChild(ctl);
        if (code != 0) ++failed;
      } else {
        ASSERT_TRUE(cttest::WaitUntil([&] { return Exists(dir + "/waiting"); }, 30000));
        ctl = SpawnTracectl(base, {"add", key, "racing"});
        cttest::WriteFile(dir + "/start", "start");
        if (cttest::WaitChild(ctl) != 0) ++failed;
      }
      const std::string said = cttest::ReadFile(base + ".out") + cttest::ReadFile(base + ".err");
      EXPECT_NE(said.find("Stored: yes"), std::string::npos) << said;
      added.push_back(key);

      ASSERT_TRUE(cttest::WaitUntil([&] { return Exists(dir + "/ready"); }, 30000));
      cttest::WriteFile(dir + "/check", "check");
      // Its content, not its name: the file exists before it is written.
      std::string answer;
      ASSERT_TRUE(
          cttest::WaitUntil([&] { return !(answer = cttest::ReadFile(dir + "/seen")).empty(); }, 30000));
      const bool seen = answer == "yes";
      if (!seen) ++area_lacked;
      EXPECT_TRUE(seen) << "the live area lacks " << key << "; tracectl said:\n" << said;
      // A change while the area exists stores the area's tree.
      std::string out;
      EXPECT_EQ(Run({"level", "/", "+D"}, &out), 0) << out;
      cttest::WriteFile(dir + "/stop", "stop");
      EXPECT_EQ(cttest::WaitChild(client), 0);
      const bool stored = StoredTreeHolds(key);
      if (!stored) ++file_lacked;
      EXPECT_TRUE(stored) << "the stored tree lost " << key;
    }
    std::printf("%s: in %d rounds, %d areas lacked the key, %d stored trees lost one, %d adds failed\n",
                mode.name, mode.rounds, area_lacked, file_lacked, failed);
    EXPECT_EQ(area_lacked, 0);
    EXPECT_EQ(file_lacked, 0);
    EXPECT_EQ(failed, 0);
  }
  for (const std::string& key : added) EXPECT_TRUE(StoredTreeHolds(key)) << key;
}

}  // namespace
