// Test support shared by every test program.
//
// - TempRoot / RootedTest: a fresh COMMONTRACER_ROOT for the test, removed after it.
// - CT_CHILD(name): a function the test program runs in a child process of its
//   own (the program re-executes itself with --ct-child name args…).
// - SpawnChild / RunChild: start such a child (optionally as an unprivileged user).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace cttest {

// A fresh folder set as COMMONTRACER_ROOT (mode 0777, so that a child running
// as an unprivileged user can use it); the old value comes back and the folder
// is removed on destruction.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return path_; }
  // path under the root.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
  std::string old_;
  bool had_old_ = false;
};

class RootedTest : public ::testing::Test {
 protected:
  TempRoot root_;
};

using ChildFn = int (*)(const std::vector<std::string>& args);
bool RegisterChild(const char* name, ChildFn fn);

#define CT_CHILD(name)                                                                             \
  static int ct_child_##name(const std::vector<std::string>& args);                                \
  static const bool ct_child_registered_##name = ::cttest::RegisterChild(#name, &ct_child_##name); \
  static int ct_child_##name([[maybe_unused]] const std::vector<std::string>& args)

struct ChildOptions {
  // Run as this account when the test runs as root (CI does), so that
  // permission bits apply; empty to keep the current identity.
  std::string as_user;
  std::vector<std::string> extra_env;  // "NAME=VALUE"
  // Another test program built from the same sources (for example the other
  // word size's build) that runs the child instead of this one; empty: this one.
  std::string program;
};

// Starts the child; returns its pid (asserting that it started).
int SpawnChild(const std::string& name, const std::vector<std::string>& args = {},
               const ChildOptions& options = {});
// Waits for a child started by SpawnChild: its exit code, 128 + signal, or -1.
int WaitChild(int pid, unsigned timeout_ms = 120000);
// SpawnChild and WaitChild in one.
int RunChild(const std::string& name, const std::vector<std::string>& args = {},
             const ChildOptions& options = {});

// The unprivileged account used for permission tests.
constexpr const char* kUnprivilegedUser = "nobody";

// A copy of a program in folder (mode 0755), for running it as another
// account: the build tree may sit in a private (0700) folder such as a home
// folder, which that account cannot enter. Returns the copy's path.
std::string CopyForAllUsers(const std::string& program, const std::string& folder);

// Polls cond every millisecond until it holds or timeout_ms passed.
bool WaitUntil(const std::function<bool()>& cond, unsigned timeout_ms = 10000);

// The whole content of a file ("" when missing), and writing one (creating folders).
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace cttest
