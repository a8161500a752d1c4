// Machine-wide named mutexes ("Global\NAME" or "Local\NAME"), shared by every
// process that opens the same name, and the security attributes that machine-
// wide objects are created with.
#pragma once

#include <cstdint>
#include <memory>

#include "thread/win_types.h"

namespace platform {
class NamedMutex;
}

// Attributes for objects every account may use: inheritable handles and a
// present, null access list (mode 0666). Null when out of memory.
SECURITY_ATTRIBUTES* CreateSharedSecurity();
// Frees attributes made by CreateSharedSecurity and sets the pointer to null.
void FreeSharedSecurity(SECURITY_ATTRIBUTES*& pSecurity);

class CCommonNamedMutex {
 public:
  enum class LockStatus { kAcquired, kAbandoned, kFailed };

  // Creates the mutex or opens the existing one, not owned. pSecurity must
  // come from CreateSharedSecurity (or be null); the mutex owns it from now on.
  CCommonNamedMutex(const char16_t* wszName, SECURITY_ATTRIBUTES* pSecurity);
  ~CCommonNamedMutex();
  CCommonNamedMutex(const CCommonNamedMutex&) = delete;
  CCommonNamedMutex& operator=(const CCommonNamedMutex&) = delete;

  // False when the mutex could be neither created nor opened; Lock, TryLock
  // and Unlock then fail at once.
  bool IsValid() const;

  // Waits up to dwMilliseconds (INFINITE: without limit). True when acquired;
  // false when it failed, the time passed, or the previous holder ended while
  // holding it (the mutex is then held all the same: LockWithStatus tells the
  // cases apart). Another account may hold a shared mutex for as long as it
  // likes, so callers that must not stall give a limit.
  bool Lock(std::uint32_t dwMilliseconds = INFINITE);
  LockStatus LockWithStatus(std::uint32_t dwMilliseconds = INFINITE);
  // Does not wait; true when acquired. An abandoned mutex counts as acquired
  // here: it is held and consistent again, and the caller must release it.
  bool TryLock();
  // True when released. The mutex is recursive: each acquisition needs its
  // own release.
  bool Unlock();

 private:
  std::unique_ptr<platform::NamedMutex> m_pMutex;
  SECURITY_ATTRIBUTES* m_pSecurity;
};

// Holds a named mutex for its lifetime. A mutex that cannot be taken is not
// released either; an abandoned one counts as taken.
class CCommonMutexLock {
 public:
  explicit CCommonMutexLock(CCommonNamedMutex& mutex) : CCommonMutexLock(&mutex) {}
  explicit CCommonMutexLock(CCommonNamedMutex* pMutex);
  ~CCommonMutexLock();
  CCommonMutexLock(const CCommonMutexLock&) = delete;
  CCommonMutexLock& operator=(const CCommonMutexLock&) = delete;

 private:
  CCommonNamedMutex* m_pMutex;  // null when nothing is held
};
