// The process-local lock of the worker thread's queue: recursive, as a Win32
// critical section is (each entry needs its own release).
#pragma once

#include <mutex>

class CCommonCriticalSection {
 public:
  CCommonCriticalSection() = default;
  ~CCommonCriticalSection() = default;
  CCommonCriticalSection(const CCommonCriticalSection&) = delete;
  CCommonCriticalSection& operator=(const CCommonCriticalSection&) = delete;

  bool Lock() {  // always true
    m_mutex.lock();
    return true;
  }
  bool TryLock() { return m_mutex.try_lock(); }  // true when entered
  bool Unlock() {                                // always true; the calling thread must hold it
    m_mutex.unlock();
    return true;
  }

 private:
  std::recursive_mutex m_mutex;
};

// Locks at construction, unlocks at destruction.
class CCommonAutoLock {
 public:
  explicit CCommonAutoLock(CCommonCriticalSection& cs) : m_pcs(&cs) { m_pcs->Lock(); }
  explicit CCommonAutoLock(CCommonCriticalSection* pcs) : m_pcs(pcs) {
    if (m_pcs) m_pcs->Lock();
  }
  ~CCommonAutoLock() {
    if (m_pcs) m_pcs->Unlock();
  }
  CCommonAutoLock(const CCommonAutoLock&) = delete;
  CCommonAutoLock& operator=(const CCommonAutoLock&) = delete;

 private:
  CCommonCriticalSection* m_pcs;
};
