// The writer's side of the shared trace data area: reserving an entry,
// filling and committing it, and pushing on a reader that was run over.
#include <cstring>

#include "channel/held_mutex.h"
#include "channel/ring_format.h"
#include "channel/trace_data_manager.h"
#include "platform/event.h"
#include "platform/file_mapping.h"

using namespace trace_area;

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
