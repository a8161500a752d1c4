/*
 * Checks where debug text ends up: on standard error, in a file, nowhere, or with a hook set in
 * the process. The tests choose the channel through COMMONTRACER_DEBUG_OUTPUT, often changing it
 * between two calls, then compare the exact bytes that arrived. Child processes get the same
 * variable through their spawn options and write to one shared file. Variable and hook belong to
 * the whole process, so the fixture clears both after each of its tests.
 */
#include "platform/debug_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

// Standard error redirected to a file for the life of the object.
class CapturedStderr {
 public:
  // Flushes first, so that text still buffered goes to the old target. saved_ keeps that target
  // open while descriptor 2 points at the file; fd itself is then no longer needed.
  explicit CapturedStderr(const std::string& path) : path_(path) {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~CapturedStderr() { Restore(); }
  // May be called repeatedly: saved_ is -1 once standard error is back, so the destructor's later
  // call only reads the file again.
  std::string Restore() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
    return cttest::ReadFile(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

class DebugOutputTest : public cttest::RootedTest {
 protected:
  void TearDown() override {
    platform::SetDebugOutputHook(nullptr);
    platform::UnsetEnv("COMMONTRACER_DEBUG_OUTPUT");
  }
};

TEST_F(DebugOutputTest, StandardErrorByDefaultAndNothingForNone) {
  platform::UnsetEnv("COMMONTRACER_DEBUG_OUTPUT");
  CapturedStderr err(root_ / "stderr");
  // Two calls make up one line: neither adds a line end of its own, and the UTF-8 bytes and the CR
  // LF must arrive unchanged.
  platform::OutputDebugText("caf\xC3\xA9 \xE2\x82\xAC");
  platform::OutputDebugText("\r\n");
  platform::SetEnv("COMMONTRACER_DEBUG_OUTPUT", "none");
  platform::OutputDebugText("dropped");
  EXPECT_EQ(err.Restore(), "caf\xC3\xA9 \xE2\x82\xAC\r\n");
}

TEST_F(DebugOutputTest, FileChannelAppendsAndIsReadAtEveryCall) {
  const std::string a = root_ / "a.log";
  const std::string b = root_ / "b.log";
  cttest::WriteFile(a, "before\n");
  platform::SetEnv("COMMONTRACER_DEBUG_OUTPUT", a);
  platform::OutputDebugText("one");
  platform::OutputDebugText("\r\n");
  platform::SetEnv("COMMONTRACER_DEBUG_OUTPUT", b);
  platform::OutputDebugText("two");
  platform::SetEnv("COMMONTRACER_DEBUG_OUTPUT", a);
  // Coming back to a file must append: "three" lands behind the earlier texts instead of replacing
  // them.
  platform::OutputDebugText("three");
  EXPECT_EQ(cttest::ReadFile(a), "before\none\r\nthree");
  EXPECT_EQ(cttest::ReadFile(b), "two");
}

// The file stays open between texts (one open per record would cost more
// than the write); a file removed meanwhile is made again.
TEST_F(DebugOutputTest, FileChannelKeepsItsFileOpen) {
  const std::string a = root_ / "kept.log";
  platform::SetEnv("COMMONTRACER_DEBUG_OUTPUT", a);
  // Counts this process's open descriptors on the file: 0 means it was closed, 2 that it was
  // opened again without closing the first.
  auto held = [&] {
    const std::vector<std::string> files = platform::OpenFilesOf(platform::ProcessId());
    return std::count(files.begin(), files.end(), a);
  };
  platform::OutputDebugText("one\n");
  EXPECT_EQ(held(), 1) << "open after the first text";
  platform::OutputDebugText("two\n");
  EXPECT_EQ(held(), 1) << "the same file, not a second one";
  EXPECT_EQ(cttest::ReadFile(a), "one\ntwo\n");
  // Only the name goes; a descriptor still open would take "three" into a file nobody can find by
  // path.
  std::remove(a.c_str());
  platform::OutputDebugText("three\n");
  EXPECT_EQ(cttest::ReadFile(a), "three\n");
  platform::SetEnv("COMMONTRACER_DEBUG_OUTPUT", root_ / "other.log");
  platform::OutputDebugText("four\n");
  EXPECT_EQ(held(), 0) << "let go once the variable names another file";
}

TEST(DebugOutputPriority, EachPriorityHasItsSyslogLevel) {
  const std::pair<platform::DebugPriority, int> cases[] = {{platform::DebugPriority::kError, 3},
                                                           {platform::DebugPriority::kWarning, 4},
                                                           {platform::DebugPriority::kNotice, 5},
                                                           {platform::DebugPriority::kInfo, 6},
                                                           {platform::DebugPriority::kDebug, 7}};
  for (const auto& [priority, level] : cases) EXPECT_EQ(platform::SyslogPriority(priority), level);
}

CT_CHILD(debug_lines) {
  for (int i = 0; i < 200; ++i) {
    platform::OutputDebugText("child " + args.at(0) + " line " + std::to_string(i) + "\n");
  }
  return 0;
}

TEST_F(DebugOutputTest, ProcessesSharingTheFileKeepTheirTextsWhole) {
  const std::string path = root_ / "shared.log";
  cttest::ChildOptions to_file;
  to_file.extra_env = {"COMMONTRACER_DEBUG_OUTPUT=" + path};
  std::vector<int> pids;
  // All three start before the first is waited for, so that their writes can overlap.
  for (const char* id : {"A", "B", "C"}) pids.push_back(cttest::SpawnChild("debug_lines", {id}, to_file));
  for (int pid : pids) EXPECT_EQ(cttest::WaitChild(pid), 0);
  std::string all = cttest::ReadFile(path);
  for (const char* id : {"A", "B", "C"}) {
    for (int i = 0; i < 200; ++i) {
      std::string line = std::string("child ") + id + " line " + std::to_string(i) + "\n";
      ASSERT_NE(all.find(line), std::string::npos) << line;
    }
  }
  // 3 children times 200 lines: none doubled, no stray line ends.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 600);
}

TEST_F(DebugOutputTest, HookTakesTheTextAndCanBeRemoved) {
  const std::string file = root_ / "channel.log";
  platform::SetEnv("COMMONTRACER_DEBUG_OUTPUT", file);
  std::vector<std::string> got;
  platform::SetDebugOutputHook([&](std::string_view t) {
    got.emplace_back(t);
    // Ends the recursion: the text written below comes back to this same hook.
    if (t == "nested") return;
    // A hook may write debug output itself without deadlocking.
    platform::OutputDebugText("nested");
  });
  platform::OutputDebugText("first");
  EXPECT_EQ(got, (std::vector<std::string>{"first", "nested"}));
  EXPECT_EQ(cttest::ReadFile(file), "") << "the hook replaces the channel";

  platform::SetDebugOutputHook(nullptr);
  platform::OutputDebugText("after");
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(cttest::ReadFile(file), "after");
}

}  // namespace
