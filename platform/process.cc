#include "platform/process.h"

#include <dirent.h>
#include <dlfcn.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace platform {

int SpawnProcess(const std::string& path, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child's environment: ours, with the extra entries replacing any of the same name.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& x : extra_env) {
      auto eq = x.find('=');
      if (eq != std::string::npos && entry.compare(0, eq + 1, x, 0, eq + 1) == 0) replaced = true;
    }
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& x : extra_env) env.push_back(x);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn rather than fork: the caller may have many threads.
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

static int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int WaitProcess(int pid, unsigned timeout_ms) {
  int status = 0;
  if (timeout_ms == 0xFFFFFFFF) {
    for (;;) {
      pid_t r = waitpid(pid, &status, 0);
      if (r == pid) return DecodeStatus(status);
      if (r < 0 && errno != EINTR) return -1;
    }
  }
  // A bounded wait has no system call of its own: poll with short sleeps.
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return DecodeStatus(status);
    if (r < 0 && errno != EINTR) return -1;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long elapsed = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= timeout_ms) return -1;
    struct timespec nap = {0, 2 * 1000 * 1000};
    nanosleep(&nap, nullptr);
  }
}

bool KillProcess(int pid, int signal_number) { return kill(pid, signal_number) == 0; }

bool IsRoot() { return geteuid() == 0; }

bool LookupUser(const std::string& user, unsigned* uid, unsigned* gid) {
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &result) != 0 || result == nullptr) return false;
  *uid = pw.pw_uid;
  *gid = pw.pw_gid;
  return true;
}

bool DropPrivileges(const std::string& user) {
  unsigned uid = 0, gid = 0;
  if (!LookupUser(user, &uid, &gid)) return false;
  // Groups first, then the gid, then the uid: once the uid is gone the others can no longer change.
  if (setgroups(0, nullptr) != 0) return false;
  if (setgid(gid) != 0) return false;
  if (setuid(uid) != 0) return false;
  return geteuid() == uid;
}

bool ChangeOwner(const std::string& path, unsigned uid, unsigned gid) {
  return chown(path.c_str(), uid, gid) == 0;
}

bool ChangeMode(const std::string& path, unsigned mode) { return chmod(path.c_str(), mode) == 0; }

namespace {

std::vector<std::uint32_t> AllProcessIds() {
  std::vector<std::uint32_t> pids;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return pids;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<std::uint32_t>(pid));
  }
  closedir(dir);
  return pids;
}

std::string ReadLink(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 && static_cast<std::size_t>(n) < sizeof buf ? std::string(buf, static_cast<std::size_t>(n))
                                                           : std::string();
}

}  // namespace

std::vector<std::uint32_t> ProcessesMapping(const std::string& path) {
  std::vector<std::uint32_t> out;
  // Matched by device and inode, not by name: a mapping made under a
  // temporary name and then linked shows that other name.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return out;
  char device[32];
  std::snprintf(device, sizeof device, "%02x:%02x", major(st.st_dev), minor(st.st_dev));
  const std::string inode = std::to_string(st.st_ino);
  for (const std::uint32_t pid : AllProcessIds()) {
    // address perms offset device inode [path]
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
      std::istringstream fields(line);
      std::string address, perms, offset, dev, ino;
      if (!(fields >> address >> perms >> offset >> dev >> ino)) continue;
      if (dev == device && ino == inode) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> OpenFilesOf(std::uint32_t pid) {
  std::vector<std::string> files;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return files;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string target = ReadLink(folder + "/" + entry->d_name);
    if (!target.empty() && target[0] == '/') files.push_back(std::move(target));
  }
  closedir(dir);
  return files;
}

std::string ProcessNameOf(std::uint32_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::string exe = ReadLink(base + "/exe");
  if (!exe.empty()) {
    const std::string suffix = " (deleted)";
    if (exe.size() > suffix.size() && exe.compare(exe.size() - suffix.size(), suffix.size(), suffix) == 0) {
      exe.resize(exe.size() - suffix.size());
    }
    return exe.substr(exe.rfind('/') + 1);
  }
  std::ifstream comm(base + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

namespace {
std::atomic<std::uint32_t> g_fork_count{0};
void CountFork() { g_fork_count.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

std::uint32_t ForkCount() {
  // Registered at the first question, so before any fork that could matter
  // to what the asker opens.
  static const bool registered = pthread_atfork(nullptr, &CountFork, &CountFork) == 0;
  static_cast<void>(registered);
  return g_fork_count.load(std::memory_order_relaxed);
}

bool RegisterForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) {
  return pthread_atfork(prepare, parent, child) == 0;
}

bool KeepModuleLoaded(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
  // The main program is named by an empty string, and is never unloaded.
  if (info.dli_fname[0] == '\0') return true;
  // A reference of our own that is never given back, on an object that is
  // loaded already (RTLD_NOLOAD): the loader then never removes it.
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

std::string GetEnv(const char* name) {
  const char* v = getenv(name);
  return v ? std::string(v) : std::string();
}

bool SetEnv(const char* name, const std::string& value) { return setenv(name, value.c_str(), 1) == 0; }

bool UnsetEnv(const char* name) { return unsetenv(name) == 0; }

}  // namespace platform
