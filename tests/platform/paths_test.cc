/*
 * Checks the paths the platform layer derives from its environment, and the process facts that
 * other code leans on. The path tests change environment variables or install a TempRoot, then ask
 * for the paths again, so an answer kept from an earlier setting would show up as a mismatch. The
 * process tests need a second process: report_identity is a child body that RunChild starts by
 * name, and its verdict comes back as the exit code, while the last test forks directly.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/test_util.h"
#include "platform/process.h"

namespace {

TEST(PathsTest, FoldersFollowTheRoot) {
  cttest::TempRoot root;
  EXPECT_EQ(platform::Root(), root.path());
  EXPECT_EQ(platform::ObjectFolder(), root.path() + "/dev/shm");
  EXPECT_EQ(platform::TempFolder(), root.path() + "/tmp");
  EXPECT_EQ(platform::ProgramDataFolder(), root.path() + "/var/lib");
  EXPECT_EQ(platform::MachineRegistryFile(), root.path() + "/etc/vandrel/registry.reg");
}

TEST(PathsTest, RealPathsWithoutRoot) {
  platform::UnsetEnv("COMMONTRACER_ROOT");
  EXPECT_EQ(platform::ObjectFolder(), "/dev/shm");
  EXPECT_EQ(platform::TempFolder(), "/tmp");
  // Joined literally, this root would turn the folder into "//dev/shm".
  platform::SetEnv("COMMONTRACER_ROOT", "/");
  EXPECT_EQ(platform::ObjectFolder(), "/dev/shm") << "a root of / is no root";
  platform::UnsetEnv("COMMONTRACER_ROOT");
}

TEST(PathsTest, UserStoreFollowsXdgConfigHome) {
  cttest::TempRoot root;
  // The trailing slash must not be doubled when the rest of the path is appended.
  platform::SetEnv("XDG_CONFIG_HOME", "/home/u/cfg/");
  EXPECT_EQ(platform::UserRegistryFile(), root.path() + "/home/u/cfg/vandrel/registry.reg");
  // A relative value is passed over, and .config under HOME takes its place.
  platform::SetEnv("XDG_CONFIG_HOME", "relative");
  platform::SetEnv("HOME", "/home/u");
  EXPECT_EQ(platform::UserRegistryFile(), root.path() + "/home/u/.config/vandrel/registry.reg");
  platform::UnsetEnv("XDG_CONFIG_HOME");
}

CT_CHILD(report_identity) {
  // Exit code 0 when running unprivileged, 1 as root; argv passes through.
  if (args.size() != 1 || args[0] != "hello") return 3;
  return platform::IsRoot() ? 1 : 0;
}

TEST(ProcessTest, ChildRunsWithArgsAndDropsPrivileges) {
  EXPECT_EQ(cttest::RunChild("report_identity", {"hello"}, {.as_user = cttest::kUnprivilegedUser}), 0);
  EXPECT_EQ(cttest::RunChild("report_identity", {"other"}), 3);
  if (platform::IsRoot()) {
    EXPECT_EQ(cttest::RunChild("report_identity", {"hello"}), 1);
  }
}

TEST(ProcessTest, ExecutablePathAndIds) {
  EXPECT_NE(platform::ExecutablePath().find("platform_tests"), std::string::npos);
  EXPECT_GT(platform::ProcessId(), 0u);
  EXPECT_GT(platform::ThreadId(), 0u);
}

TEST(ProcessTest, IdsAreTheChildsOwnAfterFork) {
  const std::uint32_t parent = platform::ProcessId();
  // Without these calls before the fork, the child would be the first to ask and could not show a
  // stale id.
  platform::ThreadId();  // both ids are now kept
  pid_t pid = fork();
  if (pid == 0) {
    const bool fresh = platform::ProcessId() == static_cast<std::uint32_t>(getpid()) &&
                       platform::ThreadId() == static_cast<std::uint32_t>(syscall(SYS_gettid));
    // _exit skips exit handlers and stdio flushing, so the child does not repeat what belongs to
    // the test runner.
    _exit(fresh ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(platform::ProcessId(), parent);
  EXPECT_EQ(platform::ProcessId(), static_cast<std::uint32_t>(getpid()));
}

}  // namespace
