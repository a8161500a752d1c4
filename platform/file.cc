#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "platform/sharing_group.h"

namespace platform {

namespace {

// Retries a call that a signal interrupted.
template <typename F>
auto RetryOnEintr(F f) {
  decltype(f()) r;
  do {
    r = f();
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

File::~File() { Close(); }

File::File(File&& other) noexcept : fd_(other.fd_), error_(other.error_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    error_ = other.error_;
    other.fd_ = -1;
  }
  return *this;
}

namespace {

int OpenFlags(File::Mode how) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for its other end.
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  switch (how) {
    case File::Mode::kRead: flags |= O_RDONLY; break;
    case File::Mode::kReadWrite: flags |= O_RDWR; break;
    // Never O_TRUNC: a file is truncated only once its lock is held, so that
    // a second process can never empty a file that another one is writing.
    case File::Mode::kCreate: flags |= O_RDWR | O_CREAT; break;
    case File::Mode::kAppend: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
  }
  return flags;
}

int WalkFolder(const std::string& path, bool create, mode_t mode, long group, FolderResult* result);

// Opens name relative to dir. A file this creates gets exactly `mode`,
// whatever the umask: it is made with O_EXCL, so the mode set afterwards
// lands on our own new file; an existing one is opened as it is.
int OpenAt(int dir, const char* name, int flags, mode_t mode) {
  if ((flags & O_CREAT) == 0) return RetryOnEintr([&] { return ::openat(dir, name, flags); });
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = RetryOnEintr([&] { return ::openat(dir, name, flags | O_EXCL, mode); });
    if (fd >= 0) {
      if (::fchmod(fd, mode) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlinkat(dir, name, 0);
        errno = error;
        return -1;
      }
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = RetryOnEintr([&] { return ::openat(dir, name, flags & ~O_CREAT); });
    if (fd >= 0 || errno != ENOENT) return fd;  // removed in between: create it after all
  }
  return -1;
}

// Gives a folder just made exactly `mode`, through a descriptor, so that the
// mode lands on that folder and never on a link put in its place.
bool SetFolderMode(int dir, const char* name, mode_t mode) {
  int fd = RetryOnEintr([&] { return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return false;
  const bool ok = ::fchmod(fd, mode) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool File::Open(const std::string& path, Mode how, unsigned mode) {
  Close();
  const int flags = OpenFlags(how);
  int fd = OpenAt(AT_FDCWD, path.c_str(), flags, static_cast<mode_t>(mode));
  return Adopt(fd);
}

bool File::Adopt(int fd) {
  if (fd < 0) {
    error_ = errno;
    return false;
  }
  // O_NONBLOCK was only for the open; reads and writes wait as usual.
  struct stat st;
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (S_ISFIFO(st.st_mode)) {
    error = ENXIO;  // a FIFO planted in a shared folder: its reads and writes could wait for ever
  } else {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) error = errno;
  }
  if (error != 0) {
    ::close(fd);
    error_ = error;
    return false;
  }
  fd_ = fd;
  error_ = 0;
  return true;
}

bool File::OpenInFolder(const std::string& folder, const std::string& name, Mode how, unsigned mode) {
  Close();
  int dir = -1;
  if (!folder.empty() && folder[0] == '/') {
    // Level by level: no link below a shared folder, no folder of another account.
    FolderResult walk;
    dir = WalkFolder(folder, false, 0, -1, &walk);
    if (dir < 0) {
      error_ = walk.error != 0 ? walk.error : ENOENT;
      return false;
    }
  } else {
    dir =
        RetryOnEintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  }
  if (dir < 0) {
    error_ = errno;
    return false;
  }
  const int flags = OpenFlags(how);
  int fd = OpenAt(dir, name.c_str(), flags, static_cast<mode_t>(mode));
  const int error = errno;
  ::close(dir);
  errno = error;
  return Adopt(fd);
}

void File::Close() {
  if (fd_ >= 0) {
    // No retry on EINTR: Linux releases the descriptor whatever close() reports.
    ::close(fd_);
    fd_ = -1;
  }
}

bool File::TryLockExclusive() {
  if (RetryOnEintr([&] { return ::flock(fd_, LOCK_EX | LOCK_NB); }) != 0) {
    error_ = errno;
    return false;
  }
  return true;
}

bool File::LockShared() {
  if (RetryOnEintr([&] { return ::flock(fd_, LOCK_SH); }) != 0) {
    error_ = errno;
    return false;
  }
  return true;
}

bool File::LockExclusive() {
  if (RetryOnEintr([&] { return ::flock(fd_, LOCK_EX); }) != 0) {
    error_ = errno;
    return false;
  }
  return true;
}

namespace {

// flock without waiting, tried every millisecond until the time runs out.
bool FlockFor(int fd, int operation, unsigned timeout_ms, int* error) {
  for (unsigned waited = 0;; ++waited) {
    if (RetryOnEintr([&] { return ::flock(fd, operation | LOCK_NB); }) == 0) return true;
    if (errno != EWOULDBLOCK || waited >= timeout_ms) break;
    struct timespec nap = {0, 1000000};
    ::nanosleep(&nap, nullptr);
  }
  *error = errno;
  return false;
}

}  // namespace

bool File::LockSharedFor(unsigned timeout_ms) { return FlockFor(fd_, LOCK_SH, timeout_ms, &error_); }

bool File::LockExclusiveFor(unsigned timeout_ms) { return FlockFor(fd_, LOCK_EX, timeout_ms, &error_); }

bool File::Unlock() {
  if (RetryOnEintr([&] { return ::flock(fd_, LOCK_UN); }) != 0) {
    error_ = errno;
    return false;
  }
  return true;
}

long File::Read(void* buf, std::size_t n) {
  ssize_t r = RetryOnEintr([&] { return ::read(fd_, buf, n); });
  if (r < 0) {
    error_ = errno;
    return -1;
  }
  return static_cast<long>(r);
}

bool File::Write(const void* buf, std::size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = RetryOnEintr([&] { return ::write(fd_, p, n); });
    if (r < 0) {
      error_ = errno;
      return false;
    }
    if (r == 0) {  // no progress: treat as a full device rather than spin
      error_ = ENOSPC;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool File::Truncate(std::uint64_t size) {
  if (RetryOnEintr([&] { return ::ftruncate(fd_, static_cast<off_t>(size)); }) != 0) {
    error_ = errno;
    return false;
  }
  return true;
}

bool File::Seek(std::int64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    error_ = errno;
    return false;
  }
  return true;
}

bool File::SeekEnd() {
  if (::lseek(fd_, 0, SEEK_END) < 0) {
    error_ = errno;
    return false;
  }
  return true;
}

std::int64_t File::Tell() {
  off_t r = ::lseek(fd_, 0, SEEK_CUR);
  if (r < 0) {
    error_ = errno;
    return -1;
  }
  return static_cast<std::int64_t>(r);
}

std::int64_t File::Size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    error_ = errno;
    return -1;
  }
  return static_cast<std::int64_t>(st.st_size);
}

bool File::Sync() {
  if (RetryOnEintr([&] { return ::fsync(fd_); }) != 0) {
    error_ = errno;
    return false;
  }
  return true;
}

bool File::GetLastWriteTime(FileTime* out) {
  struct stat st;
  if (out == nullptr) return false;
  if (::fstat(fd_, &st) != 0) {
    error_ = errno;
    return false;
  }
  out->sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  out->nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return true;
}

bool File::IsOwnSingleFile() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    error_ = errno;
    return false;
  }
  if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1) return true;
  error_ = EPERM;
  return false;
}

bool File::ReadAll(std::string* out) {
  if (out == nullptr) return false;
  out->clear();
  char buf[8192];
  for (;;) {
    long n = Read(buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<std::size_t>(n));
  }
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Walks path level by level from "/". Returns the descriptor of the last
// level (or -1) and fills *result.
int WalkFolder(const std::string& path, bool create, mode_t mode, long group, FolderResult* result) {
  result->check = FolderCheck::kFailed;
  result->level.clear();
  result->error = 0;
  if (path.empty() || path[0] != '/') {
    result->error = EINVAL;
    return -1;
  }
  int fd = RetryOnEintr([] { return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) {
    result->error = errno;
    return -1;
  }
  const uid_t self = ::geteuid();
  bool shared = false;  // a level so far may be written by every account
  std::string level;
  std::size_t pos = 1;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty() || name == ".") continue;
    level += "/" + name;
    auto refuse = [&](FolderCheck check, int error) {
      ::close(fd);
      result->check = check;
      result->level = level;
      result->error = error;
      return -1;
    };
    if (name == ".." && shared) return refuse(FolderCheck::kNotAFolder, EINVAL);
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (shared ? O_NOFOLLOW : 0);
    int next = RetryOnEintr([&] { return ::openat(fd, name.c_str(), flags); });
    bool made = false;
    if (next < 0 && errno == ENOENT && create) {
      // Made where we stand: never through a link put in place of a level.
      struct stat parent;
      if (::fstat(fd, &parent) != 0) return refuse(FolderCheck::kFailed, errno);
      if (parent.st_uid != 0 && parent.st_uid != self) return refuse(FolderCheck::kOtherAccount, EPERM);
      if (::mkdirat(fd, name.c_str(), 0700) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return refuse(errno == ENOENT ? FolderCheck::kMissing : FolderCheck::kFailed, errno);
      }
      next = RetryOnEintr([&] { return ::openat(fd, name.c_str(), flags | O_NOFOLLOW); });
    }
    if (next < 0) {
      const int error = errno;
      if (error == ENOENT) return refuse(FolderCheck::kMissing, error);
      if (error == ELOOP || error == ENOTDIR) return refuse(FolderCheck::kNotAFolder, error);
      return refuse(FolderCheck::kFailed, error);
    }
    ::close(fd);
    fd = next;
    if (made) {
      mode_t made_mode = mode;
      // The group before the mode: a change of group may clear set-id bits.
      if (group >= 0 && ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0) {
        made_mode = 0755;  // no member of the group: kept to its maker
      }
      if (::fchmod(fd, made_mode) != 0) return refuse(FolderCheck::kFailed, errno);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) return refuse(FolderCheck::kFailed, errno);
    // Below a shared level, a level of another account may be swapped or
    // filled with links at any time by that account; the last level is
    // written into wherever it is.
    const bool last = pos > path.size() || path.find_first_not_of('/', pos) == std::string::npos;
    if ((shared || last) && st.st_uid != 0 && st.st_uid != self) {
      return refuse(FolderCheck::kOtherAccount, EPERM);
    }
    if (st.st_mode & S_IWOTH) shared = true;
  }
  result->check = FolderCheck::kOk;
  return fd;
}

}  // namespace

FolderResult CheckFolder(const std::string& path, bool create, unsigned mode) {
  FolderResult result;
  const int fd = WalkFolder(path, create, static_cast<mode_t>(mode), -1, &result);
  if (fd >= 0) ::close(fd);
  return result;
}

SharedFolderMode TracingFolderMode() {
  SharedFolderMode shared;
  shared.group = SharingGroup();
  if (shared.group >= 0) shared.mode = 03775;
  return shared;
}

FolderResult CheckFolder(const std::string& path, bool create, const SharedFolderMode& shared) {
  FolderResult result;
  const int fd = WalkFolder(path, create, static_cast<mode_t>(shared.mode), shared.group, &result);
  if (fd >= 0) ::close(fd);
  return result;
}

std::string DescribeFolderCheck(FolderCheck check) {
  switch (check) {
    case FolderCheck::kOk: return "is usable";
    case FolderCheck::kMissing: return "does not exist";
    case FolderCheck::kNotAFolder: return "is no folder (a file, or a link where a link is not followed)";
    case FolderCheck::kOtherAccount: return "belongs to another account, so it is not written into";
    case FolderCheck::kFailed: break;
  }
  return "cannot be opened";
}

bool MakeDirectory(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) {
    return SetFolderMode(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode));
  }
  // Something of that name already there counts only when it is a folder:
  // a plain file in its place is no folder to put files in.
  return errno == EEXIST && IsDirectory(path);
}

bool MakeDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  if (IsDirectory(path)) return true;
  // Every level from the top; a level that exists is passed over.
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string level = path.substr(0, pos);
    if (level.empty() || level.back() == '/') continue;  // doubled slashes
    if (!MakeDirectory(level, mode)) return false;
  }
  return true;
}

bool IsDirectoryNoFollow(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CheckFolder(path, false).check == FolderCheck::kOk;
  struct stat st;
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeSharedDirectory(const std::string& path) {
  if (path.empty()) return false;
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::size_t slash = folder.rfind('/');
  if (slash == std::string::npos || slash == 0 || folder[0] != '/') {
    if (::mkdir(path.c_str(), 0777) == 0) return SetFolderMode(AT_FDCWD, path.c_str(), 01777);
    return errno == EEXIST && IsDirectoryNoFollow(path);
  }
  // Made inside its parent as the walk opened it: a parent swapped for a
  // link, or one of another account, gets nothing.
  FolderResult walk;
  const int parent = WalkFolder(folder.substr(0, slash), false, 0, -1, &walk);
  if (parent < 0) return false;
  const std::string name = folder.substr(slash + 1);
  bool ok = false;
  if (::mkdirat(parent, name.c_str(), 0700) == 0) {
    // Everyone must be able to add files, and only an entry's owner may
    // remove or rename it.
    ok = SetFolderMode(parent, name.c_str(), 01777);
  } else if (errno == EEXIST) {
    struct stat st;
    ok = ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
         (st.st_uid == 0 || st.st_uid == ::geteuid());
  }
  ::close(parent);
  return ok;
}

bool IsWorldWritableFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & S_IWOTH) != 0;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool RemoveFile(const std::string& path) { return !path.empty() && ::unlink(path.c_str()) == 0; }

bool RenameFile(const std::string& from, const std::string& to) {
  return !from.empty() && !to.empty() && ::rename(from.c_str(), to.c_str()) == 0;
}

bool GetLastWriteTime(const std::string& path, FileTime* out) {
  struct stat st;
  if (out == nullptr || path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  out->sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  out->nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return true;
}

bool IsWritable(const std::string& path) {
  if (path.empty()) return false;
  if (::access(path.c_str(), W_OK) == 0) return true;
  if (errno != ENOENT) return false;
  // Missing: writable when it could be created, that is when its folder is
  // writable (the folder itself may be missing too and then be created).
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ::access(".", W_OK) == 0;
  if (slash == 0) return ::access("/", W_OK) == 0;
  return IsWritable(path.substr(0, slash));
}

namespace {

// The replacement copies ("NAME.new-PID-N") that a process left in folder
// when it was killed before its rename: nobody holds their lock (a writer
// holds it from its first byte to its rename, and a lock ends with its
// process) and their process is gone. Only this account's own are removed.
void RemoveKilledReplacements(const std::string& folder, const std::string& name) {
  const std::string prefix = name + ".new-";
  for (const std::string& entry : ListDirectory(folder)) {
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = entry.substr(prefix.size());
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == rest.size() ||
        rest.find_first_not_of("0123456789-") != std::string::npos ||
        rest.find('-', dash + 1) != std::string::npos) {
      continue;
    }
    const long pid = std::strtol(rest.substr(0, dash).c_str(), nullptr, 10);
    // A process of that number here is taken for the writer, whatever it is.
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    const std::string copy = folder + "/" + entry;
    const int fd =
        RetryOnEintr([&] { return ::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); });
    if (fd < 0) continue;
    struct stat st;
    // A writer in another PID namespace shows no process here, but holds the lock.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        RetryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) {
      ::unlink(copy.c_str());
    }
    ::close(fd);
  }
}

}  // namespace

bool ReplaceFileContents(const std::string& path, std::string_view bytes, unsigned mode) {
  if (path.empty() || path.back() == '/') return false;
  struct stat old;
  const bool existed = ::lstat(path.c_str(), &old) == 0;
  if (existed && (!S_ISREG(old.st_mode) || ::access(path.c_str(), W_OK) != 0)) return false;
  if (!existed && errno != ENOENT) return false;
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  RemoveKilledReplacements(folder, slash == std::string::npos ? path : path.substr(slash + 1));
  // The copy is never more open than the file it replaces, also while it is
  // being written (a copy left by a kill keeps that mode).
  const mode_t target = existed ? old.st_mode & 07777 : static_cast<mode_t>(mode);

  // A name of our own beside the file; O_EXCL and O_NOFOLLOW, since the
  // folder may be shared and somebody may have put something there.
  std::string temp;
  int fd = -1;
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
    fd = RetryOnEintr(
        [&] { return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, target); });
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // Held until the rename: whoever finds the copy with its lock free knows
  // its writer is gone.
  bool ok = RetryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0;
  // The mode the file had, or `mode` exactly for a new one (not the umask's).
  ok = ok && ::fchmod(fd, target) == 0;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = RetryOnEintr([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  // On the disk before its name is: a crash never leaves an empty file there.
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    const int error = errno;
    ::unlink(temp.c_str());
    errno = error;
    return false;
  }
  // The rename itself reaches the disk with the folder.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* e = ::readdir(dir)) {
    std::string name(e->d_name);
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

std::string ToTextMode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 16);
  for (char c : bytes) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::string FromTextMode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\x1A') break;
    // Only a CR directly before an LF goes; a lone CR is data.
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace platform
