// Named shared memory. A name is "Global\NAME" (the file NAME in the object
// folder, mode 0666 whatever the umask, or 0660 and the group commontracer
// when the machine has that group) or "Local\NAME" (NAME in the account's
// own folder, mode 0600). As on Windows the memory is discarded when its
// last holder closes it, so the next process creates it afresh and
// zero-filled.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace platform {

// The file of a "Global\…" or "Local\…" object name in the object folder;
// empty for a name of neither form, or whose NAME is empty, ".", "..", or
// holds a '/' or '\'.
std::string ObjectPath(const std::string& name);
// The folder of this account's "Local\" objects: commontracer.<uid> in the
// object folder, made 0700 when first needed. A folder of that name that is
// no folder, belongs to another account or is open to others is never used
// (someone squats it: Local objects then fail with EACCES).
std::string LocalObjectFolder();
// Why LocalObjectFolder cannot be used, in one line; empty when it can.
std::string LocalObjectFolderProblem();

// Why the object file of `name` cannot be used as it stands, in one line:
// something that is no file under its name (a symbolic link, a folder…),
// and who put it there, or a file shorter than `size` (0: any size is
// fine). Empty when nothing is wrong, or when there is no such file yet.
std::string SharedObjectProblem(const std::string& name, std::size_t size = 0);

class FileMapping {
 public:
  FileMapping() = default;
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // Opens an existing mapping and maps `size` bytes. False when there is
  // none (last_error() ENOENT) or the name holds no object file (ELOOP for a
  // symbolic link, EINVAL). A file smaller than `size` was cut short by
  // another process: it is made whole (see kept()).
  bool Open(const std::string& name, std::size_t size);

  // Creates the mapping with `size` zero bytes, or opens the existing one;
  // *existed tells which (ERROR_ALREADY_EXISTS). `init`, when given, runs on
  // the new memory before any other process can see it. An existing mapping
  // smaller than `size` is made whole, as for Open; a "Local\" one that
  // another user made is not opened (EACCES). A symbolic link or other
  // non-file under the name is replaced by the new mapping where this
  // account may replace it (in a sticky folder: its owner or root), else
  // the call fails with rename's error (EPERM).
  bool Create(const std::string& name, std::size_t size, bool* existed,
              const std::function<void(void*)>& init = {});

  // Unmaps; the last holder removes the name.
  void Close();
  // As Close, but the addresses stay readable and read as zeros: for a
  // process that is exiting while other threads may still read the memory
  // (their reads must not fault). The address range stays reserved.
  void CloseLeavingZeros();

  bool IsOpen() const { return data_ != nullptr; }
  // Another process truncated the file under the mapping (the lost part
  // then reads as zeros and takes writes that go nowhere until the reopen),
  // or removed or replaced its name. A holder that never touches the
  // mapping learns it too: the process looks at its files every 200 ms and
  // makes a cut one whole at once. The object should be opened afresh.
  bool IsLost() const;
  // When the mapping is lost, opens the object afresh by its name at the
  // same addresses, so that pointers into it stay valid: the file again when
  // it is still there (a truncated one that others hold gets its length
  // back, zeros after what is left), else a new one (`init` runs on it, as
  // for Create). True when the mapping is not lost (any more). Safe to call
  // from several threads at once, not together with Close.
  // *kept, when given, gets how many bytes of the old contents the file
  // still held (size() when nothing was lost, 0 for a new file).
  bool ReopenIfLost(const std::function<void(void*)>& init = {}, std::size_t* kept = nullptr);
  // The flag IsLost reads, for a caller that checks it where a call costs
  // too much; it stays valid while the mapping is open (a flag that is
  // always false when the mapping is not guarded).
  const std::atomic<bool>* LostFlag() const;
  // A new open file description of the mapped file (O_CLOEXEC), for locks
  // of the caller's own that no other description shares; -1 when the file
  // cannot be opened again or its name no longer leads to it.
  int OpenFileAgain() const;
  void* data() const { return data_; }
  std::size_t size() const { return size_; }
  int last_error() const { return error_; }
  // How much of its contents the file still held when this object opened
  // it: size() for a whole one, 0 for a new one, less than size() for one
  // that another process had cut short (made whole again here: the rest
  // reads as zeros for every holder, so what lay there must be restored).
  std::size_t kept() const { return kept_; }

 private:
  // kPlanted: the name holds something that is no object file (a symbolic
  // link, a FIFO), which a creator replaces.
  enum class Step { kDone, kRemade, kMissing, kPlanted, kRetry, kFailed };
  // create: the init of Create, or null for Open.
  Step OpenExisting(const std::string& path, bool local, std::size_t size,
                    const std::function<void(void*)>* create);
  // Gives a held file that is smaller than size its lost tail back.
  bool MakeWhole(int fd, std::size_t size);
  Step RemakeInPlace(int fd, const std::string& path, std::size_t size,
                     const std::function<void(void*)>& init);
  Step CreateNew(const std::string& path, bool local, std::size_t size,
                 const std::function<void(void*)>& init, bool replace = false);
  bool Attach(int fd, std::size_t size);
  // Maps fd at fixed_ when set, else anywhere.
  void* MapFile(int fd, std::size_t size);
  void Unmap();  // data_ and its guard against truncation; zeros at fixed_
  void Release(bool leave_zeros);
  bool HoldOfOurOwn();
  bool Fail(int error);

  int fd_ = -1;
  int guard_ = -1;  // the slot guarding data_ against a truncated file
  // ForkCount() when fd_ was opened: a fork since then may have left its
  // open file description, and the flock on it, shared with another process.
  std::uint32_t fork_count_ = 0;
  void* data_ = nullptr;
  std::size_t size_ = 0;
  std::string path_;
  bool local_ = false;
  // While reopening: the addresses the new mapping must take.
  void* fixed_ = nullptr;
  std::size_t kept_ = 0;  // what the file still held when opened
  std::mutex reopen_mutex_;
  int error_ = 0;
};

}  // namespace platform
