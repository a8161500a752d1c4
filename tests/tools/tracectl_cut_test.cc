// Another account cuts the shared configuration area or plants a link
// under a shared object's name: tracectl still reaches the processes that
// run, and its status names what cannot be used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "channel/ring_format.h"
#include "common/test_util.h"
#include "config/tracer_config.h"
#include "platform/file.h"
#include "platform/file_mapping.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/text.h"
#include "tests/tools/tool_process.h"

namespace {

std::string Tracectl() { return tooltest::ToolPath("tracectl"); }

// The other account's doing. args: path, then a length or "link".
CT_CHILD(cut_spoil) {
  const std::string& path = args.at(0);
  if (args.at(1) == "link") return symlink("/nonexistent", path.c_str()) == 0 ? 0 : 2;
  const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW);
  if (fd < 0 || ftruncate(fd, std::stol(args.at(1))) != 0) return 3;
  close(fd);
  return 0;
}

// A traced process that holds the shared configuration: says so in the
// file args[0], then ends with 0 once its output index is args[1].
CT_CHILD(cut_old_client) {
  CCommonTracerConfigEx config(true, true);
  if (!config.HasArea()) return 10;
  cttest::WriteFile(args.at(0), "ready");
  const int want = std::stoi(args.at(1));
  return cttest::WaitUntil([&] { return config.GetOutputIndex() == want; }, 20000) ? 0 : 1;
}

class TracectlCutTest : public cttest::RootedTest {
 protected:
  void SetUp() override {
    if (!platform::IsRoot()) GTEST_SKIP() << "needs a second account";
    app_ = root_ / "app";
    ASSERT_TRUE(platform::MakeDirectories(app_));
    ASSERT_TRUE(platform::MakeDirectories(root_ / "tmp"));
    // The object folder as a machine has it: every account may add to it.
    ASSERT_TRUE(platform::MakeDirectories(platform::ObjectFolder()));
    ASSERT_EQ(chmod(platform::ObjectFolder().c_str(), 01777), 0);
  }

  // tracectl's standard output; its exit code must be 0.
  std::string Ctl(const std::vector<std::string>& args) {
    const std::string out = root_ / ("ctl." + std::to_string(++runs_));
    std::vector<std::string> argv = {"-c", "o=$1; shift; exec \"$0\" \"$@\" >\"$o\" 2>&1", Tracectl(), out};
    argv.insert(argv.end(), args.begin(), args.end());
    const int pid = platform::SpawnProcess("/bin/sh", argv);
    EXPECT_EQ(pid > 0 ? cttest::WaitChild(pid) : -1, 0) << args.at(0) << ": " << cttest::ReadFile(out);
    return cttest::ReadFile(out);
  }

  int Spoil(const std::string& path, const std::string& how) {
    return cttest::RunChild("cut_spoil", {path, how}, {.as_user = cttest::kUnprivilegedUser});
  }

  std::string app_;
  int runs_ = 0;
};

// Cut to 100 000 bytes (the settings stay, the tree is partly lost), the
// area must still be the one that tracectl and new processes use, or a
// change would reach none of the processes that run.
TEST_F(TracectlCutTest, ChangeReachesRunningProcessesAfterTheAreaWasCut) {
  Ctl({"register", app_});
  Ctl({"set", "output", "ring"});
  const std::string ready = root_ / "ready";
  const int client = cttest::SpawnChild("cut_old_client", {ready, "1"});
  ASSERT_TRUE(cttest::WaitUntil([&] { return platform::FileExists(ready); }, 30000));
  ASSERT_EQ(Spoil(platform::ObjectPath(kConfigGlobalName), "100000"), 0);

  const std::string set = Ctl({"set", "output", "files"});
  EXPECT_NE(set.find("they use it at once (the global shared area)"), std::string::npos) << set;
  EXPECT_EQ(cttest::WaitChild(client, 60000), 0) << "the running process still writes to the ring";
  EXPECT_FALSE(platform::FileExists(platform::ObjectPath(kConfigLocalName))) << "no second area";
}

// A link planted under a ring mutex's name: status names it, who put it
// there and what follows, before any process tries the ring.
TEST_F(TracectlCutTest, StatusNamesAPlantedSharedObject) {
  const std::string mutex = platform::ObjectPath(support::ToUtf8(trace_area::kWriterMutexName));
  ASSERT_EQ(Spoil(mutex, "link"), 0);
  const std::string status = Ctl({"status"});
  EXPECT_NE(status.find(mutex + " is a symbolic link (put there by uid "), std::string::npos) << status;
  EXPECT_NE(status.find("writer mutex"), std::string::npos) << status;
  EXPECT_EQ(status.find("No warnings."), std::string::npos) << status;
}

}  // namespace
