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

CCommonTracerConfigEx::SourceTableScope::SourceTableScope(const CCommonTracerConfigEx& config)
    // Acquire: a hold that finds the phase a close moved on finds the
    // address that close withdrew before it.
    : config_(config), phase_(config.m_nTableReaderPhase.load(std::memory_order_acquire) & 1u) {
  config_.m_anTableReaders[phase_].fetch_add(1, std::memory_order_relaxed);
  // Against the close's fence: either the close sees this hold and waits
  // for it, or this load sees the address already withdrawn.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  table_ = config_.m_pSourceTable;
}

CCommonTracerConfigEx::SourceTableScope::~SourceTableScope() {
  // Release: what the hold read comes before the close's clearing.
  config_.m_anTableReaders[phase_].fetch_sub(1, std::memory_order_release);
}

void CCommonTracerConfigEx::InitSourceTable() {
  if (!m_pArea) return;
  ChangeLock lock(*this, m_hMapping != nullptr);
  if (!lock.MayChange()) return;
  CCommonAllocationTable* pTable = CCommonAllocationTable::Construct(m_pArea + kConfigTableOffset);
  m_pSourceTable = pTable;
  pTable->Allocate(nullptr, kRootSourceName);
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
  const SourceTableScope scope(*this);
  return scope.table() ? scope.table()->FindUnreachable() : std::vector<std::uint32_t>{};
}

std::uint32_t CCommonTracerConfigEx::RepairSourceTable() {
  const SourceTableScope scope(*this);
  CCommonAllocationTable* const pTable = scope.table();
  if (pTable == nullptr || pTable->GetEntry(0) == nullptr) return 0;
  ChangeLock lock(*this, m_hMapping != nullptr);
  if (!lock.MayChange()) return 0;
  const std::uint32_t released = pTable->ReleaseUnreachable();
  if (released != 0) {
    Log(support::FormatW(u"CCommonTracerConfigEx::RepairSourceTable() \t Released %u unreachable slots",
                         static_cast<unsigned>(released)));
  }
  return released;
}

bool CCommonTracerConfigEx::RestoreRootSource() {
  const SourceTableScope scope(*this);
  CCommonAllocationTable* const pTable = scope.table();
  if (pTable == nullptr || pTable->IsInUse(0)) return false;
  ChangeLock lock(*this, m_hMapping != nullptr);
  if (!lock.MayChange() || !pTable->RestoreRoot(kRootSourceName)) return false;
  Log(u"CCommonTracerConfigEx::RestoreRootSource() \t The source table had no root: the root is restored");
  return true;
}

TRACE_SOURCE* CCommonTracerConfigEx::FindSource(TRACE_SOURCE* pParent, const char16_t* pszKey,
                                                const char16_t* pszName, bool bCreate) {
  const SourceTableScope scope(*this);
  return FindSource(scope, pParent, pszKey, pszName, bCreate);
}

TRACE_SOURCE* CCommonTracerConfigEx::FindSource(const SourceTableScope& scope, TRACE_SOURCE* pParent,
                                                const char16_t* pszKey, const char16_t* pszName,
                                                bool bCreate) {
  CCommonAllocationTable* const pTable = scope.table();
  if (pszKey == nullptr || pTable == nullptr) return nullptr;
  TRACE_SOURCE* root = pTable->GetEntry(0);
  if (root == nullptr) return nullptr;
  if (pParent == nullptr) pParent = root;
  TRACE_SOURCE* child = pTable->FindChild(pParent, pszKey);
  if (child == nullptr && bCreate) {
    // Looked for again under the lock: another process may have added it
    // meanwhile, or removed the parent.
    ChangeLock lock(*this, m_hMapping != nullptr);
    if (!lock.MayChange()) return nullptr;
    if (pParent != root && pTable->GetIndex(pParent) == 0) return nullptr;
    child = pTable->FindChild(pParent, pszKey);
    if (child == nullptr) {
      child = pTable->Allocate(pszKey, pszName);
      if (child == nullptr) return nullptr;  // full: no source, not the parent
      if (!pTable->AddChild(pParent, child)) {
        pTable->Free(child);
        child = nullptr;
      }
    }
  }
  return child ? child : pParent;
}

TRACE_SOURCE* CCommonTracerConfigEx::FindSourceByPath(const char16_t* pszPath, const TRACE_SOURCE* pSource) {
  const SourceTableScope scope(*this);
  return FindSourceByPath(scope, pszPath, pSource);
}

TRACE_SOURCE* CCommonTracerConfigEx::FindSourceByPath(const SourceTableScope& scope, const char16_t* pszPath,
                                                      const TRACE_SOURCE* pSource) {
  CCommonAllocationTable* const pTable = scope.table();
  if (pszPath == nullptr || pSource == nullptr || pTable == nullptr) return nullptr;
  TRACE_SOURCE* current = pTable->GetEntry(0);
  if (current == nullptr) return nullptr;
  std::u16string_view path(pszPath);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of(u"\\/", start);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > start) {
      std::u16string component(path.substr(start, end - start));
      current = pTable->FindChild(current, component.c_str());
      if (current == nullptr) return nullptr;
    }
    start = end + 1;
  }
  // The source's key, read within its field.
  char16_t key[std::size(TRACE_SOURCE{}.szKey) + 1] = {};
  std::copy_n(pSource->szKey, std::size(pSource->szKey), key);
  return FindSource(scope, current, key, nullptr, false);
}

bool CCommonTracerConfigEx::GetSourceKeyPath(std::uint32_t dwId, std::u16string& strPath) const {
  const SourceTableScope scope(*this);
  CCommonAllocationTable* const pTable = scope.table();
  const TRACE_SOURCE* pSource = pTable != nullptr ? pTable->GetEntry(dwId) : nullptr;
  if (pSource == nullptr) return false;
  pTable->BuildKeyPath(pSource, strPath);
  return true;
}

bool CCommonTracerConfigEx::RemoveSource(TRACE_SOURCE*& pSource) {
  const SourceTableScope scope(*this);
  if (scope.table() == nullptr) return false;
  ChangeLock lock(*this, m_hMapping != nullptr);
  return lock.MayChange() && scope.table()->Free(pSource);
}

bool CCommonTracerConfigEx::GetSourceCounts(std::uint32_t& dwUsed, std::uint32_t& dwFree) const {
  const SourceTableScope scope(*this);
  if (scope.table() == nullptr) return false;
  scope.table()->GetCounts(dwUsed, dwFree);
  return true;
}

TRACE_SOURCE* CCommonTracerConfigEx::GetRootSource() { return GetSourceById(0); }

std::uint32_t CCommonTracerConfigEx::GetSourceChangeCount() const {
  CCommonAllocationTable* const pTable = m_pSourceTable;
  return pTable != nullptr ? pTable->GetChangeCount() : 0;
}

TRACE_SOURCE* CCommonTracerConfigEx::GetSourceById(std::uint32_t dwId) {
  CCommonAllocationTable* const pTable = m_pSourceTable;
  return pTable != nullptr ? pTable->GetEntry(dwId) : nullptr;
}
