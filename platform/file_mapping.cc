#include "platform/file_mapping.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sharing_group.h"

namespace platform {

namespace {

constexpr char kGlobalPrefix[] = "Global\\";
constexpr char kLocalPrefix[] = "Local\\";

// Every restart has a cause that ends quickly (a holder closing, a creator
// racing us); a file that keeps us busy longer is someone's doing, and we give up.
constexpr int kMaxAttempts = 2000;

bool StartsWith(const std::string& s, const char* prefix, std::size_t* length) {
  std::string_view p(prefix);
  if (s.compare(0, p.size(), p) != 0) return false;
  *length = p.size();
  return true;
}

bool IsLocalName(const std::string& name) {
  std::size_t n = 0;
  return StartsWith(name, kLocalPrefix, &n);
}

void Nap() {
  struct timespec t = {0, 1000000};
  nanosleep(&t, nullptr);
}

// Creates every missing level. The object folder itself gets mode 01777
// whatever the umask, as /dev/shm has: other users can create objects in it,
// and only an object's owner may remove or replace it. Levels above it get 0755.
bool MakeObjectFolder(const std::string& path, mode_t mode = 01777) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeObjectFolder(path.substr(0, slash), 0755)) {
    return false;
  }
  if (mkdir(path.c_str(), 0700) == 0) {
    // Through a descriptor, so the mode lands on the folder just made.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool ok = fd >= 0 && fchmod(fd, mode) == 0;
    if (fd >= 0) close(fd);
    return ok;
  }
  return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives the file its space now: a full folder then fails the creation, where
// a sparse file would fail (SIGBUS) at some later write into the mapping.
bool Allocate(int fd, std::size_t size) {
  int rc;
  do {
    rc = posix_fallocate(fd, 0, static_cast<off_t>(size));
  } while (rc == EINTR);
  // File systems without fallocate (glibc then writes the blocks itself, or
  // says EOPNOTSUPP) keep the sized file.
  if (rc != 0 && rc != EOPNOTSUPP) {
    errno = rc;
    return false;
  }
  return true;
}

// Gives a file that is shorter than size the rest of its length. fallocate
// without flags only ever extends the file: bytes that other processes still
// use are never emptied, and racing repairers agree.
bool ExtendTo(int fd, std::size_t size) {
  int rc;
  do {
    rc = fallocate(fd, 0, 0, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno != EOPNOTSUPP) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_size) >= size || ftruncate(fd, static_cast<off_t>(size)) == 0;
}

// The folder of this account's Local objects, made (0700) when create is
// set and it is missing. It must be a folder (no link) of this account that
// no other account may write: anyone could have made it first, to keep the
// account from its Local objects or to watch them. EACCES for such a folder.
int UsePrivateFolder(const std::string& folder, bool create) {
  if (create) {
    const std::size_t slash = folder.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakeObjectFolder(folder.substr(0, slash))) {
      return errno ? errno : ENOTDIR;
    }
    if (mkdir(folder.c_str(), 0700) == 0) {
      const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const bool ok = fd >= 0 && fchmod(fd, 0700) == 0;
      if (fd >= 0) close(fd);
      if (!ok) return errno ? errno : EACCES;
    } else if (errno != EEXIST) {
      return errno;
    }
  }
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return EACCES;
  return 0;
}

// Whether path still names the file open as fd.
bool NamesFile(const std::string& path, int fd) {
  struct stat a, b;
  if (fstat(fd, &a) != 0 || lstat(path.c_str(), &b) != 0) return false;
  return a.st_nlink > 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whoever may write a shared file may also truncate it, and every process
// that has it mapped would then die of SIGBUS at its next access past the
// new end. Faults inside one of these mappings are survived instead: zero
// pages replace the lost range (levels then read as off, a ring write goes
// nowhere) and the mapping is marked lost, so that its owner can open the
// object afresh. Every other SIGBUS goes on to the handler installed before
// ours, or ends the process as it would have without us.
struct GuardedRange {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> lost{false};
  // The least the file held when the watch found it cut short (SIZE_MAX
  // when it found nothing), so that a reopen reports what was lost even
  // after the watch made the file whole.
  std::atomic<std::size_t> kept{SIZE_MAX};
};
constexpr int kGuardedRanges = 256;
GuardedRange g_guarded[kGuardedRanges];
struct sigaction g_previous_sigbus;
std::atomic<bool> g_sigbus_installed{false};
std::uintptr_t g_page_size = 4096;

void OnSigbus(int sig, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (info->si_code == BUS_ADRERR) {
    for (GuardedRange& range : g_guarded) {
      const std::uintptr_t begin = range.begin.load(std::memory_order_acquire);
      const std::uintptr_t end = range.end.load(std::memory_order_acquire);
      if (begin == 0 || address < begin || address >= end) continue;
      const std::uintptr_t page = address & ~(g_page_size - 1);
      // The faulting instruction runs again on the zero page.
      if (mmap(reinterpret_cast<void*>(page), end - page, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
        range.lost.store(true, std::memory_order_release);
        return;
      }
    }
  }
  const struct sigaction& previous = g_previous_sigbus;
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, info, context);
    return;
  }
  if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL &&
      previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
    return;
  }
  // The default action (a fault cannot be ignored): the access faults again
  // on return and ends the process as it would have without this handler.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGBUS, &fallback, nullptr);
}

void InstallSigbusHandler() {
  bool expected = false;
  if (!g_sigbus_installed.compare_exchange_strong(expected, true)) return;
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) g_page_size = static_cast<std::uintptr_t>(page);
  struct sigaction action = {};
  action.sa_sigaction = &OnSigbus;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &g_previous_sigbus);
}

// The slot of the range, or -1 when all are taken (that mapping is then
// unguarded).
int GuardRange(void* data, std::size_t size) {
  InstallSigbusHandler();
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  for (int i = 0; i < kGuardedRanges; ++i) {
    std::uintptr_t free = 0;
    if (g_guarded[i].begin.load(std::memory_order_relaxed) != 0) continue;
    if (!g_guarded[i].begin.compare_exchange_strong(free, begin)) continue;
    g_guarded[i].lost.store(false, std::memory_order_relaxed);
    g_guarded[i].end.store(begin + size, std::memory_order_release);
    return i;
  }
  return -1;
}

// A holder that never touches its mapping would never fault, and so never
// learn that its file was cut short or its name taken from it. One thread
// per process looks at every guarded file this often: a cut file is made
// whole again at once (what was left stays, the rest reads as zeros for
// every holder, and the new processes that open it find it whole), and the
// mapping is marked lost so that its owner notices at its next use.
constexpr long kWatchMs = 200;

struct WatchedFile {
  int fd = -1;
  std::size_t size = 0;
  std::string path;
};
std::mutex g_watch_mutex;
// Never freed: the watch may still run while the process exits.
WatchedFile* const g_watched = new WatchedFile[kGuardedRanges];
std::uint32_t g_watch_fork = 0;  // ForkCount() of the running watch
bool g_watch_started = false;

void LookAtWatched() {
  std::lock_guard<std::mutex> hold(g_watch_mutex);
  for (int i = 0; i < kGuardedRanges; ++i) {
    const WatchedFile& file = g_watched[i];
    if (file.fd < 0) continue;
    struct stat st;
    if (fstat(file.fd, &st) != 0) continue;
    GuardedRange& range = g_guarded[i];
    if (st.st_size >= 0 && static_cast<unsigned long long>(st.st_size) < file.size) {
      const auto left = static_cast<std::size_t>(st.st_size);
      std::size_t seen = range.kept.load(std::memory_order_relaxed);
      while (left < seen && !range.kept.compare_exchange_weak(seen, left)) {
      }
      ExtendTo(file.fd, file.size);
      range.lost.store(true, std::memory_order_release);
    } else if (!NamesFile(file.path, file.fd)) {
      // Removed or replaced under its name: the owner moves to what the
      // name holds now at its next use, as the other processes do.
      range.lost.store(true, std::memory_order_release);
    }
  }
}

void* Watch(void*) {
  for (;;) {
    struct timespec t = {0, kWatchMs * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
    LookAtWatched();
  }
  return nullptr;
}

// Under g_watch_mutex. Started again in a child of fork, which has no
// thread but the one that forked.
void StartWatch() {
  if (g_watch_started && g_watch_fork == ForkCount()) return;
  sigset_t all, old;
  sigfillset(&all);
  // The watch takes none of the process's signals.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attr, &Watch, nullptr) == 0;
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started) return;  // tried again with the next mapping
  g_watch_started = true;
  g_watch_fork = ForkCount();
}

void WatchFile(int slot, int fd, std::size_t size, const std::string& path) {
  if (slot < 0 || slot >= kGuardedRanges) return;
  std::lock_guard<std::mutex> hold(g_watch_mutex);
  g_watched[slot].fd = fd;
  g_watched[slot].size = size;
  g_watched[slot].path = path;
  if (fd >= 0) StartWatch();
}

void UnguardRange(int slot) {
  if (slot < 0 || slot >= kGuardedRanges) return;
  // Forgotten by the watch before the descriptor can be closed and reused.
  WatchFile(slot, -1, 0, {});
  g_guarded[slot].kept.store(SIZE_MAX, std::memory_order_relaxed);
  g_guarded[slot].end.store(0, std::memory_order_release);
  g_guarded[slot].begin.store(0, std::memory_order_release);
}

}  // namespace

bool FileMapping::IsLost() const {
  return guard_ >= 0 && g_guarded[guard_].lost.load(std::memory_order_acquire);
}

void FileMapping::Unmap() {
  if (fixed_) {
    // Reopening: the addresses stay this object's, guarded, reading zeros.
    if (data_) mmap(fixed_, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    return;
  }
  UnguardRange(guard_);
  guard_ = -1;
  if (data_) munmap(data_, size_);
}

std::string ObjectPath(const std::string& name) {
  std::size_t skip = 0;
  bool local = false;
  if (StartsWith(name, kGlobalPrefix, &skip)) {
    local = false;
  } else if (StartsWith(name, kLocalPrefix, &skip)) {
    local = true;
  } else {
    return {};
  }
  std::string rest = name.substr(skip);
  // The name must stay one file of the object folder.
  if (rest.empty() || rest == "." || rest == ".." ||
      rest.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    return {};
  }
  if (local) return LocalObjectFolder() + "/" + rest;
  return ObjectFolder() + "/" + rest;
}

std::string LocalObjectFolder() { return ObjectFolder() + "/commontracer." + std::to_string(UserId()); }

std::string LocalObjectFolderProblem() {
  const std::string folder = LocalObjectFolder();
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) return {};  // made when first needed
  if (!S_ISDIR(st.st_mode))
    return folder + " is not a folder (put there by uid " + std::to_string(st.st_uid) + ")";
  if (st.st_uid != geteuid())
    return folder + " belongs to uid " + std::to_string(st.st_uid) + ", not to this account";
  if ((st.st_mode & 077) != 0)
    return folder + " may be used by other accounts (mode " + [&] {
      char mode[8];
      snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return std::string(mode);
    }() + ")";
  return {};
}

std::string SharedObjectProblem(const std::string& name, std::size_t size) {
  const std::string path = ObjectPath(name);
  struct stat st;
  if (path.empty() || lstat(path.c_str(), &st) != 0) return {};
  const std::string by = " (put there by uid " + std::to_string(st.st_uid) + ")";
  if (S_ISREG(st.st_mode)) {
    if (size == 0 || st.st_size < 0 || static_cast<unsigned long long>(st.st_size) >= size) return {};
    return path + " is " + std::to_string(st.st_size) + " bytes, shorter than the " + std::to_string(size) +
           " it must have: another account cut it short, and the next process that opens it makes it "
           "whole (what was cut is lost)";
  }
  const char* what = S_ISLNK(st.st_mode)    ? "a symbolic link"
                     : S_ISDIR(st.st_mode)  ? "a folder"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : "a device";
  if (S_ISDIR(st.st_mode)) {
    return path + " is " + what + by + ", not the object: no process can use it until it is removed";
  }
  // In a sticky folder only the entry's owner, the folder's owner or root
  // may replace it.
  struct stat folder;
  const std::string parent = path.substr(0, path.rfind('/'));
  const bool may_replace =
      geteuid() == 0 || st.st_uid == geteuid() ||
      (stat(parent.c_str(), &folder) == 0 && ((folder.st_mode & S_ISVTX) == 0 || folder.st_uid == geteuid()));
  return path + " is " + what + by + ", not the object, and is never followed: " +
         (may_replace ? "the next process of this account that needs it puts the object in its place"
                      : "processes of this account cannot replace it (only its owner or root may), so they "
                        "cannot use it until it is removed");
}

FileMapping::~FileMapping() { Close(); }

bool FileMapping::Fail(int error) {
  error_ = error;
  return false;
}

bool FileMapping::Open(const std::string& name, std::size_t size) {
  Close();
  error_ = 0;
  std::string path = ObjectPath(name);
  if (path.empty() || size == 0) return Fail(EINVAL);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    switch (OpenExisting(path, IsLocalName(name), size, nullptr)) {
      case Step::kDone:
      case Step::kRemade: return true;
      case Step::kMissing: return Fail(ENOENT);
      case Step::kPlanted:  // only a creator hears of it
      case Step::kFailed: return false;
      case Step::kRetry: break;
    }
  }
  return Fail(EAGAIN);
}

bool FileMapping::Create(const std::string& name, std::size_t size, bool* existed,
                         const std::function<void(void*)>& init) {
  Close();
  error_ = 0;
  if (existed) *existed = false;
  std::string path = ObjectPath(name);
  if (path.empty() || size == 0) return Fail(EINVAL);
  const bool local = IsLocalName(name);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    Step step = OpenExisting(path, local, size, &init);
    if (step == Step::kDone) {
      if (existed) *existed = true;
      return true;
    }
    if (step == Step::kRemade) return true;
    if (step == Step::kFailed) return false;
    if (step == Step::kRetry) continue;
    step = CreateNew(path, local, size, init, /*replace=*/step == Step::kPlanted);
    if (step == Step::kDone) return true;
    if (step == Step::kFailed) return false;
  }
  return Fail(EAGAIN);
}

FileMapping::Step FileMapping::OpenExisting(const std::string& path, bool local, std::size_t size,
                                            const std::function<void(void*)>* create) {
  if (local) {
    const int error = UsePrivateFolder(path.substr(0, path.rfind('/')), false);
    if (error == ENOENT) return Step::kMissing;
    if (error != 0) {
      Fail(error);
      return Step::kFailed;
    }
  }
  // O_NONBLOCK: a FIFO planted under the name must not block the open.
  int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return Step::kMissing;
    // A symbolic link (or FIFO, …) planted under the name is never followed
    // or used; a creator puts the object in its place when it may.
    struct stat planted;
    if (create != nullptr && lstat(path.c_str(), &planted) == 0 && !S_ISREG(planted.st_mode)) {
      return Step::kPlanted;
    }
    Fail(error);
    return Step::kFailed;
  }
  auto fail = [&](int error) {
    close(fd);
    Fail(error);
    return Step::kFailed;
  };
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) {
    if (create == nullptr) return fail(EINVAL);
    close(fd);
    return Step::kPlanted;
  }
  // A "Local\" name is private to its user: one made by somebody else is a trap.
  if (local && st.st_uid != geteuid()) return fail(EACCES);

  // Every holder keeps a shared lock from before the name appears until it
  // closes. A file we can lock exclusively therefore has no holder left: its
  // last one died without closing. Discard it, as that close would have.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (!NamesFile(path, fd) || unlink(path.c_str()) == 0 || errno == ENOENT) {
      close(fd);
      return Step::kRetry;
    }
    // In a sticky folder, as /dev/shm is, only its owner may remove the file:
    // one whose last holder was another account stays behind. It is as
    // discarded all the same, and a creator makes it afresh where it stands.
    if (create == nullptr) {
      close(fd);
      return Step::kMissing;
    }
    return RemakeInPlace(fd, path, size, *create);
  }
  if (errno != EWOULDBLOCK) return fail(errno);
  // Held exclusively for a moment by a closer or by another opener looking
  // for a dead file: look again shortly.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    int error = errno;
    close(fd);
    if (error != EWOULDBLOCK) {
      Fail(error);
      return Step::kFailed;
    }
    Nap();
    return Step::kRetry;
  }
  // Its last holder may have discarded it between our open and our lock.
  if (fstat(fd, &st) != 0) return fail(errno);
  if (st.st_nlink == 0) {
    close(fd);
    return Step::kRetry;
  }
  // Mapping past the end of the file would fault (SIGBUS) on first touch.
  // Every process maps an object of one name at one size, so a smaller file
  // that others still hold was cut short by someone who may write it: it
  // gets its length back (what is left of it is the other holders' and
  // stays, the rest reads as zeros for all). Refusing it would send every
  // new process away from the holders for as long as any of them lives.
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) < size) {
    if (!MakeWhole(fd, size)) return fail(errno ? errno : EINVAL);
    kept_ = st.st_size < 0 ? 0 : static_cast<std::size_t>(st.st_size);
  } else {
    kept_ = size;
  }
  local_ = local;
  if (!Attach(fd, size)) return Step::kFailed;
  path_ = path;
  WatchFile(guard_, fd_, size_, path_);
  return Step::kDone;
}

bool FileMapping::MakeWhole(int fd, std::size_t size) { return ExtendTo(fd, size); }

const std::atomic<bool>* FileMapping::LostFlag() const {
  static const std::atomic<bool> never{false};
  return guard_ >= 0 ? &g_guarded[guard_].lost : &never;
}

bool FileMapping::ReopenIfLost(const std::function<void(void*)>& init, std::size_t* kept) {
  if (kept) *kept = size_;
  if (!IsLost()) return true;
  std::lock_guard<std::mutex> hold(reopen_mutex_);
  if (!IsLost()) return true;
  if (!data_ || path_.empty()) return false;
  kept_ = 0;
  void* const at = data_;
  const std::size_t size = size_;
  const int old_fd = fd_;
  const std::string path = path_;
  // Cleared first: a truncation during the reopen marks it lost again, and
  // the next call reopens once more.
  g_guarded[guard_].lost.store(false, std::memory_order_release);
  fixed_ = at;
  fd_ = -1;
  Step step = Step::kFailed;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    step = OpenExisting(path, local_, size, &init);
    if (step == Step::kMissing || step == Step::kPlanted) {
      step = CreateNew(path, local_, size, init, /*replace=*/step == Step::kPlanted);
    }
    if (step != Step::kRetry) break;
  }
  fixed_ = nullptr;
  data_ = at;
  size_ = size;
  path_ = path;
  if (step != Step::kDone && step != Step::kRemade) {
    // Still the zeros (or what is left of the old file): tried again later.
    fd_ = old_fd;
    g_guarded[guard_].lost.store(true, std::memory_order_release);
    return false;
  }
  // The watch may have made the file whole before this reopen saw it cut.
  const std::size_t watched = g_guarded[guard_].kept.exchange(SIZE_MAX, std::memory_order_relaxed);
  if (watched < kept_) kept_ = watched;
  if (kept) *kept = kept_;
  // The new descriptor holds the file now (the same one made whole, or its
  // successor); the old hold goes, and with it an unlinked file nobody else holds.
  if (old_fd >= 0) close(old_fd);
  return true;
}

FileMapping::Step FileMapping::RemakeInPlace(int fd, const std::string& path, std::size_t size,
                                             const std::function<void(void*)>& init) {
  // Nobody holds the file, and nobody can while we hold it exclusively: no
  // process has it mapped, so emptying it is safe, and it is zero-filled and
  // initialised before anyone sees it.
  if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0 || !Allocate(fd, size)) {
    Fail(errno);
    close(fd);
    return Step::kFailed;
  }
  if (!Attach(fd, size)) return Step::kFailed;
  if (init) init(data_);
  // The exclusive lock becomes a shared one in one step (the kernel converts
  // a flock under one lock of its own): no opener ever finds it unheld.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    const int error = errno;
    Unmap();
    data_ = nullptr;
    size_ = 0;
    fd_ = -1;
    close(fd);
    Fail(error);
    return Step::kFailed;
  }
  path_ = path;
  kept_ = 0;
  WatchFile(guard_, fd_, size_, path_);
  return Step::kRemade;
}

FileMapping::Step FileMapping::CreateNew(const std::string& path, bool local, std::size_t size,
                                         const std::function<void(void*)>& init, bool replace) {
  const std::string folder = path.substr(0, path.rfind('/'));
  if (local) {
    const int error = UsePrivateFolder(folder, true);
    if (error != 0) {
      Fail(error);
      return Step::kFailed;
    }
  } else if (!MakeObjectFolder(folder)) {
    Fail(errno ? errno : ENOTDIR);
    return Step::kFailed;
  }
  // Made ready under a unique temporary name, then linked to the real one:
  // no process ever sees a file that is not sized and initialised.
  std::string temp = folder + "/.ct-new-XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    Fail(errno);
    return Step::kFailed;
  }
  auto fail = [&](int error) {
    Unmap();
    data_ = nullptr;
    size_ = 0;
    close(fd);
    unlink(temp.c_str());
    Fail(error);
    return Step::kFailed;
  };
  // fchmod, not the open mode: the umask must not narrow a Global object.
  // With a sharing group, only its members share the Global objects; a
  // process outside it may not make them (it uses its Local ones instead).
  mode_t mode = local ? 0600 : 0666;
  if (!local) {
    const long group = SharingGroup();
    if (group >= 0) {
      if (fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0) return fail(EACCES);
      mode = 0660;
    }
  }
  if (fchmod(fd, mode) != 0) return fail(errno);
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 || !Allocate(fd, size)) return fail(errno);
  // Taken before the name appears, so no opener can take it for a dead file.
  if (flock(fd, LOCK_SH) != 0) return fail(errno);
  void* data = MapFile(fd, size);
  if (data == MAP_FAILED) return fail(errno);
  data_ = data;
  size_ = size;
  if (!fixed_) guard_ = GuardRange(data_, size_);
  if (init) init(data_);
  if (replace) {
    // What the name holds is no object (a link, a FIFO, …): the new file
    // takes its place in one step, so no process ever finds the name empty
    // and makes a second object. A creator that lost the race finds a file
    // there by now and uses it.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
      fail(EEXIST);
      error_ = 0;
      return Step::kRetry;
    }
    // In a sticky folder only the entry's owner (or root) may replace it.
    if (rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  } else if (link(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    if (error == EEXIST) {
      // Another process was quicker: use its mapping instead.
      fail(error);
      error_ = 0;
      return Step::kRetry;
    }
    return fail(error);
  }
  if (!replace) unlink(temp.c_str());
  fd_ = fd;
  fork_count_ = ForkCount();
  path_ = path;
  local_ = local;
  kept_ = 0;
  WatchFile(guard_, fd_, size_, path_);
  return Step::kDone;
}

void* FileMapping::MapFile(int fd, std::size_t size) {
  // MAP_FIXED replaces the zeros of a lost mapping in one step: a thread
  // reading it meanwhile sees the zeros or the file, never a hole.
  return mmap(fixed_, size, PROT_READ | PROT_WRITE, MAP_SHARED | (fixed_ ? MAP_FIXED : 0), fd, 0);
}

bool FileMapping::Attach(int fd, std::size_t size) {
  void* data = MapFile(fd, size);
  if (data == MAP_FAILED) {
    Fail(errno);
    close(fd);
    return false;
  }
  fd_ = fd;
  fork_count_ = ForkCount();
  data_ = data;
  size_ = size;
  if (!fixed_) guard_ = GuardRange(data_, size_);
  return true;
}

// After a fork, parent and child share the open file description of fd_,
// and a flock belongs to the description: an exclusive attempt through it
// would succeed while the other process still holds the file, and would
// drop the other's hold with ours. So the leaving process first takes a
// hold of its own on a description of its own, then closes the shared one
// (a close never releases a flock that another descriptor still has).
bool FileMapping::HoldOfOurOwn() {
  int fd = open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat ours, shared;
  // The shared description still holds its lock, so nobody holds the file
  // exclusively and the shared lock is granted at once.
  if (fstat(fd, &ours) != 0 || fstat(fd_, &shared) != 0 || ours.st_dev != shared.st_dev ||
      ours.st_ino != shared.st_ino || flock(fd, LOCK_SH | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  close(fd_);
  fd_ = fd;
  fork_count_ = ForkCount();
  return true;
}

int FileMapping::OpenFileAgain() const {
  if (fd_ < 0 || path_.empty()) return -1;
  int fd = open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat ours, mapped;
  if (fstat(fd, &ours) != 0 || fstat(fd_, &mapped) != 0 || ours.st_dev != mapped.st_dev ||
      ours.st_ino != mapped.st_ino) {
    close(fd);
    return -1;
  }
  return fd;
}

void FileMapping::Close() { Release(/*leave_zeros=*/false); }

void FileMapping::CloseLeavingZeros() { Release(/*leave_zeros=*/true); }

void FileMapping::Release(bool leave_zeros) {
  if (data_) {
    // MAP_FIXED replaces the shared pages with private zero pages in one
    // step, so a concurrent reader never meets an unmapped address.
    bool replaced = leave_zeros && mmap(data_, size_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                                        0) != MAP_FAILED;
    if (replaced) {
      UnguardRange(guard_);
      guard_ = -1;
    } else {
      Unmap();
    }
  }
  data_ = nullptr;
  size_ = 0;
  if (fd_ >= 0 && fork_count_ != ForkCount() && !HoldOfOurOwn()) {
    // Shared with another process, and no hold of our own could be had:
    // whether anybody else holds the file cannot be told, so it is left as
    // it is (the next opener treats it as any file without holders).
    close(fd_);
    fd_ = -1;
  }
  if (fd_ >= 0) {
    // Only the last holder gets the exclusive lock; it removes the name so
    // that the next process creates the memory afresh. A failed attempt
    // drops our shared lock, which is fine: we are leaving.
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0 && NamesFile(path_, fd_)) unlink(path_.c_str());
    close(fd_);
    fd_ = -1;
  }
  path_.clear();
}

}  // namespace platform
