#include "platform/paths.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>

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

// getpid() and gettid() are system calls (hundreds of nanoseconds here), and
// every trace record asks for both, so they are kept. A forked child has new
// ids: the fork handler makes it ask again.
namespace {
std::atomic<std::uint32_t> g_process_id{0};
thread_local std::uint32_t t_thread_id = 0;

void ForgetIdsInChild() {
  g_process_id.store(0, std::memory_order_relaxed);
  t_thread_id = 0;  // the child's one thread is the one that forked
}
}  // namespace

std::uint32_t ProcessId() {
  std::uint32_t pid = g_process_id.load(std::memory_order_relaxed);
  if (pid == 0) {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, &ForgetIdsInChild); });
    pid = static_cast<std::uint32_t>(getpid());
    g_process_id.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

std::uint32_t ThreadId() {
  if (t_thread_id == 0) {
    ProcessId();  // registers the fork handler
    t_thread_id = static_cast<std::uint32_t>(syscall(SYS_gettid));
  }
  return t_thread_id;
}

std::uint32_t UserId() { return static_cast<std::uint32_t>(getuid()); }

}  // namespace platform
