// A machine-wide mutex: process-shared, recursive and robust, in a small
// named mapping of the object folder. A holder that died leaves it
// abandoned; the next Lock gets it and says so.
#pragma once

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
  bool Open(const std::string& name);
  void Close();
  bool IsOpen() const { return mutex_ != nullptr; }

  // Waits without limit. kAbandoned: the previous holder died holding it;
  // the mutex is now held and consistent again.
  LockResult Lock();
  // Does not wait; kFailed when another thread holds it.
  LockResult TryLock();
  bool Unlock();

 private:
  FileMapping mapping_;
  void* mutex_ = nullptr;  // pthread_mutex_t inside mapping_
};

}  // namespace platform
