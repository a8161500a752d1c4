#include "platform/debug_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/process.h"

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

// The file the channel names, kept open while the variable names it: one
// open per record would cost more than the write itself.
struct OpenFile {
  std::mutex mutex;
  std::string path;
  int fd = -1;
};
OpenFile& DebugFile();
// A fork may copy the mutex held by a thread of the parent (a write into a
// pipe that nobody reads holds it for long), and the child's first text
// would wait for it for ever. The child has none of the parent's threads,
// so it starts with the mutex free; the open file stays shared, each text
// still one append.
void FreeDebugFileInChild() { new (&DebugFile().mutex) std::mutex(); }
OpenFile& DebugFile() {
  // Never destroyed: texts may come from late destructors.
  static OpenFile* file = [] {
    auto* opened = new OpenFile;
    RegisterForkHandlers(nullptr, nullptr, &FreeDebugFileInChild);
    return opened;
  }();
  return *file;
}

void WriteToFile(const char* where, std::string_view utf8) {
  OpenFile& file = DebugFile();
  std::lock_guard<std::mutex> lock(file.mutex);
  // A file removed meanwhile (link count 0) is made again, as an open per
  // text would.
  struct stat st;
  if (file.fd >= 0 && file.path == where && (::fstat(file.fd, &st) != 0 || st.st_nlink == 0)) {
    ::close(file.fd);
    file.fd = -1;
  }
  if (file.fd < 0 || file.path != where) {
    if (file.fd >= 0) ::close(file.fd);
    file.path = where;
    do {
      file.fd = ::open(where, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (file.fd < 0 && errno == EINTR);
    if (file.fd < 0) {
      file.path.clear();  // tried again at the next text
      return;
    }
  }
  // O_APPEND: each write lands at the end, after other processes' texts.
  WriteAll(file.fd, utf8);
}

}  // namespace

int SyslogPriority(DebugPriority priority) {
  switch (priority) {
    case DebugPriority::kError: return LOG_ERR;
    case DebugPriority::kWarning: return LOG_WARNING;
    case DebugPriority::kInfo: return LOG_INFO;
    case DebugPriority::kNotice: return LOG_NOTICE;
    case DebugPriority::kDebug: break;
  }
  return LOG_DEBUG;
}

void OutputDebugText(std::string_view utf8, DebugPriority priority) {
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
    ::syslog(LOG_USER | SyslogPriority(priority), "%.*s", len, utf8.data());
    return;
  }
  // A path the user chose: used as it stands, links included (/dev/stderr is one).
  WriteToFile(where, utf8);
}

void SetDebugOutputHook(DebugOutputHook hook) {
  std::shared_ptr<DebugOutputHook> next;
  if (hook) next = std::make_shared<DebugOutputHook>(std::move(hook));
  std::lock_guard<std::mutex> lock(HookMutex());
  HookSlot() = std::move(next);
  g_hook_set.store(HookSlot() != nullptr, std::memory_order_release);
}

}  // namespace platform
