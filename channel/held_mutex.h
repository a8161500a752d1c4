// The bounded hold of the area's named mutexes, shared by the writer and
// the readers.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "channel/ring_format.h"
#include "thread/named_mutex.h"

namespace trace_area {

// Takes a named mutex, waiting at most dwTimeoutMs: any account may hold the
// area's mutexes for good. *pStuck remembers a wait that ran out; until the
// mutex is taken again, waits are kept short. An abandoned mutex is held.
inline bool TimedLock(CCommonNamedMutex& mutex, std::uint32_t dwTimeoutMs, std::atomic<bool>* pStuck) {
  if (!mutex.IsValid()) return false;
  constexpr std::uint32_t kStuckTimeoutMs = 10;
  if (pStuck && pStuck->load(std::memory_order_relaxed)) dwTimeoutMs = std::min(dwTimeoutMs, kStuckTimeoutMs);
  const bool bHeld = mutex.LockWithStatus(dwTimeoutMs) != CCommonNamedMutex::LockStatus::kFailed;
  if (pStuck) pStuck->store(!bHeld, std::memory_order_relaxed);
  return bHeld;
}

// Holds a named mutex for a scope. An abandoned mutex (its holder died) is
// held all the same; a mutex that could not be taken in time counts as
// failure, and the caller then does nothing rather than run unguarded.
class HeldMutex {
 public:
  explicit HeldMutex(CCommonNamedMutex& mutex, std::uint32_t dwTimeoutMs = kWriterLockTimeoutMs,
                     std::atomic<bool>* pStuck = nullptr)
      : m_mutex(mutex), m_bHeld(TimedLock(mutex, dwTimeoutMs, pStuck)) {}
  ~HeldMutex() {
    if (m_bHeld) m_mutex.Unlock();
  }
  HeldMutex(const HeldMutex&) = delete;
  HeldMutex& operator=(const HeldMutex&) = delete;
  explicit operator bool() const { return m_bHeld; }

 private:
  CCommonNamedMutex& m_mutex;
  bool m_bHeld;
};

}  // namespace trace_area
