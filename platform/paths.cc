#include "platform/paths.h"

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace platform {

std::string Root() {
  const char* r = getenv("COMMONTRACER_ROOT");
  if (r == nullptr || *r == '\0') return {};
  std::string root(r);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") return {};
  return root;
}

std::string UnderRoot(std::string_view path) {
  std::string out = Root();
  out.append(path);
  return out;
}

std::string ObjectFolder() { return UnderRoot("/dev/shm"); }
std::string TempFolder() { return UnderRoot("/tmp"); }
std::string ProgramDataFolder() { return UnderRoot("/var/lib"); }
std::string MachineRegistryFile() { return UnderRoot("/etc/vandrel/registry.reg"); }

std::string UserRegistryFile() {
  std::string base;
  const char* xdg = getenv("XDG_CONFIG_HOME");
  // The XDG rule: a relative value is ignored.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = getenv("HOME");
    base = std::string(home != nullptr && home[0] == '/' ? home : "/") + "/.config";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return UnderRoot(base + "/vandrel/registry.reg");
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::uint32_t ProcessId() { return static_cast<std::uint32_t>(getpid()); }

std::uint32_t ThreadId() {
  // gettid() costs a system call; the id never changes for a thread.
  thread_local std::uint32_t tid = static_cast<std::uint32_t>(syscall(SYS_gettid));
  return tid;
}

std::uint32_t UserId() { return static_cast<std::uint32_t>(getuid()); }

}  // namespace platform
