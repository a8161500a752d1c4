// CCommonTracerConfigEx: the source tree in the area, its lookups and its
// changes, and the machine-wide change lock they are made under.
#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/tracer_config.h"
#include "config/tracer_config_internal.h"
#include "platform/file_mapping.h"
#include "platform/named_mutex.h"
#include "support/text.h"

using config_internal::ChangeLock;

namespace {

constexpr char16_t kRootSourceName[] = u"Trace Sources";
// How long a change of the source table waits for another process's change
// (which holds the lock for milliseconds; a tool for one command).
constexpr unsigned kSourceTableLockWaitMs = 30000;
// How long a process that creates the area waits for it before it fills the
// area without it: no longer than the fill waits for "Settings.dat", since a
// process starting is held up meanwhile, and anyone may make the mutex look
// held.
constexpr unsigned kNewAreaLockWaitMs = 2000;

// The changes of the source table of one object folder are serialised by
// one mutex per process and name, never closed: every configuration object
// of the process (and every thread) takes the same one, so that holding it
// across several steps and taking it again inside each is the recursion of
// one mutex.
// On failure, error says why (an errno; EINVAL: the name holds something
// that is no such mutex).
platform::NamedMutex* ChangeMutex(const std::string& name, int& error) {
  static std::mutex guard;
  static auto* mutexes = new std::map<std::string, platform::NamedMutex*>();
  error = EINVAL;
  const std::string path = platform::ObjectPath(name);
  if (path.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(guard);
  platform::NamedMutex*& mutex = (*mutexes)[path];
  if (mutex == nullptr) {
    auto opened = std::make_unique<platform::NamedMutex>();
    if (!opened->Open(name)) {
      if (opened->last_error() != 0) error = opened->last_error();
      mutexes->erase(path);
      return nullptr;
    }
    mutex = opened.release();
  }
  return mutex;
}

// The mutex a configuration takes; per thread, the one it took, so that the
// release goes to the same one.
thread_local std::vector<platform::NamedMutex*> t_heldChangeMutexes;

}  // namespace

void CCommonTracerConfigEx::InitSourceTable() {
  if (!m_pArea) return;
  ChangeLock lock(*this, m_hMapping != nullptr);
  if (!lock.MayChange()) return;
  m_pSourceTable = CCommonAllocationTable::Construct(m_pArea + kConfigTableOffset);
  m_pSourceTable->Allocate(nullptr, kRootSourceName);
}

bool CCommonTracerConfigEx::LockSourceTable() {
  // A private block is this object's alone; changes of the stored tree made
  // through one are serialised all the same, as others change that file too.
  const bool bLocal = m_pArea != nullptr && m_bOnline ? m_bAreaLocal : !m_bGlobal;
  return LockChangeMutex(bLocal, kSourceTableLockWaitMs, u"CCommonTracerConfigEx::LockSourceTable()",
                         u"the table is not changed");
}

bool CCommonTracerConfigEx::LockForNewArea() {
  // The mutex of the first choice of name, whichever name the area gets: the
  // one that a change of the stored tree holds while no area exists.
  return LockChangeMutex(/*bLocal=*/false, kNewAreaLockWaitMs, u"CCommonTracerConfigEx::Create()",
                         u"the new area is filled without it");
}

bool CCommonTracerConfigEx::LockChangeMutex(bool bLocal, unsigned dwWaitMs, const char16_t* pszWhere,
                                            const char16_t* pszWithout) {
  int nError = 0;
  platform::NamedMutex* mutex = bLocal ? nullptr : ChangeMutex(kConfigMutexGlobalName, nError);
  if (mutex == nullptr) mutex = ChangeMutex(kConfigMutexLocalName, nError);
  m_nLockOpenError.store(mutex == nullptr ? nError : 0, std::memory_order_relaxed);
  const std::u16string where = std::u16string(pszWhere) + u" \t ";
  if (mutex == nullptr) {
    Log(where + u"Cannot open the mutex of the source table: " + pszWithout);
    return false;
  }
  // Bounded: anyone who may write the mutex's file can make it look held.
  switch (mutex->Lock(dwWaitMs)) {
    case platform::NamedMutex::LockResult::kFailed:
      Log(where + u"Cannot take the mutex of the source table: " + pszWithout);
      return false;
    case platform::NamedMutex::LockResult::kAbandoned:
      // What the dead holder left half done shows as unreachable slots,
      // which RepairSourceTable releases.
      Log(where + u"A process ended while it changed the source table");
      break;
    case platform::NamedMutex::LockResult::kAcquired: break;
  }
  t_heldChangeMutexes.push_back(mutex);
  return true;
}

void CCommonTracerConfigEx::UnlockSourceTable() {
  if (t_heldChangeMutexes.empty()) return;
  t_heldChangeMutexes.back()->Unlock();
  t_heldChangeMutexes.pop_back();
}

std::vector<std::uint32_t> CCommonTracerConfigEx::GetUnreachableSources() const {
  return m_pSourceTable ? m_pSourceTable->FindUnreachable() : std::vector<std::uint32_t>{};
}

std::uint32_t CCommonTracerConfigEx::RepairSourceTable() {
  if (m_pSourceTable == nullptr || m_pSourceTable->GetEntry(0) == nullptr) return 0;
  ChangeLock lock(*this, m_hMapping != nullptr);
  if (!lock.MayChange()) return 0;
  const std::uint32_t released = m_pSourceTable->ReleaseUnreachable();
  if (released != 0) {
    Log(support::FormatW(u"CCommonTracerConfigEx::RepairSourceTable() \t Released %u unreachable slots",
                         static_cast<unsigned>(released)));
  }
  return released;
}

bool CCommonTracerConfigEx::RestoreRootSource() {
  if (m_pSourceTable == nullptr || m_pSourceTable->IsInUse(0)) return false;
  ChangeLock lock(*this, m_hMapping != nullptr);
  if (!lock.MayChange() || !m_pSourceTable->RestoreRoot(kRootSourceName)) return false;
  Log(u"CCommonTracerConfigEx::RestoreRootSource() \t The source table had no root: the root is restored");
  return true;
}

TRACE_SOURCE* CCommonTracerConfigEx::FindSource(TRACE_SOURCE* pParent, const char16_t* pszKey,
                                                const char16_t* pszName, bool bCreate) {
  if (pszKey == nullptr || m_pSourceTable == nullptr) return nullptr;
  TRACE_SOURCE* root = m_pSourceTable->GetEntry(0);
  if (root == nullptr) return nullptr;
  if (pParent == nullptr) pParent = root;
  TRACE_SOURCE* child = pParent->FindChild(pszKey);
  if (child == nullptr && bCreate) {
    // Looked for again under the lock: another process may have added it
    // meanwhile, or removed the parent.
    ChangeLock lock(*this, m_hMapping != nullptr);
    if (!lock.MayChange()) return nullptr;
    if (pParent != root && m_pSourceTable->GetIndex(pParent) == 0) return nullptr;
    child = pParent->FindChild(pszKey);
    if (child == nullptr) {
      child = m_pSourceTable->Allocate(pszKey, pszName);
      if (child == nullptr) return nullptr;  // full: no source, not the parent
      if (!pParent->AddChild(child)) {
        m_pSourceTable->Free(child);
        child = nullptr;
      }
    }
  }
  return child ? child : pParent;
}

TRACE_SOURCE* CCommonTracerConfigEx::FindSourceByPath(const char16_t* pszPath, const TRACE_SOURCE* pSource) {
  if (pszPath == nullptr || pSource == nullptr) return nullptr;
  TRACE_SOURCE* current = GetRootSource();
  if (current == nullptr) return nullptr;
  std::u16string_view path(pszPath);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of(u"\\/", start);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > start) {
      std::u16string component(path.substr(start, end - start));
      current = current->FindChild(component.c_str());
      if (current == nullptr) return nullptr;
    }
    start = end + 1;
  }
  // The source's key, read within its field.
  char16_t key[std::size(TRACE_SOURCE{}.szKey) + 1] = {};
  std::copy_n(pSource->szKey, std::size(pSource->szKey), key);
  return FindSource(current, key, nullptr, false);
}

bool CCommonTracerConfigEx::RemoveSource(TRACE_SOURCE*& pSource) {
  if (m_pSourceTable == nullptr) return false;
  ChangeLock lock(*this, m_hMapping != nullptr);
  return lock.MayChange() && m_pSourceTable->Free(pSource);
}

bool CCommonTracerConfigEx::GetSourceCounts(std::uint32_t& dwUsed, std::uint32_t& dwFree) const {
  if (m_pSourceTable == nullptr) return false;
  m_pSourceTable->GetCounts(dwUsed, dwFree);
  return true;
}

TRACE_SOURCE* CCommonTracerConfigEx::GetRootSource() { return GetSourceById(0); }

std::uint32_t CCommonTracerConfigEx::GetSourceChangeCount() const {
  return m_pSourceTable ? m_pSourceTable->GetChangeCount() : 0;
}

TRACE_SOURCE* CCommonTracerConfigEx::GetSourceById(std::uint32_t dwId) {
  return m_pSourceTable ? m_pSourceTable->GetEntry(dwId) : nullptr;
}
