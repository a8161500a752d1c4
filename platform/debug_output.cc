#include "platform/debug_output.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace platform {

namespace {

// The hook is swapped under a mutex but called outside it, so a hook may
// itself write debug output without deadlocking. The flag keeps the common
// case (no hook) free of the lock.
std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<DebugOutputHook>& HookSlot() {
  static std::shared_ptr<DebugOutputHook> hook;
  return hook;
}
std::atomic<bool> g_hook_set{false};

// One write() per text, so that texts of concurrent processes do not interleave.
void WriteAll(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;  // nowhere to report a failing diagnostic channel
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

}  // namespace

void OutputDebugText(std::string_view utf8) {
  if (g_hook_set.load(std::memory_order_acquire)) {
    std::shared_ptr<DebugOutputHook> hook;
    {
      std::lock_guard<std::mutex> lock(HookMutex());
      hook = HookSlot();
    }
    if (hook && *hook) {
      (*hook)(utf8);
      return;
    }
  }

  // Read at every call: a test or a user may change the channel at any time.
  const char* where = ::getenv("COMMONTRACER_DEBUG_OUTPUT");
  if (where == nullptr || *where == '\0') {
    WriteAll(STDERR_FILENO, utf8);
    return;
  }
  if (std::strcmp(where, "none") == 0) return;
  if (std::strcmp(where, "syslog") == 0) {
    int len = utf8.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(utf8.size());
    ::syslog(LOG_USER | LOG_DEBUG, "%.*s", len, utf8.data());
    return;
  }
  // A path the user chose: used as it stands, links included (/dev/stderr is one).
  int fd;
  do {
    fd = ::open(where, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  WriteAll(fd, utf8);
  ::close(fd);
}

void SetDebugOutputHook(DebugOutputHook hook) {
  std::shared_ptr<DebugOutputHook> next;
  if (hook) next = std::make_shared<DebugOutputHook>(std::move(hook));
  std::lock_guard<std::mutex> lock(HookMutex());
  HookSlot() = std::move(next);
  g_hook_set.store(HookSlot() != nullptr, std::memory_order_release);
}

}  // namespace platform
