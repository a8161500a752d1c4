#include "platform/named_mutex.h"

#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/paths.h"

namespace platform {

namespace {

constexpr std::uint32_t kMutexMagic = 0x584D5443;  // "CTMX"
constexpr std::size_t kMutexSlot = 64;

// The file has the same size and header on both targets; the mutex itself is
// glibc's, whose layout differs between them, so the header records which.
struct MutexFile {
  std::uint32_t magic;
  std::uint32_t mutex_size;  // sizeof(pthread_mutex_t) of the process that made it
  std::uint32_t reserved[2];
  alignas(8) unsigned char mutex[kMutexSlot];
};
static_assert(sizeof(MutexFile) == 80);
static_assert(offsetof(MutexFile, mutex_size) == 4);
static_assert(offsetof(MutexFile, mutex) == 16);
static_assert(sizeof(pthread_mutex_t) <= kMutexSlot);

void InitMutexFile(void* memory) {
  auto* file = static_cast<MutexFile*>(memory);
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(file->mutex), &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  // Without the magic nobody takes the file for a mutex.
  if (!ok) return;
  file->mutex_size = sizeof(pthread_mutex_t);
  file->magic = kMutexMagic;
}

}  // namespace

NamedMutex::~NamedMutex() { Close(); }

bool NamedMutex::Open(const std::string& name) {
  Close();
  auto mapping = std::make_unique<FileMapping>();
  bool existed = false;
  if (!mapping->Create(name, sizeof(MutexFile), &existed, &InitMutexFile)) return false;
  auto* file = static_cast<MutexFile*>(mapping->data());
  if (file->magic != kMutexMagic || file->mutex_size != sizeof(pthread_mutex_t)) return false;
  mutex_ = file->mutex;
  mapping_ = std::move(mapping);
  return true;
}

void NamedMutex::Close() {
  if (!mutex_) return;
  if (depth_.load() > 0) {
    if (owner_.load() != ::platform::ThreadId()) {
      auto* m = static_cast<pthread_mutex_t*>(mutex_);
      int rc = pthread_mutex_trylock(m);
      if (rc == EBUSY) {
        // Held by another thread: the mutex sits on that thread's robust
        // list, and unmapping it would leave the list pointing into
        // nothing. The mapping stays for the life of the process.
        static_cast<void>(mapping_.release());
        mutex_ = nullptr;
        depth_.store(0);
        owner_.store(0);
        return;
      }
      // Its holder has released it or ended. Taken now, it must be released
      // before the unmapping; an ended holder's mutex is made consistent
      // first (the next taker then no longer hears that it was abandoned).
      if (rc == EOWNERDEAD) pthread_mutex_consistent(m);
      if (rc == 0 || rc == EOWNERDEAD) pthread_mutex_unlock(m);
      depth_.store(0);
      owner_.store(0);
    }
    while (depth_.load() > 0 && Unlock()) {
    }
    depth_.store(0);
    owner_.store(0);
  }
  mapping_.reset();
  mutex_ = nullptr;
}

NamedMutex::LockResult NamedMutex::Acquired(int rc) {
  auto* m = static_cast<pthread_mutex_t*>(mutex_);
  LockResult result = LockResult::kAcquired;
  if (rc == EOWNERDEAD) {
    // The holder died: whatever it guarded may be half-changed, which the
    // caller learns from kAbandoned. The mutex itself is made usable again.
    if (pthread_mutex_consistent(m) != 0) {
      pthread_mutex_unlock(m);
      return LockResult::kFailed;
    }
    result = LockResult::kAbandoned;
    // Whatever this object counted belonged to a holder that is gone.
    depth_.store(0);
  } else if (rc != 0) {
    return LockResult::kFailed;  // ENOTRECOVERABLE, EBUSY, EAGAIN (recursion limit) …
  }
  owner_.store(::platform::ThreadId());
  ++depth_;
  return result;
}

NamedMutex::LockResult NamedMutex::Lock() {
  if (!mutex_) return LockResult::kFailed;
  return Acquired(pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex_)));
}

NamedMutex::LockResult NamedMutex::TryLock() {
  if (!mutex_) return LockResult::kFailed;
  return Acquired(pthread_mutex_trylock(static_cast<pthread_mutex_t*>(mutex_)));
}

bool NamedMutex::Unlock() {
  if (!mutex_) return false;
  // Counted down while still held: once released, another thread may take
  // it through this object and count its own hold, which a late count-down
  // here would undo. The holder may also have taken it through another
  // object of the same name, which counted it there.
  const std::uint32_t self = ::platform::ThreadId();
  const bool counted = owner_.load() == self && depth_.load() > 0;
  if (counted && --depth_ == 0) owner_.store(0);
  // pthread refuses (EPERM) a thread that does not hold it.
  if (pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex_)) != 0) {
    if (counted) {
      owner_.store(self);
      ++depth_;
    }
    return false;
  }
  return true;
}

}  // namespace platform
