// A machine-wide mutex: process-shared, recursive and robust, in a small
// named mapping of the object folder. A holder that died leaves it
// abandoned; the next Lock gets it and says so.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_mapping.h"

namespace platform {

class NamedMutex {
 public:
  enum class LockResult { kAcquired, kAbandoned, kFailed };

  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Creates the mutex or opens the existing one ("Global\…" or "Local\…").
  // False also when the name holds something that is not such a mutex, or
  // one made by a process of the other word size (32/64-bit), whose mutex
  // layout differs.
  bool Open(const std::string& name);
  // Releases what the calling thread still holds through this object first.
  void Close();
  bool IsOpen() const { return mutex_ != nullptr; }

  // Waits without limit. kAbandoned: the previous holder died holding it;
  // the mutex is now held and consistent again.
  LockResult Lock();
  // Does not wait; kFailed when another thread holds it.
  LockResult TryLock();
  bool Unlock();

 private:
  LockResult Acquired(int rc);

  std::unique_ptr<FileMapping> mapping_;
  void* mutex_ = nullptr;  // pthread_mutex_t inside mapping_
  // Acquisitions made through this object, and by which thread, so that
  // Close never unmaps a mutex that is still on a thread's robust list.
  std::atomic<std::uint32_t> owner_{0};
  std::atomic<std::uint32_t> depth_{0};
};

}  // namespace platform
