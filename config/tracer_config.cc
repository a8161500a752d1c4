// CCommonTracerConfigEx: the object itself and its area, the named block
// (or the private one) that it creates, opens, reopens and closes. The
// settings, the source tree, the stored tree and the folders are in the
// tracer_config_*.cc files beside this one.
#include "config/tracer_config.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>

#include "config/tracer_config_internal.h"
#include "platform/file_mapping.h"
#include "platform/thread.h"
#include "support/text.h"
#include "support/tracer_log.h"

using config_internal::ChangeLock;
using config_internal::kNoAppPath;
using config_internal::kSignature;

namespace {

std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& NewAreaFilledHook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

void CCommonTracerConfigEx::SetNewAreaFilledHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(HookMutex());
  NewAreaFilledHook() = std::move(hook);
}

CCommonTracerConfigEx::CCommonTracerConfigEx(bool bOnline, bool bInitialize, bool bLookOnly)
    : m_bOnline(bOnline), m_dwAreaSize(kConfigAreaSize), m_bLookOnly(bLookOnly) {
  std::memset(&m_header, 0, sizeof m_header);
  std::copy(std::begin(kSignature), std::end(kSignature), m_header.szSignature);
  m_header.dwVersion = kConfigVersion;
  m_defaults = DefaultSettings();

  ResolveFolders();
  if (!m_pszAppPath) return;  // no area, whatever bInitialize says
  if (bInitialize) Initialize();
}

CCommonTracerConfigEx::~CCommonTracerConfigEx() {
  StoreSettingsInRegistry();
  Close();
}

void CCommonTracerConfigEx::Log(const std::u16string& strMessage) const {
  // Looking writes nothing, the diagnostic log included (the first message
  // of a process empties it).
  if (m_bLookOnly) return;
  support::CCommonTracerLog::Instance().Write(strMessage);
}

// --- The area ---------------------------------------------------------------

bool CCommonTracerConfigEx::Initialize() {
  if (!m_pszAppPath) {
    Log(kNoAppPath);
    return false;
  }
  return Access();
}

bool CCommonTracerConfigEx::Access() {
  const char16_t* app = m_pszAppPath ? m_pszAppPath->c_str() : nullptr;
  if (Open()) {
    Log(support::FormatW(u"CCommonTracerConfigEx::Access() \t %s opened from %s", kConfigFileName, app));
    return true;
  }
  Log(support::FormatW(u"CCommonTracerConfigEx::Access() \t Couldn't open %s from %s", kConfigFileName, app));
  Log(support::FormatW(u"CCommonTracerConfigEx::Access() \t Trying to create new %s.", kConfigFileName));
  return Create();
}

bool CCommonTracerConfigEx::Open() {
  if (m_pArea) return true;
  Log(u"CCommonTracerConfigEx::Open");
  if (m_bOnline) {
    Log(u"CCommonTracerConfigEx::Open -> Online mode");
    if (!m_hMapping) {
      auto mapping = std::make_unique<platform::FileMapping>();
      bool opened = m_bGlobal && mapping->Open(kConfigGlobalName, m_dwAreaSize);
      m_bAreaLocal = !opened;
      if (!opened) opened = mapping->Open(kConfigLocalName, m_dwAreaSize);
      if (opened) m_hMapping = std::move(mapping);
    }
    if (m_hMapping) {
      // Taken as it stands: neither the settings nor the table are checked here;
      // every reader of the table checks what it reads.
      AttachArea(static_cast<std::uint8_t*>(m_hMapping->data()));
      // Cut short by another process and made whole by this open: a smaller
      // area is never passed over for another (Local) one, since the
      // processes that hold it would no longer hear of any change.
      if (m_hMapping->kept() < m_dwAreaSize) {
        Log(u"CCommonTracerConfigEx::Open() \t The configuration area was cut short by another process and "
            u"is made whole again");
        RestoreAfterCut(m_hMapping->kept());
      }
    }
  }
  return m_pArea != nullptr;
}

bool CCommonTracerConfigEx::Create() {
  if (m_pArea) return true;
  Log(u"CCommonTracerConfigEx::Create");
  Close();
  if (m_bOnline) {
    // Looking never brings an area into being.
    if (m_bLookOnly) return false;
    // Filled before any other process can open it, so that nobody sees an
    // area without its settings and tree; one that exists already (another
    // process was quicker) is taken as it stands, never filled again.
    // All under the change lock, which a change of the stored tree holds
    // from its last look for an area until the tree is stored: that change
    // either finds this area or is in the file it is filled from.
    const bool bLocked = LockForNewArea();
    auto mapping = std::make_unique<platform::FileMapping>();
    auto fill = [this](void* pData) {
      m_pArea = static_cast<std::uint8_t*>(pData);
      FillNewArea();
      std::function<void()> hook;
      {
        std::lock_guard<std::mutex> guard(HookMutex());
        hook = NewAreaFilledHook();
      }
      if (hook) hook();
    };
    bool existed = false;
    bool created = m_bGlobal && mapping->Create(kConfigGlobalName, m_dwAreaSize, &existed, fill);
    if (!created) {
      created = mapping->Create(kConfigLocalName, m_dwAreaSize, &existed, fill);
      m_bGlobal = false;
    }
    m_bAreaLocal = !m_bGlobal;
    // What the fill pointed at may be a mapping that lost the race and is gone.
    m_pArea = nullptr;
    m_pSourceTable = nullptr;
    SetCurrentSourceTable(nullptr);
    if (created) {
      m_hMapping = std::move(mapping);
      AttachArea(static_cast<std::uint8_t*>(m_hMapping->data()));
      if (existed && m_hMapping->kept() < m_dwAreaSize) RestoreAfterCut(m_hMapping->kept());
    }
    if (bLocked) UnlockSourceTable();
  } else {
    m_pPrivateBlock = std::make_unique<std::uint8_t[]>(m_dwAreaSize);
    m_pArea = m_pPrivateBlock.get();
    FillNewArea();
  }
  if (!m_pArea) Close();
  return m_pArea != nullptr;
}

void CCommonTracerConfigEx::AttachArea(std::uint8_t* pArea) {
  m_pArea = pArea;
  CCommonAllocationTable* const pTable = CCommonAllocationTable::From(pArea + kConfigTableOffset);
  m_pSourceTable = pTable;
  SetCurrentSourceTable(pTable);
  m_pAreaLost.store(m_hMapping ? m_hMapping->LostFlag() : &kNeverLost, std::memory_order_release);
}

bool CCommonTracerConfigEx::ReopenIfLost() {
  if (!IsAreaLost()) return true;
  if (!m_hMapping || !m_pArea) return false;
  // A new file is filled before anyone sees it, as at creation; m_pArea is
  // already its address.
  bool bFilled = false;
  auto fill = [this, &bFilled](void*) {
    FillNewArea();
    bFilled = true;
  };
  std::size_t nKept = 0;
  if (!m_hMapping->ReopenIfLost(fill, &nKept)) {
    Log(u"CCommonTracerConfigEx::ReopenIfLost() \t The configuration area was cut short and cannot be opened "
        u"again");
    return false;
  }
  CCommonAllocationTable* const pTable = m_pSourceTable;
  if (!bFilled && nKept < m_dwAreaSize && pTable != nullptr) RestoreAfterCut(nKept);
  if (pTable != nullptr) pTable->NoteReplaced();
  Log(u"CCommonTracerConfigEx::ReopenIfLost() \t The configuration area was cut short by another process and "
      u"is opened again");
  return true;
}

void CCommonTracerConfigEx::RestoreAfterCut(std::size_t nKept) {
  // Looking writes nothing: the processes that use the area restore it.
  if (m_bLookOnly || m_pSourceTable == nullptr) return;
  // Under the change lock, against the other processes that noticed the cut.
  ChangeLock lock(*this, true);
  if (!lock.MayChange()) return;
  if (nKept < sizeof(TRACE_CONFIG_SETTINGS) && !LoadGeneralSettingsFromFile()) LoadSettingsFromRegistry();
  Load();
}

void CCommonTracerConfigEx::FillNewArea() {
  if (!LoadGeneralSettingsFromFile()) LoadSettingsFromRegistry();
  if (m_bOnline) {
    Load();
  } else {
    InitSourceTable();
  }
}

void CCommonTracerConfigEx::Close() { CloseArea(/*bLeaveZeros=*/false); }

void CCommonTracerConfigEx::CloseLeavingZeros() { CloseArea(/*bLeaveZeros=*/true); }

void CCommonTracerConfigEx::CloseArea(bool bLeaveZeros) {
  m_pAreaLost.store(&kNeverLost, std::memory_order_release);
  // The addresses are withdrawn first, so that no lookup begins in the
  // area; those that began before it end in it before it is cleared.
  std::uint8_t* const pArea = m_pArea;
  CCommonAllocationTable* const pOwnTable = m_pSourceTable;
  m_pArea = nullptr;
  m_pSourceTable = nullptr;
  WaitForTableReaders();
  if (pArea != nullptr) {
    // Both the object's and the process-wide reference point into the area
    // that is going away.
    CCommonAllocationTable* table = CCommonAllocationTable::From(pArea + kConfigTableOffset);
    CCommonAllocationTable* const pCurrent = CurrentSourceTable();
    if (pCurrent == table || (pOwnTable != nullptr && pCurrent == pOwnTable)) SetCurrentSourceTable(nullptr);
    m_pPrivateBlock.reset();
  }
  if (m_hMapping) {
    if (bLeaveZeros) {
      m_hMapping->CloseLeavingZeros();
    } else {
      m_hMapping->Close();
    }
    m_hMapping.reset();
  }
}

void CCommonTracerConfigEx::WaitForTableReaders() {
  // Holds that begin from here on count in the other phase. One that read
  // the old phase and counts itself only after the fence below is not
  // waited for: its own fence comes later, so it finds the address gone.
  const std::uint32_t nOld = m_nTableReaderPhase.fetch_add(1, std::memory_order_acq_rel) & 1u;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const std::atomic<std::uint32_t>& nReaders = m_anTableReaders[nOld];
  if (nReaders.load(std::memory_order_acquire) == 0) [[likely]]
    return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTableReaderWaitMs);
  while (nReaders.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < end) {
    platform::SleepMs(1);
  }
}

bool CCommonTracerConfigEx::Reopen(bool bOnline) {
  Close();
  m_bOnline = bOnline;
  return Access();
}

bool CCommonTracerConfigEx::IsValidHeader(const TRACE_CONFIG_HEADER* pHeader) const {
  if (!m_pArea || pHeader == nullptr) return false;
  // Compared as a zero-terminated string, but never beyond the field.
  constexpr std::size_t n = std::size(kSignature);  // with its zero
  static_assert(n <= std::size(TRACE_CONFIG_HEADER{}.szSignature));
  if (!std::equal(kSignature, kSignature + n, pHeader->szSignature)) return false;
  return pHeader->dwVersion == kConfigVersion;
}
