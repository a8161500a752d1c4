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

class FileMapping {
 public:
  FileMapping() = default;
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // Opens an existing mapping of at least `size` bytes and maps `size` bytes.
  // False when there is none (last_error() ENOENT), or it is smaller (EINVAL).
  bool Open(const std::string& name, std::size_t size);

  // Creates the mapping with `size` zero bytes, or opens the existing one;
  // *existed tells which (ERROR_ALREADY_EXISTS). `init`, when given, runs on
  // the new memory before any other process can see it. An existing mapping
  // smaller than `size` is not opened (EINVAL), nor a "Local\" one that
  // another user made (EACCES).
  bool Create(const std::string& name, std::size_t size, bool* existed,
              const std::function<void(void*)>& init = {});

  // Unmaps; the last holder removes the name.
  void Close();
  // As Close, but the addresses stay readable and read as zeros: for a
  // process that is exiting while other threads may still read the memory
  // (their reads must not fault). The address range stays reserved.
  void CloseLeavingZeros();

  bool IsOpen() const { return data_ != nullptr; }
  // Another process truncated the file under the mapping: the lost part now
  // reads as zeros and takes writes that go nowhere. The object should be
  // opened afresh.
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

 private:
  enum class Step { kDone, kRemade, kMissing, kRetry, kFailed };
  // create: the init of Create, or null for Open.
  Step OpenExisting(const std::string& path, bool local, std::size_t size,
                    const std::function<void(void*)>* create);
  // Gives a held file that is smaller than size its lost tail back.
  bool MakeWhole(int fd, std::size_t size);
  Step RemakeInPlace(int fd, const std::string& path, std::size_t size,
                     const std::function<void(void*)>& init);
  Step CreateNew(const std::string& path, bool local, std::size_t size,
                 const std::function<void(void*)>& init);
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
  std::size_t kept_ = 0;  // while reopening: what the file still held
  std::mutex reopen_mutex_;
  int error_ = 0;
};

}  // namespace platform
