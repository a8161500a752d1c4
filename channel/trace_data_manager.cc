#include "channel/trace_data_manager.h"

#include <cstdlib>

#include "channel/held_mutex.h"
#include "channel/ring_format.h"
#include "channel/trace_data_loop.h"
#include "platform/event.h"
#include "platform/file_mapping.h"
#include "support/text.h"

using namespace trace_area;

CCommonTraceDataManager::CCommonTraceDataManager(CICommonTraceDataSink* pListener, ReaderRole role)
    : m_pMapping(std::make_unique<platform::FileMapping>()),
      m_pListener(pListener),
      m_writerMutex(kWriterMutexName, CreateSharedSecurity()),
      m_readerMutex(kReaderMutexName, CreateSharedSecurity()),
      m_role(role) {
  if (m_role == ReaderRole::kViewer) m_dwRetryMs = kViewerPollMs;
  if (!m_pListener) return;
  // Made whatever Open says, so that a loop started later can always be
  // waited for before this object goes away.
  m_pLoopEndedEvent = platform::Event::CreateUnnamed(false, false);
  if (Open()) {
    if (m_role == ReaderRole::kConsuming) {
      // The reader mutex too, so that no writer's overrun push is lost
      // against the attachment.
      HeldMutex readerLock(m_readerMutex, kReaderLockTimeoutMs);
      if (readerLock) {
        HeldMutex lock(m_writerMutex, kReaderLockTimeoutMs);
        if (lock) {
          PlaceRead(kFirstEntry);
          StartSequence();
        }
      }
    } else {
      HeldMutex lock(m_writerMutex, kReaderLockTimeoutMs);
      if (lock) {
        m_dwViewPos = kFirstEntry;
        m_wViewLap = Load16(m_pView, kLapCountPos);
        m_bViewAttached = true;
        StartSequence();
      }
    }
    if (m_pLoopEndedEvent) StartNotification();
  }
}

CCommonTraceDataManager::~CCommonTraceDataManager() {
  StopNotification();
  CloseArea();
  m_pLoopEndedEvent.reset();
}

bool CCommonTraceDataManager::Open() {
  // Without both mutexes neither side could use the area safely, so it does
  // not count as usable.
  if (!m_writerMutex.IsValid() || !m_readerMutex.IsValid()) return false;
  // Another process truncated the area's file: opened afresh by name at the
  // same addresses, so that readers' and writers' positions stay usable.
  if (m_pView && m_pMapping->IsLost()) ReopenArea();
  if (OpenExisting()) return OpenDataEvent();
  return CreateArea();
}

bool CCommonTraceDataManager::OpenExisting() {
  if (m_pView) return true;
  CloseArea();
  for (const char16_t* wszName : {kAreaName, kAreaLocalName}) {
    if (m_pMapping->Open(support::ToUtf8(wszName), kMappingSize)) break;
  }
  if (m_pMapping->IsOpen() && MapArea()) {
    RepairAfterCut(m_pMapping->kept());
    return true;
  }
  CloseArea();
  return false;
}

bool CCommonTraceDataManager::CreateArea() {
  if (m_pView) return true;
  // Without the writer mutex no process could make its use of the area safe.
  if (!m_writerMutex.IsValid()) return false;
  // Kept short while the mutex is known stuck, as for the writes: a holder
  // for good must not cost each record a full wait.
  HeldMutex lock(m_writerMutex, kWriterLockTimeoutMs, &m_bWriterMutexStuck);
  if (!lock) return false;
  CloseArea();
  SECURITY_ATTRIBUTES* pSecurity = CreateSharedSecurity();
  if (pSecurity) {
    bool bExisted = false;
    for (const char16_t* wszName : {kAreaName, kAreaLocalName}) {
      if (m_pMapping->Create(support::ToUtf8(wszName), kMappingSize, &bExisted, InitArea)) break;
    }
    FreeSharedSecurity(pSecurity);
  }
  if (m_pMapping->IsOpen() && MapArea()) {
    RepairAfterCut(m_pMapping->kept());
    return true;
  }
  CloseArea();
  return false;
}

void CCommonTraceDataManager::InitArea(void* pMemory) {
  // The header of a new area is written before any other process can see
  // the area: write offset 8, read offset 0, and the zero-filled memory
  // already has the empty size field at offset 8.
  auto* pView = static_cast<std::uint8_t*>(pMemory);
  Store32(pView, kWriteOffsetPos, kFirstEntry);
  Store32(pView, kReadOffsetPos, 0);
  Store32(pView, kFirstEntry, 0);
}

void CCommonTraceDataManager::ReopenArea() {
  // What is left of a file that was cut short, and the zeros after it, hold
  // nothing a reader trusts unchecked: a write offset of 0 counts as
  // wrapped, a position past the entries sends a reader back to 8.
  std::size_t nKept = kMappingSize;
  if (!m_pMapping->ReopenIfLost(InitArea, &nKept)) return;
  m_nReopened.fetch_add(1, std::memory_order_relaxed);
  RepairAfterCut(nKept);
}

void CCommonTraceDataManager::RepairAfterCut(std::size_t nKept) {
  if (nKept >= kMappingSize || !m_pView) return;
  HeldMutex lock(m_writerMutex);
  if (!lock) return;
  const std::uint32_t dwWrite = Load32(m_pView, kWriteOffsetPos);
  // A write offset that is no position counts as wrapped for every writer.
  if (!IsEntryPos(dwWrite)) return;
  std::uint32_t dwPos = kFirstEntry;
  while (dwPos < dwWrite) {
    std::uint32_t n = Load32(m_pView, dwPos);
    if (n == 0) n = UncommittedSize(m_pView, dwPos);  // a writer's entry in the making
    if (!IsEntrySize(dwPos, n)) break;                // zeros where the cut was
    dwPos += n;
  }
  // Whoever repaired it first leaves entries that lead to the write offset,
  // so a later repairer (a holder that noticed the same cut) keeps them.
  if (dwPos != dwWrite) ResetWrite();
}

bool CCommonTraceDataManager::MapArea() {
  if (m_pMapping->IsOpen() && !m_pView && m_pMapping->size() >= kMappingSize) {
    m_pView = static_cast<std::uint8_t*>(m_pMapping->data());
  }
  return m_pView != nullptr;
}

void CCommonTraceDataManager::CloseArea() {
  m_pView = nullptr;
  m_pMapping->Close();
  m_pDataEvent.reset();
}

bool CCommonTraceDataManager::OpenDataEvent() {
  if (m_pDataEvent) return true;
  for (const char16_t* wszName : {kDataEventName, kDataEventLocalName}) {
    m_pDataEvent = platform::Event::OpenNamed(support::ToUtf8(wszName));
    if (m_pDataEvent) return true;
  }
  for (const char16_t* wszName : {kDataEventName, kDataEventLocalName}) {
    m_pDataEvent = platform::Event::CreateNamed(support::ToUtf8(wszName), false, false);
    if (m_pDataEvent) return true;
  }
  return false;
}

void CCommonTraceDataManager::ClearHeader() {
  if (!m_pView) return;
  HeldMutex lock(m_writerMutex);
  if (!lock) return;
  Store32(m_pView, kWriteOffsetPos, 0);
  Store32(m_pView, kReadOffsetPos, 0);
}

std::uint32_t CCommonTraceDataManager::ResetWrite() {
  if (!m_pView) return 0;
  HeldMutex lock(m_writerMutex);
  if (!lock) return 0;
  // The empty size field first: a writer dying between the two stores
  // leaves an area that reads as empty from offset 8, never a stale entry.
  Store32(m_pView, kFirstEntry, 0);
  // A new lap: viewers behind the writers learn from it that what lies
  // before the write offset is newer than their position.
  Store16(m_pView, kLapCountPos, static_cast<std::uint16_t>(Load16(m_pView, kLapCountPos) + 1));
  Store32(m_pView, kWriteOffsetPos, kFirstEntry);
  return kFirstEntry;
}

std::uint32_t CCommonTraceDataManager::ResetRead() {
  if (!m_pView) return 0;
  HeldMutex lock(m_writerMutex);
  if (!lock) return 0;
  Store32(m_pView, kReadOffsetPos, kFirstEntry);
  return kFirstEntry;
}

void CCommonTraceDataManager::FreeMessage(std::uint8_t*& pEntry) {
  std::free(pEntry);
  pEntry = nullptr;
}

void CCommonTraceDataManager::Restart() {
  StopNotification();
  if (m_role == ReaderRole::kViewer) {
    // A viewer drops only what it has not read itself.
    if (Open()) {
      HeldMutex lock(m_writerMutex, kReaderLockTimeoutMs);
      if (lock) {
        m_dwViewPos = Load32(m_pView, kWriteOffsetPos);
        if (!IsEntryPos(m_dwViewPos)) m_dwViewPos = kFirstEntry;
        m_wViewLap = Load16(m_pView, kLapCountPos);
        m_bViewAttached = true;
        m_bLost = false;
      }
    }
    StartNotification();
    return;
  }
  // Open first: it maps the area and makes the data event, so a reader that
  // created the area itself gets its loop here.
  if (Open()) {
    HeldMutex readerLock(m_readerMutex, kReaderLockTimeoutMs);
    if (readerLock) {
      HeldMutex lock(m_writerMutex, kReaderLockTimeoutMs);
      if (lock) {
        ResetWrite();
        PlaceRead(kFirstEntry);
        StartSequence();
      }
    }
  }
  StartNotification();
}

void CCommonTraceDataManager::StartNotification() {
  // Only a reader, only with the event that lets StopNotification wait for
  // the loop's end, and never a second loop.
  if (!m_pListener || !m_pLoopEndedEvent || m_pLoopStopEvent) return;
  // The loop tells of its end as the last step of its destructor.
  auto* pLoop = new CCommonTraceDataLoop(this, m_pListener, [this] { SignalLoopEnded(); });
  std::shared_ptr<platform::Event> pGate;
  std::shared_ptr<platform::Event> pStop = pLoop->Start(pGate);
  if (!pStop) {
    delete pLoop;
    // The loop's destructor signalled its end; that must not count for a
    // later loop.
    m_pLoopEndedEvent->Reset();
    return;
  }
  m_pLoopStopEvent = std::move(pStop);
  m_pLoopGate = std::move(pGate);
}

void CCommonTraceDataManager::StopNotification() {
  if (!m_pLoopStopEvent) return;
  m_pLoopStopEvent->Set();
  m_pLoopStopEvent.reset();
  // The loop waits at the gate after every wake-up, the stop included.
  if (m_pLoopGate) m_pLoopGate->Set();
  // Forgotten, so that EnableNotification does nothing until a new loop runs.
  m_pLoopGate.reset();
  if (m_pLoopEndedEvent) m_pLoopEndedEvent->Wait(platform::kInfinite);
}

void CCommonTraceDataManager::EnableNotification(bool bOpen) {
  if (!m_pLoopGate) return;
  if (bOpen) {
    m_pLoopGate->Set();
  } else {
    m_pLoopGate->Reset();
  }
}

void CCommonTraceDataManager::SignalLoopEnded() {
  if (m_pLoopEndedEvent) m_pLoopEndedEvent->Set();
}
