// Files and folders: the Windows share modes become exclusive flocks taken
// without waiting, and files in shared folders are opened without following
// symbolic links. Paths are UTF-8 and used as given (callers put them under
// the root where that is meant).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A file time: st_mtim.
struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

// An open file descriptor, closed by the destructor. Every operation reports
// failure by its result and keeps errno in last_error().
class File {
 public:
  enum class Mode {
    kRead,       // existing file, read only
    kReadWrite,  // existing file, read and write
    kCreate,     // read and write, created when missing, never truncated here
    kAppend,     // write at the end, created when missing
  };

  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens with O_CLOEXEC and O_NOFOLLOW: a link planted in a shared folder is
  // never followed, and a FIFO planted there is refused (ENXIO) without
  // waiting. A file this creates gets exactly `mode`, whatever the umask.
  bool Open(const std::string& path, Mode how, unsigned mode = 0644);
  // Opens name in folder, following a link neither for the file nor for the
  // folder itself (a folder of a shared folder may be replaced by a link).
  bool OpenInFolder(const std::string& folder, const std::string& name, Mode how, unsigned mode = 0644);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int last_error() const { return error_; }

  // Exclusive flock without waiting: false when another open file holds it.
  // This stands for opening without sharing.
  bool TryLockExclusive();
  // Shared flock, waiting for it.
  bool LockShared();
  // Exclusive flock, waiting for it (serialises changes between processes).
  bool LockExclusive();
  // The same, waiting at most timeout_ms: another account may hold the lock
  // for ever. False (EWOULDBLOCK) when the time ran out.
  bool LockSharedFor(unsigned timeout_ms);
  bool LockExclusiveFor(unsigned timeout_ms);
  bool Unlock();

  // Reads up to n bytes; returns the count, or -1.
  long Read(void* buf, std::size_t n);
  // Writes all n bytes (retrying short writes); false on failure.
  bool Write(const void* buf, std::size_t n);
  bool Truncate(std::uint64_t size);
  bool Seek(std::int64_t offset);  // from the start
  bool SeekEnd();
  std::int64_t Tell();  // -1 on failure
  std::int64_t Size();  // -1 on failure
  bool Sync();
  bool GetLastWriteTime(FileTime* out);
  // Whether the open file is a regular file of this process's account with
  // no other name: in a folder that other accounts write into, a file of
  // theirs (or a hard link they made to a file of ours) is never written.
  bool IsOwnSingleFile();
  bool ReadAll(std::string* out);  // from the current position to the end

 private:
  bool Adopt(int fd);  // takes the result of an open

  int fd_ = -1;
  int error_ = 0;
};

// Folders in shared places. Below the first folder of a path that every
// account may write (as the temp folder), another account may plant links or
// own folders: each level from there on is opened relative to the one above
// it, without following a link, and a level that belongs to an account other
// than root and this process's is never written into (nor passed through
// below a shared level), as fs.protected_* does for files. Above that
// folder, links that root or the owners placed are followed as usual.
enum class FolderCheck {
  kOk,
  kMissing,       // a level does not exist (and was not to be made, or could not be)
  kNotAFolder,    // a level is a file, or a link planted below a shared folder
  kOtherAccount,  // a level that another account owns (not root, not us)
  kFailed,        // another error (errno in last_error of the caller's choice)
};
// The first level of path that fails the walk, and why. kOk: every level is
// a folder that may be used (and, with create, missing levels were made with
// `mode`, whatever the umask).
struct FolderResult {
  FolderCheck check = FolderCheck::kFailed;
  std::string level;  // the level refused
  int error = 0;      // errno of the refusal
};
FolderResult CheckFolder(const std::string& path, bool create, unsigned mode = 0755);
// How a folder that every tracing account writes into is made, as the
// package makes its shared folders: sticky and open to every account
// (01777), or, where the machine has a tracing group (SharingGroup), that
// group's (03775: set-group-id, so that folders made below keep the group).
struct SharedFolderMode {
  unsigned mode = 01777;
  long group = -1;  // -1: none given
};
SharedFolderMode TracingFolderMode();
// As CheckFolder; the levels made get the shared mode. A maker that cannot
// give the group (it is no member) keeps what it makes to itself (0755).
FolderResult CheckFolder(const std::string& path, bool create, const SharedFolderMode& shared);
// One line for a refusal: "owned by another account", "is a link or no folder", …
std::string DescribeFolderCheck(FolderCheck check);

// Folders.
bool IsDirectory(const std::string& path);
// A folder these make gets exactly `mode`, whatever the umask.
bool MakeDirectory(const std::string& path, unsigned mode = 0755);    // last level only; true if it exists
bool MakeDirectories(const std::string& path, unsigned mode = 0755);  // every missing level
// For folders shared by every user (the temp folder): a folder itself, never a
// symbolic link planted in its place; and a folder made open to everyone with
// the sticky bit, as the temp folder is (last level only; true if it exists).
bool IsDirectoryNoFollow(const std::string& path);
bool MakeSharedDirectory(const std::string& path);
bool FileExists(const std::string& path);
// A file (not followed when a link) that every account may write.
bool IsWorldWritableFile(const std::string& path);
bool RemoveFile(const std::string& path);
bool RenameFile(const std::string& from, const std::string& to);
bool GetLastWriteTime(const std::string& path, FileTime* out);
// Whether the calling process may write the file (or create it, when it is missing,
// in its folder): access(W_OK).
bool IsWritable(const std::string& path);
// Replaces the file at path by one holding bytes, in one step: the bytes go
// to a new file in the same folder, reach the disk, and that file is renamed
// over path, so that a reader finds the old file or the new one, never a
// mixture, and a crash leaves one of the two. The new file keeps the old
// one's permission bits (else `mode`, before the umask). An existing path
// that is no regular file (a link planted there, a folder, a FIFO), or that
// this process may not write, is left alone: false, as when the folder
// cannot be written. The copies that replacements of path left when their
// process was killed are removed first.
bool ReplaceFileContents(const std::string& path, std::string_view bytes, unsigned mode = 0666);
// Names of the entries of a folder (without . and ..); empty when it cannot be read.
std::vector<std::string> ListDirectory(const std::string& path);

// Text mode as the Windows C run time has it: writing turns LF into CR LF;
// reading turns CR LF into LF and stops at a byte 0x1A.
std::string ToTextMode(std::string_view bytes);
std::string FromTextMode(std::string_view bytes);

}  // namespace platform
