// A machine-wide mutex: process-shared and recursive, in a small named
// mapping of the object folder. A holder that died leaves it abandoned; the
// next Lock gets it and says so.
//
// The shared state is a few 32-bit words and no pointers. The owner word
// names the holder by an id that its object keeps locked (an OFD lock on a
// byte of the file): the kernel drops that lock when the holder's process
// ends, whatever its PID namespace and whoever later gets its pid, so a
// waiter tells a live holder from a dead one by asking for the lock. A thread
// that ends holding the mutex leaves it abandoned on its way out. The file
// has one layout for 32-bit and 64-bit processes. Anyone who may write the
// file can at worst make the mutex look free or held; waits can be bounded
// for that reason.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_mapping.h"

namespace platform {

class NamedMutex {
 public:
  enum class LockResult { kAcquired, kAbandoned, kFailed };
  // Lock's time limit for waiting without one.
  static constexpr std::uint32_t kWaitForever = 0xFFFFFFFF;

  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Creates the mutex or opens the existing one ("Global\…" or "Local\…").
  // False also when the name holds something that is not such a mutex.
  bool Open(const std::string& name);
  // Releases what the calling thread still holds through this object first.
  void Close();
  bool IsOpen() const { return state_ != nullptr; }
  // errno of the last failed Open: EACCES when the name exists but this
  // account may not use it (a Global object kept to a group).
  int last_error() const { return error_; }

  // kAbandoned: the previous holder died holding it; the mutex is now held
  // and consistent again. kFailed also when timeout_ms passed first.
  LockResult Lock(std::uint32_t timeout_ms = kWaitForever);
  // Does not wait; kFailed when another thread holds it.
  LockResult TryLock();
  bool Unlock();

  struct State;                                 // the shared words, as the file holds them
  static constexpr std::size_t kFileSize = 64;  // sizeof(State)

 private:
  LockResult Take(bool wait, std::uint32_t timeout_ms);
  // The file was cut short by another process: opened afresh at the same
  // address, unless this object counts a hold (taken on what is now zeros).
  void ReopenIfLost();
  // Counts a fresh acquisition; owner_gone: its previous owner had ended.
  LockResult Acquired(std::uint32_t self, bool owner_gone);

  // Locks an id of this object's own in the file, once; false when none
  // can be had. Under the registry's mutex.
  bool TakeIdLocked();
  // The word names an object of this process on the same file (a hold of
  // the calling thread through another object of the same name, when the
  // thread word names the caller too).
  bool IsOursLocked(std::uint32_t id) const;
  bool IsOurs(std::uint32_t id) const;
  // Drops the id and the description that keeps it (after a fork, or when
  // the file was opened afresh).
  void DropIdLocked();
  friend struct MutexRegistry;
  friend struct HeldMutexes;

  std::unique_ptr<FileMapping> mapping_;
  State* state_ = nullptr;  // inside mapping_
  int error_ = 0;
  // This object's id in the file, 0 until its first Lock, and the open file
  // description that keeps it locked. The file's identity tells objects of
  // one name apart from objects of others.
  std::atomic<std::uint32_t> id_{0};
  int id_fd_ = -1;
  std::uint64_t file_dev_ = 0;
  std::uint64_t file_ino_ = 0;
  // Acquisitions made through this object, and by which thread, so that
  // Close can release what its caller still holds.
  std::atomic<std::uint32_t> owner_{0};
  std::atomic<std::uint32_t> depth_{0};
};

}  // namespace platform
