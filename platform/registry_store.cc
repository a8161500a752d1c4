#include "platform/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/file.h"
#include "platform/process.h"

namespace platform {

namespace {

std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& Hook() {
  static std::function<void()> hook;
  return hook;
}

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// --- Files of the store.

// What a path stands for: the file to read and replace (the path itself, or
// for the user's store the target of a link that the user owns).
struct Resolved {
  std::string path;
  bool exists = false;
  RegistryProblem refused;  // reason non-empty: not to be used at all
};

Resolved Resolve(const std::string& path, RegistryStore::Kind kind) {
  Resolved r;
  r.path = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) r.refused.reason = "cannot be examined";
    return r;
  }
  if (S_ISLNK(st.st_mode)) {
    // The machine's store is never read through a link. The user's own store
    // may be one (dotfiles), as long as the link and what it leads to are
    // the user's: another account could otherwise steer the reads and writes.
    if (kind != RegistryStore::Kind::kUser) {
      r.refused.reason = "a symbolic link, which is not followed here";
      return r;
    }
    if (st.st_uid != ::geteuid()) {
      r.refused.reason = "a symbolic link that belongs to another account";
      return r;
    }
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) {
      r.refused.reason = "a symbolic link that leads nowhere";
      return r;
    }
    r.path = real;
    std::free(real);
    if (::stat(r.path.c_str(), &st) != 0) {
      r.refused.reason = "a symbolic link that leads nowhere";
      return r;
    }
    if (st.st_uid != ::geteuid()) {
      r.refused.reason = "a symbolic link to a file of another account";
      return r;
    }
  }
  if (!S_ISREG(st.st_mode)) {
    r.refused.reason = "not a regular file";
    return r;
  }
  r.exists = true;
  return r;
}

// The version of a file: a replaced store has another inode, an edit in place
// another size or time. The parsed copy keeps its file open, so its inode
// cannot be reused by a later version while the copy is in use.
struct FileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime = {0, 0};
  struct timespec ctime = {0, 0};
  bool operator==(const FileVersion& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileVersion VersionOf(const struct stat& st) {
  FileVersion v;
  v.dev = st.st_dev;
  v.ino = st.st_ino;
  v.size = st.st_size;
  v.mtime = st.st_mtim;
  v.ctime = st.st_ctim;
  return v;
}

// An open descriptor, closed on destruction (for a lock file: unlocked).
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { Reset(-1); }
  void Reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  int Release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// The parsed copy of one store in this process.
struct CachedStore {
  std::mutex mutex;
  OwnedFd file;  // the version parsed, held open
  FileVersion version;
  std::shared_ptr<RegistrySnapshot> snapshot;
};

struct StoreCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::unique_ptr<CachedStore>> stores;
};

// Locks of changes in progress: a child forked meanwhile shares their open
// file descriptions, and with them the lock, which it would hold until it
// exits. The child lets go of its copies (the parent's change goes on).
constexpr int kMaxHeldLocks = 16;
std::atomic<int> g_held_locks[kMaxHeldLocks];

void ForgetInChild();

std::atomic<StoreCache*>& Cache() {
  static std::atomic<StoreCache*> cache{[] {
    for (auto& slot : g_held_locks) slot.store(-1);
    RegisterForkHandlers(nullptr, nullptr, &ForgetInChild);
    return new StoreCache();
  }()};
  return cache;
}

// In a forked child another thread may have held a cache mutex at the fork:
// the child starts with a cache of its own (the old one is left as it is).
void ForgetInChild() {
  Cache().store(new StoreCache());
  for (auto& slot : g_held_locks) {
    const int fd = slot.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
}

CachedStore& CacheFor(const std::string& path) {
  StoreCache* cache = Cache().load();
  std::lock_guard<std::mutex> guard(cache->mutex);
  auto& entry = cache->stores[path];
  if (!entry) entry = std::make_unique<CachedStore>();
  return *entry;
}

// The held lock of one change, released (closed) on destruction.
class HeldLock {
 public:
  HeldLock() = default;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() { Release(); }
  void Release() {
    if (slot_ >= 0) {
      // The child of a fork may have taken the slot's copy away already.
      const int fd = g_held_locks[slot_].exchange(-1);
      if (fd >= 0 && fd != fd_) ::close(fd);
      slot_ = -1;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Hold(int fd) {
    fd_ = fd;
    Cache();  // the fork handler is in place
    for (int i = 0; i < kMaxHeldLocks; ++i) {
      int free_slot = -1;
      if (g_held_locks[i].compare_exchange_strong(free_slot, fd)) {
        slot_ = i;
        return;
      }
    }
  }

 private:
  int fd_ = -1;
  int slot_ = -1;
};

std::shared_ptr<RegistrySnapshot> Problem(bool missing, RegistryProblem problem) {
  auto snap = std::make_shared<RegistrySnapshot>();
  snap->missing = missing;
  snap->readable = missing;
  snap->problem = std::move(problem);
  return snap;
}

// The store as it is now, through the cache of the path given. Under
// cache.mutex.
std::shared_ptr<RegistrySnapshot> LoadLocked(CachedStore& cache, const Resolved& where) {
  if (!where.refused.reason.empty()) return Problem(false, where.refused);
  if (!where.exists) {
    cache.snapshot.reset();
    cache.file.Reset(-1);
    return Problem(true, {});
  }
  struct stat st;
  if (cache.snapshot && ::stat(where.path.c_str(), &st) == 0 && VersionOf(st) == cache.version) {
    return cache.snapshot;
  }
  // The path is a plain file (or the resolved target of the user's link);
  // O_NONBLOCK so that a FIFO put in its place cannot hold the open up.
  int raw;
  do {
    raw = ::open(where.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return errno == ENOENT ? Problem(true, {}) : Problem(false, {0, "cannot be read"});
  OwnedFd f(raw);
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Problem(false, {0, "not a regular file"});
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Problem(false, {0, "cannot be read"});
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  auto snap = std::make_shared<RegistrySnapshot>();
  std::string text;
  if (!DecodeRegistryFile(bytes, &text, &snap->problem)) {
    snap->complete = false;
  } else {
    snap->complete = ParseRegistryText(text, &snap->root, &snap->problem);
  }
  cache.file.Reset(f.Release());
  cache.version = VersionOf(st);
  cache.snapshot = snap;
  return snap;
}

// Creates the missing levels of a folder with the given mode, whatever the
// umask; levels that exist are left as they are.
bool MakeFolders(const std::string& path, mode_t mode) {
  if (IsDirectory(path)) return true;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string level = path.substr(0, pos);
    if (level.empty() || level.back() == '/') continue;
    if (::mkdir(level.c_str(), mode) == 0) {
      if (::chmod(level.c_str(), mode) != 0) return false;
    } else if (errno != EEXIST || !IsDirectory(level)) {
      return false;
    }
  }
  return true;
}

// The lock file may be opened by exactly those who may write the store:
// read and write for each class of the store's mode that has write access.
// (A lock can be taken on a file opened for reading only, so an account
// that may merely read the lock file could hold every writer up.)
mode_t LockModeFor(mode_t store_mode) {
  const mode_t w = store_mode & 0222;
  return w | (w << 1);
}

// Holds a lock file of a store. False when it cannot be had before the
// deadline, or the lock file cannot be made.
bool AcquireLock(const std::string& lock_path, mode_t mode, uid_t owner, gid_t group,
                 std::chrono::steady_clock::time_point deadline, HeldLock* lock) {
  std::chrono::microseconds pause{100};
  for (bool first = true;; first = false) {
    // Bounded: another process may hold the lock for ever, and a lock file
    // that keeps being replaced must not keep this loop going either.
    if (!first && std::chrono::steady_clock::now() >= deadline) return false;
    int fd;
    do {
      // O_NONBLOCK: a FIFO in its place must not hold the open up.
      fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return false;
    }
    if ((st.st_mode & 07777) != mode && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
        (st.st_mode & ~mode & 0777) == 0) {
      // Just made under a umask that took bits away: set them, and give it
      // the store's owner and group, to whom the mode speaks (root may write
      // a store of another account; a group member one of the group's).
      if (::fchmod(fd, mode) != 0) {
        ::close(fd);
        return false;
      }
      st.st_mode = (st.st_mode & ~07777) | mode;
    }
    if (st.st_uid == ::geteuid() && (st.st_uid != owner || st.st_gid != group) &&
        ::fchown(fd, ::geteuid() == 0 ? owner : static_cast<uid_t>(-1), group) == 0) {
      ::fstat(fd, &st);
    }
    if ((st.st_mode & 07777) != mode || (st.st_uid != ::geteuid() && st.st_uid != owner)) {
      // Left by an older version (0644) or made for other permissions:
      // others may be able to open and hold it. A fresh one takes its place;
      // whoever holds the old one then holds nothing that counts.
      ::close(fd);
      if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT) return false;
      continue;
    }
    int got;
    do {
      got = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (got != 0 && errno == EINTR);
    if (got == 0) {
      // What is locked must still be the lock file: it may have been
      // replaced (as above) between the open and the lock.
      struct stat now;
      if (::lstat(lock_path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
        lock->Hold(fd);
        return true;
      }
      ::close(fd);
      continue;
    }
    const int error = errno;
    ::close(fd);
    if (error != EWOULDBLOCK) return false;
    std::this_thread::sleep_for(pause);
    // Short: a lock let go is free until a waiter looks again.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

}  // namespace

const RegistryValue* RegistrySnapshot::FindValue(const RegistryNode& key, std::string_view name) const {
  // A few values are quicker to look through than to index.
  if (key.values.size() < 16) return key.FindValue(name);
  std::lock_guard<std::mutex> guard(index_mutex_);
  auto [it, fresh] = index_.try_emplace(&key);
  if (fresh) {
    it->second.reserve(key.values.size());
    for (std::size_t i = 0; i < key.values.size(); ++i)
      it->second.emplace(RegistryNameKey(key.values[i].name), i);
  }
  const auto found = it->second.find(RegistryNameKey(name));
  return found == it->second.end() ? nullptr : &key.values[found->second];
}

std::shared_ptr<const RegistrySnapshot> RegistryStore::Load() const {
  const Resolved where = Resolve(path_, kind_);
  CachedStore& cache = CacheFor(path_);
  std::lock_guard<std::mutex> guard(cache.mutex);
  return LoadLocked(cache, where);
}

bool RegistryStore::Read(RegistryNode* root) const {
  const auto snap = Load();
  *root = snap->root;
  return snap->ok();
}

bool RegistryStore::IsWritable() const {
  const Resolved where = Resolve(path_, kind_);
  if (!where.refused.reason.empty()) return false;
  if (!Load()->ok()) return false;
  // Replacing the store needs its folder; a store that exists must itself be
  // writable too, or a rename would get round its permissions.
  if (!platform::IsWritable(FolderOf(where.path))) return false;
  return !where.exists || platform::IsWritable(where.path);
}

bool RegistryStore::Change(const std::function<bool(RegistryNode& root)>& edit) {
  const Resolved where = Resolve(path_, kind_);
  if (!where.refused.reason.empty()) return false;
  // Modes are set, not left to the umask: the machine's store is readable by
  // every account and written by root, the user's is the user's alone.
  const bool user = kind_ == Kind::kUser;
  const mode_t folder_mode = user ? 0700 : 0755;
  const mode_t new_file_mode = user ? 0600 : 0644;
  const std::string folder = FolderOf(where.path);
  if (!MakeFolders(folder, folder_mode)) return false;
  struct stat st;
  const bool exists = ::stat(where.path.c_str(), &st) == 0;
  if (exists && !platform::IsWritable(where.path)) return false;
  const mode_t file_mode = exists ? (st.st_mode & 07777) : new_file_mode;

  // The lock lives in a file of its own: the store itself is replaced, so a
  // lock on it would be a lock on a file that is about to go. Writers line
  // up for it through a second one, the turn: taken first and let go once
  // the lock is held. flock hands a released lock to nobody in particular,
  // so without the turn a writer that changes the store again and again
  // takes the lock back at once, and one waiting beside it finds it free
  // only in the moment between two changes (on a slow disk, never within
  // the wait). With it, a writer that comes back finds the turn taken by
  // the one that waited, and waits behind it.
  HeldLock turn, lock;
  const uid_t owner = exists ? st.st_uid : ::geteuid();
  const gid_t group = exists ? st.st_gid : ::getegid();
  const mode_t lock_mode = LockModeFor(file_mode);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMs);
  if (!AcquireLock(where.path + ".turn", lock_mode, owner, group, deadline, &turn) ||
      !AcquireLock(where.path + ".lock", lock_mode, owner, group, deadline, &lock)) {
    return false;
  }
  turn.Release();

  // Re-read under the lock: the change applies to the latest version, so
  // concurrent writers lose no update. The parsed copy is reused when the
  // file has not changed; when nobody else holds it, it is edited in place
  // instead of copied.
  CachedStore& cache = CacheFor(path_);
  RegistryNode root;
  bool missing;
  {
    std::lock_guard<std::mutex> guard(cache.mutex);
    const Resolved now = Resolve(path_, kind_);
    std::shared_ptr<RegistrySnapshot> snap = LoadLocked(cache, now);
    if (!snap->ok() || now.path != where.path) return false;  // damaged: never rewritten
    missing = snap->missing;
    if (snap == cache.snapshot && snap.use_count() == 2) {
      root = std::move(snap->root);
      cache.snapshot.reset();
      cache.file.Reset(-1);
    } else {
      root = snap->root;
    }
  }
  if (!edit(root)) return false;
  const std::string text = FormatRegistryText(root);

  // We hold the lock, so a temporary file of this name is a leftover of a
  // writer that died; it is replaced.
  const std::string tmp_path = where.path + ".tmp";
  ::unlink(tmp_path.c_str());
  int raw;
  do {
    raw = ::open(tmp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return false;
  OwnedFd tmp(raw);
  // The replacement keeps the store's permissions (and, where we may, its
  // owner); a new store gets its mode whatever the umask.
  bool written = ::fchmod(tmp.fd, file_mode) == 0;
  if (!missing && exists && ::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0)) {
    if (::fchown(tmp.fd, st.st_uid, st.st_gid) != 0) written = false;
  }
  const char* p = text.data();
  std::size_t left = text.size();
  while (written && left > 0) {
    ssize_t r = ::write(tmp.fd, p, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      written = false;
      break;
    }
    p += r;
    left -= static_cast<std::size_t>(r);
  }
  // On disk before it replaces the store: a crash then leaves the old or the
  // new version, never an empty file.
  if (written && ::fsync(tmp.fd) != 0) written = false;
  if (!written) {
    ::unlink(tmp_path.c_str());
    return false;
  }

  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(HookMutex());
    hook = Hook();
  }
  if (hook) hook();

  if (::rename(tmp_path.c_str(), where.path.c_str()) != 0) {
    ::unlink(tmp_path.c_str());
    return false;
  }
  // The new version is known without reading it back (its times as they are
  // after the rename, which may touch them).
  struct stat now;
  if (::fstat(tmp.fd, &now) == 0) {
    auto snap = std::make_shared<RegistrySnapshot>();
    snap->root = std::move(root);
    std::lock_guard<std::mutex> guard(cache.mutex);
    cache.file.Reset(tmp.Release());
    cache.version = VersionOf(now);
    cache.snapshot = std::move(snap);
  }
  return true;
}

void RegistryStore::SetBeforeReplaceHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(HookMutex());
  Hook() = std::move(hook);
}

}  // namespace platform
