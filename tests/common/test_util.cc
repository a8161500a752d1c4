/*
 * Gives tests a private root folder, child processes, and small file and polling helpers. Children
 * are registered by name before main runs; SpawnChild starts a program with that name in its
 * arguments, and in the new process RunChildMain looks it up and runs it in place of the tests.
 * The two must agree on the order of those arguments.
 */
#include "common/test_util.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/paths.h"
#include "platform/process.h"

namespace cttest {

namespace {
std::map<std::string, ChildFn>& Children() {
  // Built on first use, because registrations run from static initialisers of other files, whose
  // order against this one is not fixed.
  static std::map<std::string, ChildFn> children;
  return children;
}
}  // namespace

TempRoot::TempRoot() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ctroot.XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs a writable buffer that ends in NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  path_ = buf.data();
  platform::ChangeMode(path_, 0777);
  old_ = platform::GetEnv("COMMONTRACER_ROOT");
  // Kept apart from the value, so that a variable set to an empty text is set again and not
  // removed.
  had_old_ = getenv("COMMONTRACER_ROOT") != nullptr;
  platform::SetEnv("COMMONTRACER_ROOT", path_);
}

TempRoot::~TempRoot() {
  if (had_old_) {
    platform::SetEnv("COMMONTRACER_ROOT", old_);
  } else {
    platform::UnsetEnv("COMMONTRACER_ROOT");
  }
  if (!path_.empty() && !getenv("CT_KEEP_ROOT")) {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

bool RegisterChild(const char* name, ChildFn fn) {
  Children()[name] = fn;
  return true;
}

int SpawnChild(const std::string& name, const std::vector<std::string>& args, const ChildOptions& options) {
  std::vector<std::string> argv = {"--ct-child", name};
  if (!options.as_user.empty() && platform::IsRoot()) {
    // Goes in front, since RunChildMain looks for the user switch first and drops privileges
    // before it runs the child.
    argv.insert(argv.begin(), {"--ct-as-user", options.as_user});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string program = options.program.empty() ? platform::ExecutablePath() : options.program;
  int pid = platform::SpawnProcess(program, argv, options.extra_env);
  EXPECT_GT(pid, 0) << "could not start child " << name;
  return pid;
}

int WaitChild(int pid, unsigned timeout_ms) {
  int code = platform::WaitProcess(pid, timeout_ms);
  if (code == -1) {
    platform::KillProcess(pid, platform::kSigKill);
    // The second wait collects the killed child, so that no zombie process is left.
    platform::WaitProcess(pid);
    ADD_FAILURE() << "child " << pid << " did not end in time";
  }
  return code;
}

int RunChild(const std::string& name, const std::vector<std::string>& args, const ChildOptions& options) {
  int pid = SpawnChild(name, args, options);
  if (pid <= 0) return -1;
  return WaitChild(pid);
}

std::string CopyForAllUsers(const std::string& program, const std::string& folder) {
  const std::string copy = folder + "/" + std::filesystem::path(program).filename().string();
  std::error_code ec;
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << "cannot copy " << program << " to " << copy << ": " << ec.message();
  platform::ChangeMode(copy, 0755);
  return copy;
}

bool WaitUntil(const std::function<bool()>& cond, unsigned timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    // The condition is tested before the clock, so it is tried at least once even with a timeout
    // of 0.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Runs the registered child named by argv, or returns -1 when argv names none.
int RunChildMain(int argc, char** argv) {
  int i = 1;
  if (i + 1 < argc && std::string(argv[i]) == "--ct-as-user") {
    if (!platform::DropPrivileges(argv[i + 1])) {
      fprintf(stderr, "cannot become %s\n", argv[i + 1]);
      // Not negative, so main ends with this code and does not go on to the tests.
      return 120;
    }
    i += 2;
  }
  if (i + 1 < argc && std::string(argv[i]) == "--ct-child") {
    auto it = Children().find(argv[i + 1]);
    if (it == Children().end()) {
      fprintf(stderr, "no child named %s\n", argv[i + 1]);
      return 121;
    }
    // For --ct-child x a b, i is 1 and the arguments start at index 3, giving a and b.
    std::vector<std::string> args(argv + i + 2, argv + argc);
    return it->second(args);
  }
  return -1;
}

}  // namespace cttest
