#include "channel/trace_data_manager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "channel/trace_data_loop.h"
#include "platform/event.h"
#include "platform/file_mapping.h"
#include "platform/thread.h"
#include "support/text.h"

using namespace trace_area;

namespace {

// How soon a reader looks again by itself while it waits to pass an
// uncommitted entry or could not take a mutex.
constexpr std::uint32_t kStuckRetryMs = 100;
// How often a following viewer looks for new entries: it does not take the
// data event's wake-ups (see the notification loop).
constexpr std::uint32_t kViewerPollMs = 20;

// Entries start at even offsets and are not aligned further, so every field
// is read and written bytewise.
std::uint32_t Load32(const std::uint8_t* pView, std::uint32_t dwPos) {
  std::uint32_t v;
  std::memcpy(&v, pView + dwPos, sizeof v);
  return v;
}

void Store32(std::uint8_t* pView, std::uint32_t dwPos, std::uint32_t v) {
  std::memcpy(pView + dwPos, &v, sizeof v);
}

// A private copy of the entry at dwPos, made while writers may go on: it
// carries the size that was checked, whatever the area holds now. Null when
// memory is short (the entry then stays unread).
std::uint8_t* CopyEntry(const std::uint8_t* pView, std::uint32_t dwPos, std::uint32_t dwSize) {
  auto* pCopy = static_cast<std::uint8_t*>(std::malloc(dwSize));
  if (pCopy == nullptr) return nullptr;
  std::memcpy(pCopy, pView + dwPos, dwSize);
  Store32(pCopy, 0, dwSize);
  return pCopy;
}

// A position an entry may start at. Anything else found in the header was
// put there by a broken or hostile process and is never used as it stands.
bool IsEntryPos(std::uint32_t dwPos) {
  return dwPos >= kFirstEntry && dwPos < kDataLimit && dwPos % 2 == 0;
}

// A size field that can belong to an entry at dwPos: at least the head and
// three zeros, even, and ending below the data limit.
bool IsEntrySize(std::uint32_t dwPos, std::uint32_t dwSize) {
  return dwSize >= kMinEntrySize && dwSize % 2 == 0 &&
         static_cast<std::uint64_t>(dwPos) + dwSize < kDataLimit;
}

std::uint16_t Load16(const std::uint8_t* pView, std::uint32_t dwPos) {
  std::uint16_t v;
  std::memcpy(&v, pView + dwPos, sizeof v);
  return v;
}

void Store16(std::uint8_t* pView, std::uint32_t dwPos, std::uint16_t v) { std::memcpy(pView + dwPos, &v, sizeof v); }

// Whether an entry could begin at dwPos, which is where an entry ends: then
// the terminator written there is 8 bytes, its reserved field 0 as well, so
// that readers can tell the end of the entries (reserved 0) from an entry
// that is allocated but not yet committed (reserved: its size).
bool EntryFitsAt(std::uint32_t dwPos) { return static_cast<std::uint64_t>(dwPos) + kMinEntrySize < kDataLimit; }

// The end of the terminator written after an entry that ends at dwEnd.
std::uint64_t TerminatorEnd(std::uint32_t dwEnd) {
  return static_cast<std::uint64_t>(dwEnd) + (EntryFitsAt(dwEnd) ? 8 : 4);
}

// The size of the entry allocated at dwPos whose size field is 0, or 0 when
// nothing is allocated there (a terminator). Only writers that mark their
// terminators are told apart; for others a terminator may look allocated.
std::uint32_t UncommittedSize(const std::uint8_t* pView, std::uint32_t dwPos) {
  if (!EntryFitsAt(dwPos)) return 0;
  const std::uint32_t n = Load32(pView, dwPos + 4);
  return IsEntrySize(dwPos, n) ? n : 0;
}

// Takes a named mutex, waiting at most dwTimeoutMs: any account may hold the
// area's mutexes for good. *pStuck remembers a wait that ran out; until the
// mutex is taken again, waits are kept short. An abandoned mutex is held.
bool TimedLock(CCommonNamedMutex& mutex, std::uint32_t dwTimeoutMs, std::atomic<bool>* pStuck) {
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

// Whether the allocations that moved the write offset from dwBefore to
// dwAfter may have written into [dwPos, dwPos + dwSize). Each allocation
// writes its entry and the terminator after it (8 bytes at most); when the offset went
// down, the writers wrapped and everything from dwBefore on may be new too.
bool Overwritten(std::uint32_t dwBefore, std::uint32_t dwAfter, std::uint32_t dwPos,
                 std::uint32_t dwSize) {
  if (dwBefore == dwAfter) return false;
  const std::uint64_t qwEnd = static_cast<std::uint64_t>(dwPos) + dwSize;
  const std::uint64_t qwWrittenTo = static_cast<std::uint64_t>(dwAfter) + 8;
  if (dwAfter > dwBefore) return dwBefore < qwEnd && dwPos < qwWrittenTo;
  return qwEnd > dwBefore || dwPos < qwWrittenTo;
}

std::u16string_view CutString(const char16_t* pText, std::size_t nMax, std::size_t* pUsed) {
  std::size_t n = support::BoundedLength(pText, nMax);
  *pUsed = n < nMax ? n + 1 : n;  // the zero, when there is one
  return std::u16string_view(pText, n);
}

}  // namespace

namespace trace_area {

bool ParseTraceEntry(const std::uint8_t* pEntry, TraceEntryView* pView) {
  if (!pEntry || !pView) return false;
  const std::uint32_t dwSize = Load32(pEntry, 0);
  if (dwSize < kEntryHeadSize) return false;
  pView->dwSize = dwSize;
  std::memcpy(&pView->data, pEntry + 8, sizeof(TRACE_DATA));
  // A copy from malloc is aligned, and the strings start at an even offset.
  const char16_t* pText = reinterpret_cast<const char16_t*>(pEntry + kEntryHeadSize);
  std::size_t nLeft = (dwSize - kEntryHeadSize) / 2;
  std::size_t nUsed = 0;
  pView->strMessage = CutString(pText, nLeft, &nUsed);
  pText += nUsed;
  nLeft -= nUsed;
  pView->strFunction = CutString(pText, nLeft, &nUsed);
  pText += nUsed;
  nLeft -= nUsed;
  pView->strFile = CutString(pText, nLeft, &nUsed);
  return true;
}

bool StringsEndAtSize(const std::uint8_t* pEntry, std::uint32_t dwSize) {
  if (!pEntry || dwSize < kMinEntrySize || dwSize % 2 != 0) return false;
  std::uint32_t dwPos = kEntryHeadSize;
  for (int nString = 0; nString < 3; ++nString) {
    for (;;) {
      if (dwPos + 2 > dwSize) return false;
      const bool bZero = pEntry[dwPos] == 0 && pEntry[dwPos + 1] == 0;
      dwPos += 2;
      if (bZero) break;
    }
  }
  return dwPos == dwSize;
}

}  // namespace trace_area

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
          ResetRead();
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
  if (m_pMapping->IsOpen() && MapArea()) return true;
  CloseArea();
  return false;
}

bool CCommonTraceDataManager::CreateArea() {
  if (m_pView) return true;
  // Without the writer mutex no process could make its use of the area safe.
  if (!m_writerMutex.IsValid()) return false;
  HeldMutex lock(m_writerMutex);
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
  if (m_pMapping->IsOpen() && MapArea()) return true;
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
  if (m_pMapping->ReopenIfLost(InitArea)) m_nReopened.fetch_add(1, std::memory_order_relaxed);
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

std::uint32_t CCommonTraceDataManager::AllocateEntry(std::uint32_t n, std::uint32_t* pSequence) {
  std::uint32_t dwEntry = 0;
  bool bOverrun = false;
  {
    HeldMutex lock(m_writerMutex, kWriterLockTimeoutMs, &m_bWriterMutexStuck);
    if (!lock) return 0;
    dwEntry = AllocateEntryLocked(n, pSequence, &bOverrun);
  }
  if (bOverrun) PushReader(dwEntry);
  return dwEntry;
}

std::uint32_t CCommonTraceDataManager::AllocateEntryLocked(std::uint32_t n, std::uint32_t* pSequence,
                                                           bool* pOverrun) {
  *pOverrun = false;
  if (!m_pView || n < kMinEntrySize || n > kMaxEntrySize || n % 2 != 0) return 0;
  std::uint32_t dwWrite = Load32(m_pView, kWriteOffsetPos);
  // A write offset that cannot be an entry's start counts as wrapped.
  if (!IsEntryPos(dwWrite) || static_cast<std::uint64_t>(dwWrite) + n >= kDataLimit) {
    dwWrite = ResetWrite();
    if (dwWrite == 0) return 0;
  }
  const std::uint32_t dwEntry = dwWrite;
  const std::uint32_t dwEnd = dwEntry + n;
  const std::uint32_t dwSequence = Load32(m_pView, kSequencePos);
  Store32(m_pView, kSequencePos, dwSequence + 1);
  if (pSequence) *pSequence = dwSequence;
  // Terminator and empty size field before the new write offset, so that a
  // writer killed in between never leaves a write offset without a zero
  // behind it. The reserved field tells readers how far the entry reaches
  // while it is not committed, so that they can pass it if its writer dies.
  Store32(m_pView, dwEnd, 0);
  if (EntryFitsAt(dwEnd)) Store32(m_pView, dwEnd + 4, 0);
  Store32(m_pView, dwEntry, 0);
  Store32(m_pView, dwEntry + 4, n);
  Store32(m_pView, kWriteOffsetPos, dwEnd);
  // The reader's position is run over when it lies in the new entry or in
  // its terminator: a size field at dwEnd + 2 loses its low half to the
  // terminator. A reader waiting exactly where the entry begins is where
  // it must be already.
  const std::uint32_t dwRead = Load32(m_pView, kReadOffsetPos);
  if (dwEntry < dwRead && dwRead < TerminatorEnd(dwEnd)) {
    // Moved on at once, in the same step as the allocation: otherwise a
    // reader could take the old bytes under it for an entry while this
    // writer overwrites them.
    Store32(m_pView, kReadOffsetPos, dwEntry);
    ++m_nPushes;
    *pOverrun = true;
  }
  return dwEntry;
}

void CCommonTraceDataManager::PushReader(std::uint32_t dwEntry) {
  // And again under the reader mutex, after the reader's current step: a
  // reader that does not check its position before advancing would
  // otherwise move it back into this entry. Never with the writer mutex
  // held: a reader takes the two the other way round.
  HeldMutex lock(m_readerMutex, kWriterLockTimeoutMs, &m_bReaderMutexStuck);
  if (lock) Store32(m_pView, kReadOffsetPos, dwEntry);
}

bool CCommonTraceDataManager::Write(const TRACE_DATA* pData, std::u16string_view strFile,
                                    std::u16string_view strFunction, std::u16string_view strMessage) {
  if (!pData || !Open()) return false;
  // Each string ends at its first zero: that is where every reader ends it,
  // and an entry whose strings do not end at its size is not delivered.
  for (std::u16string_view* pStr : {&strFile, &strFunction, &strMessage}) {
    const auto nZero = pStr->find(u'\0');
    if (nZero != std::u16string_view::npos) *pStr = pStr->substr(0, nZero);
  }
  const std::uint64_t qwSize = kEntryHeadSize + 2 * (static_cast<std::uint64_t>(strMessage.size()) + 1 +
                                                     strFunction.size() + 1 + strFile.size() + 1);
  // An entry that cannot end below the data limit even at offset 8 is refused.
  if (qwSize > kMaxEntrySize) return false;
  const auto n = static_cast<std::uint32_t>(qwSize);
  std::uint32_t dwSequence = 0;
  // The entry's contents, its own until its size field is set; then the
  // commit, with the writer mutex held.
  auto fillAndCommit = [&](std::uint32_t dwEntry) {
    std::uint8_t* const pEntry = m_pView + dwEntry;
    std::memcpy(pEntry + 8, pData, sizeof(TRACE_DATA));
    std::uint8_t* pText = pEntry + kEntryHeadSize;
    const char16_t zero = 0;
    for (std::u16string_view str : {strMessage, strFunction, strFile}) {
      std::memcpy(pText, str.data(), str.size() * 2);
      pText += str.size() * 2;
      std::memcpy(pText, &zero, 2);
      pText += 2;
    }
    Store32(m_pView, dwEntry + 4, dwSequence);
    Store32(m_pView, dwEntry, n);  // commits the entry
  };
  std::uint32_t dwEntry = 0;
  bool bOverrun = false;
  {
    // Reserved, filled and committed in one hold of the writer mutex: the
    // copy is short, and a second hold per record cost more than the other
    // writers wait. A writer that dies inside leaves the entry uncommitted
    // (readers pass it after their grace time) and the mutex abandoned.
    HeldMutex lock(m_writerMutex, kWriterLockTimeoutMs, &m_bWriterMutexStuck);
    if (lock) dwEntry = AllocateEntryLocked(n, &dwSequence, &bOverrun);
    if (dwEntry != 0 && !bOverrun) fillAndCommit(dwEntry);
  }
  if (dwEntry == 0) {
    m_nLost.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (bOverrun) {
    // The reader is moved on under its own mutex first, which is never
    // taken with the writer mutex held; the entry is committed after.
    PushReader(dwEntry);
    HeldMutex lock(m_writerMutex, kWriterLockTimeoutMs, &m_bWriterMutexStuck);
    if (!lock) {
      // Left uncommitted: readers pass it after their grace time.
      m_nLost.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    fillAndCommit(dwEntry);
  }
  // The file was cut short under the entry, or is still: it went to zeros
  // that nobody else sees. The next Write opens the area afresh.
  if (m_pMapping->IsLost()) {
    m_nLost.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (m_pDataEvent) m_pDataEvent->Set();
  return true;
}

void CCommonTraceDataManager::RetryWithin(std::uint32_t dwMs) {
  if (dwMs < m_dwRetryMs.load(std::memory_order_relaxed)) m_dwRetryMs.store(dwMs, std::memory_order_relaxed);
}

bool CCommonTraceDataManager::UncommittedTooLong(std::uint32_t dwPos, std::uint32_t n) {
  const auto now = std::chrono::steady_clock::now();
  if (m_dwStuckPos != dwPos || m_dwStuckSize != n) {
    m_dwStuckPos = dwPos;
    m_dwStuckSize = n;
    m_stuckSince = now;
    return false;
  }
  return now - m_stuckSince >= kUncommittedGrace;
}

void CCommonTraceDataManager::StartSequence() {
  // The first entry the reader goes for is the one at offset 8: entries
  // lost from there on count as missed. An area without entries gives its
  // next one the allocation count.
  const std::uint32_t dwWrite = Load32(m_pView, kWriteOffsetPos);
  if (Load32(m_pView, kFirstEntry) != 0) {
    m_dwLastSequence = Load32(m_pView, kFirstEntry + 4) - 1;
    m_bHaveSequence = true;
  } else if (dwWrite == kFirstEntry) {
    m_dwLastSequence = Load32(m_pView, kSequencePos) - 1;
    m_bHaveSequence = true;
  } else {
    m_bHaveSequence = false;
  }
}

void CCommonTraceDataManager::CountSequence(std::uint32_t dwSequence, bool bLapped) {
  // An entry was taken: an entry waited for before has been passed, and its
  // clock must not count for a later one at the same place.
  m_dwStuckPos = 0;
  if (m_bHaveSequence) {
    const std::uint32_t dwGap = dwSequence - m_dwLastSequence - 1;
    // Only a gap forward counts: entries of writers that do not number them
    // carry whatever the field held.
    if (dwGap != 0 && dwGap < 0x80000000u) {
      m_nMissed.fetch_add(dwGap, std::memory_order_relaxed);
      bLapped = true;
    }
  }
  if (bLapped) m_nOverruns.fetch_add(1, std::memory_order_relaxed);
  m_bHaveSequence = true;
  m_dwLastSequence = dwSequence;
}

CCommonTraceDataManager::NextResult CCommonTraceDataManager::NextEntry(std::uint32_t* pOffset,
                                                                       std::uint32_t* pSize) {
  const std::uint32_t dwWrite = Load32(m_pView, kWriteOffsetPos);
  // Until a writer has put a sane write offset back there is no telling
  // where the entries end; reading on could deliver the same ones forever.
  if (!IsEntryPos(dwWrite)) return NextResult::kNothing;
  // Twice at most: once more after passing an entry whose writer died.
  for (int nStep = 0; nStep < 2; ++nStep) {
    std::uint32_t dwRead = Load32(m_pView, kReadOffsetPos);
    if (!IsEntryPos(dwRead)) dwRead = ResetRead();
    std::uint32_t dwSize = Load32(m_pView, dwRead);
    // Past the write offset lie the entries of the writers' previous lap. A
    // terminator there ends them (an entry not yet committed does not), and
    // a corrupt entry ends them just the same: the reader goes on at 8.
    if (dwRead > dwWrite && ((dwSize == 0 && UncommittedSize(m_pView, dwRead) == 0) ||
                             (dwSize != 0 && !IsEntrySize(dwRead, dwSize)))) {
      dwRead = ResetRead();
      dwSize = Load32(m_pView, dwRead);
    }
    if (dwSize == 0) {
      // Caught up, or the entry is not yet committed. One that stays so
      // while later entries exist lost its writer: it is passed after the
      // grace time, by the size its allocation left in the reserved field.
      const std::uint32_t n = dwRead == dwWrite ? 0 : UncommittedSize(m_pView, dwRead);
      if (n != 0 && (dwRead > dwWrite || dwRead + n < dwWrite)) {
        if (UncommittedTooLong(dwRead, n)) {
          Store32(m_pView, kReadOffsetPos, dwRead + n);
          m_nSkipped.fetch_add(1, std::memory_order_relaxed);
          ++m_dwLastSequence;  // the dead writer's number
          m_dwStuckPos = 0;
          continue;
        }
        RetryWithin(kStuckRetryMs);
      }
      return NextResult::kNothing;
    }
    // Before the write offset the entries reach it exactly; one that is
    // corrupt or runs across it leaves no way to find the next entry, so the
    // reader goes on where the next entry will be written.
    if (!IsEntrySize(dwRead, dwSize) || (dwRead <= dwWrite && dwRead + dwSize > dwWrite)) {
      Store32(m_pView, kReadOffsetPos, dwWrite);
      return NextResult::kCorrupt;
    }
    *pOffset = dwRead;
    *pSize = dwSize;
    return NextResult::kEntry;
  }
  return NextResult::kNothing;
}

std::uint8_t* CCommonTraceDataManager::ReadNext(std::uint32_t& dwOffset) {
  m_dwRetryMs.store(m_role == ReaderRole::kViewer ? kViewerPollMs : platform::kInfinite, std::memory_order_relaxed);
  if (!Open()) return nullptr;
  std::uint8_t* pCopy =
      m_role == ReaderRole::kViewer ? ReadNextViewing(dwOffset) : ReadNextConsuming(dwOffset);
  return pCopy;
}

std::uint8_t* CCommonTraceDataManager::ReadEntry(ReadSteps& steps, std::uint32_t& dwOffset) {
  // A copy that writers overwrote while it was taken is dropped and the step
  // tried again; a few tries, so that a flood of writers cannot hold the
  // reader here.
  for (int nTry = 0; nTry < 4; ++nTry) {
    std::uint32_t dwPos = 0, dwSize = 0;
    {
      HeldMutex lock(m_writerMutex, kReaderLockTimeoutMs);
      if (!lock) {
        RetryWithin(kStuckRetryMs);
        return nullptr;
      }
      if (!steps.Find(&dwPos, &dwSize)) return nullptr;
    }
    std::uint8_t* pCopy = CopyEntry(m_pView, dwPos, dwSize);
    if (!pCopy) return nullptr;
    {
      HeldMutex lock(m_writerMutex, kReaderLockTimeoutMs);
      if (!lock) {
        std::free(pCopy);
        RetryWithin(kStuckRetryMs);
        return nullptr;
      }
      if (steps.Intact(dwPos, dwSize)) {
        if (!StringsEndAtSize(pCopy, dwSize)) {
          // Not an entry as writers make them: no telling where the next
          // one begins.
          steps.PassMalformed(dwPos);
          std::free(pCopy);
          return nullptr;
        }
        dwOffset = dwPos;
        steps.Take(dwPos, dwSize, Load32(pCopy, 4));
        return pCopy;
      }
    }
    std::free(pCopy);
  }
  return nullptr;
}

// The consuming reader's part of a read step: its position is the shared
// read offset, which it holds the reader mutex for.
class CCommonTraceDataManager::ConsumingSteps final : public ReadSteps {
 public:
  explicit ConsumingSteps(CCommonTraceDataManager& manager) : m_manager(manager) {}

  bool Find(std::uint32_t* pPos, std::uint32_t* pSize) override {
    if (m_manager.NextEntry(pPos, pSize) != NextResult::kEntry) return false;
    m_dwWriteBefore = Load32(m_manager.m_pView, kWriteOffsetPos);
    return true;
  }

  bool Intact(std::uint32_t dwPos, std::uint32_t dwSize) override {
    const std::uint8_t* pView = m_manager.m_pView;
    m_dwWriteAfter = Load32(pView, kWriteOffsetPos);
    // The write offsets alone cannot tell a whole lap of writers from
    // none. A lap that ends with the read offset back at this entry did
    // so by an allocation starting here, which zeroed the size field; its
    // writer waits for the reader mutex before it commits, so the size
    // cannot have come back yet.
    return Load32(pView, kReadOffsetPos) == dwPos && Load32(pView, dwPos) == dwSize &&
           !Overwritten(m_dwWriteBefore, m_dwWriteAfter, dwPos, dwSize);
  }

  void PassMalformed(std::uint32_t /*dwPos*/) override {
    // The reader goes on where writers write.
    Store32(m_manager.m_pView, kReadOffsetPos, m_dwWriteAfter);
  }

  void Take(std::uint32_t dwPos, std::uint32_t dwSize, std::uint32_t dwSequence) override {
    Store32(m_manager.m_pView, kReadOffsetPos, dwPos + dwSize);
    m_manager.CountSequence(dwSequence, false);
  }

 private:
  CCommonTraceDataManager& m_manager;
  std::uint32_t m_dwWriteBefore = 0;  // the write offset when the entry was found
  std::uint32_t m_dwWriteAfter = 0;   // and after it was copied
};

std::uint8_t* CCommonTraceDataManager::ReadNextConsuming(std::uint32_t& dwOffset) {
  HeldMutex readerLock(m_readerMutex, kReaderLockTimeoutMs);
  if (!readerLock) {
    RetryWithin(kStuckRetryMs);
    return nullptr;
  }
  ConsumingSteps steps(*this);
  return ReadEntry(steps, dwOffset);
}

namespace {
// Whether an entry a viewer found at dwPos (in lap wLap) is still untouched
// when the writers are at dwWrite in lap wNowLap: in the same lap they only
// wrote past it; one lap on they must not have reached it yet.
bool ViewIntact(std::uint32_t dwPos, std::uint32_t dwSize, std::uint16_t wLap, std::uint32_t dwWrite,
                std::uint16_t wNowLap) {
  const auto wLaps = static_cast<std::uint16_t>(wNowLap - wLap);
  if (wLaps == 0 && static_cast<std::uint64_t>(dwPos) + dwSize <= dwWrite) return true;
  return wLaps <= 1 && TerminatorEnd(dwWrite) <= dwPos;
}
}  // namespace

CCommonTraceDataManager::NextResult CCommonTraceDataManager::NextViewerEntry(std::uint32_t* pOffset,
                                                                             std::uint32_t* pSize,
                                                                             std::uint16_t* pLap) {
  const std::uint32_t dwWrite = Load32(m_pView, kWriteOffsetPos);
  if (!IsEntryPos(dwWrite)) return NextResult::kNothing;
  const std::uint16_t wLap = Load16(m_pView, kLapCountPos);
  if (!m_bViewAttached) {
    m_dwViewPos = kFirstEntry;
    m_wViewLap = wLap;
    m_bViewAttached = true;
    StartSequence();
  }
  // Each step either delivers, waits, or moves the position on; a few of
  // them at most (the start of a lap, a dead writer's entry).
  for (int nStep = 0; nStep < 4; ++nStep) {
    const std::uint32_t dwPos = m_dwViewPos;
    auto wLaps = static_cast<std::uint16_t>(wLap - m_wViewLap);
    // Behind the write offset in the same lap: the writers went back to 8
    // without counting it (the area was emptied, or an older writer wraps).
    if (wLaps == 0 && dwPos > dwWrite) wLaps = 1;
    const bool bOldLap = wLaps == 1 && TerminatorEnd(dwWrite) <= dwPos;
    if (wLaps != 0 && !bOldLap) {
      // Run over: what was at the position is gone. The oldest entries that
      // can still be found begin at 8; the sequence numbers tell how many
      // were missed.
      m_dwViewPos = kFirstEntry;
      m_wViewLap = wLap;
      m_bViewLapped = true;
      m_dwStuckPos = 0;
      continue;
    }
    const std::uint32_t dwSize = Load32(m_pView, dwPos);
    if (bOldLap) {
      // The previous lap ends at its terminator (or at anything that is no
      // entry); an entry not yet committed there is waited for like any.
      const std::uint32_t n = dwSize == 0 ? UncommittedSize(m_pView, dwPos) : 0;
      if (n != 0) {
        if (UncommittedTooLong(dwPos, n)) {
          m_dwViewPos = dwPos + n;
          m_nSkipped.fetch_add(1, std::memory_order_relaxed);
          ++m_dwLastSequence;
          m_dwStuckPos = 0;
          continue;
        }
        RetryWithin(kStuckRetryMs);
        return NextResult::kNothing;
      }
      if (dwSize == 0 || !IsEntrySize(dwPos, dwSize)) {
        m_dwViewPos = kFirstEntry;
        m_wViewLap = wLap;
        continue;
      }
    } else {
      if (dwPos == dwWrite) return NextResult::kNothing;  // caught up
      if (dwSize == 0) {
        // Not committed yet; passed after the grace time when later entries exist.
        const std::uint32_t n = UncommittedSize(m_pView, dwPos);
        if (n != 0 && dwPos + n < dwWrite) {
          if (UncommittedTooLong(dwPos, n)) {
            m_dwViewPos = dwPos + n;
            m_nSkipped.fetch_add(1, std::memory_order_relaxed);
            ++m_dwLastSequence;
            m_dwStuckPos = 0;
            continue;
          }
          RetryWithin(kStuckRetryMs);
        }
        return NextResult::kNothing;
      }
      if (!IsEntrySize(dwPos, dwSize) || dwPos + dwSize > dwWrite) {
        m_dwViewPos = dwWrite;
        return NextResult::kCorrupt;
      }
    }
    *pOffset = dwPos;
    *pSize = dwSize;
    *pLap = m_wViewLap;
    return NextResult::kEntry;
  }
  return NextResult::kNothing;
}

// A viewer's part of a read step: its position is its own, and the lap
// count tells whether the writers reached the entry while it was copied.
class CCommonTraceDataManager::ViewingSteps final : public ReadSteps {
 public:
  explicit ViewingSteps(CCommonTraceDataManager& manager) : m_manager(manager) {}

  bool Find(std::uint32_t* pPos, std::uint32_t* pSize) override {
    return m_manager.NextViewerEntry(pPos, pSize, &m_wLap) == NextResult::kEntry;
  }

  bool Intact(std::uint32_t dwPos, std::uint32_t dwSize) override {
    const std::uint8_t* pView = m_manager.m_pView;
    m_dwWrite = Load32(pView, kWriteOffsetPos);
    m_wNowLap = Load16(pView, kLapCountPos);
    return m_manager.m_dwViewPos == dwPos && Load32(pView, dwPos) == dwSize &&
           ViewIntact(dwPos, dwSize, m_wLap, m_dwWrite, m_wNowLap);
  }

  void PassMalformed(std::uint32_t dwPos) override {
    if (dwPos > m_dwWrite) {
      m_manager.m_dwViewPos = kFirstEntry;  // ends the previous lap
      m_manager.m_wViewLap = m_wNowLap;
    } else {
      m_manager.m_dwViewPos = m_dwWrite;
    }
  }

  void Take(std::uint32_t dwPos, std::uint32_t dwSize, std::uint32_t dwSequence) override {
    m_manager.m_dwViewPos = dwPos + dwSize;
    m_manager.CountSequence(dwSequence, m_manager.m_bViewLapped);
    m_manager.m_bViewLapped = false;
  }

 private:
  CCommonTraceDataManager& m_manager;
  std::uint16_t m_wLap = 0;     // the lap the entry was found in
  std::uint32_t m_dwWrite = 0;  // the writers' position after the copy
  std::uint16_t m_wNowLap = 0;  // and their lap
};

std::uint8_t* CCommonTraceDataManager::ReadNextViewing(std::uint32_t& dwOffset) {
  // A viewer takes no reader mutex: it moves nothing shared, and viewers do
  // not wait for each other or for the consuming reader.
  ViewingSteps steps(*this);
  return ReadEntry(steps, dwOffset);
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
        m_bViewLapped = false;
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
        ResetRead();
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
  auto* pLoop = new CCommonTraceDataLoop(this, m_pListener);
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
