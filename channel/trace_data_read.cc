// What both reader roles share: one read step (find, copy, check again),
// the accounting of the entries' sequence numbers, and the retry delay.
#include <cstdlib>
#include <cstring>

#include "channel/held_mutex.h"
#include "channel/ring_format.h"
#include "channel/trace_data_manager.h"
#include "platform/event.h"

using namespace trace_area;

namespace {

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

}  // namespace

std::uint8_t* CCommonTraceDataManager::ReadNext(std::uint32_t& dwOffset) {
  m_dwRetryMs.store(m_role == ReaderRole::kViewer ? kViewerPollMs : platform::kInfinite,
                    std::memory_order_relaxed);
  m_bWaitingForGrace.store(false, std::memory_order_relaxed);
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
    if (m_fnAfterCopy) m_fnAfterCopy();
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
        steps.Take(dwPos, dwSize);
        CountSequence(Load32(pCopy, 4), dwPos + dwSize == Load32(m_pView, kWriteOffsetPos));
        return pCopy;
      }
    }
    std::free(pCopy);
  }
  return nullptr;
}

void CCommonTraceDataManager::RetryWithin(std::uint32_t dwMs) {
  if (dwMs < m_dwRetryMs.load(std::memory_order_relaxed)) m_dwRetryMs.store(dwMs, std::memory_order_relaxed);
}

bool CCommonTraceDataManager::UncommittedTooLong(std::uint32_t dwPos, std::uint32_t n,
                                                 std::uint32_t dwWrite) {
  const auto now = std::chrono::steady_clock::now();
  if (m_dwStuckPos != dwPos || m_dwStuckSize != n) {
    m_dwStuckPos = dwPos;
    m_dwStuckSize = n;
    m_dwStuckWrite = dwWrite;
    m_stuckSince = now;
    m_bWaitingForGrace.store(true, std::memory_order_relaxed);
    return false;
  }
  const bool bTooLong = now - m_stuckSince >= kUncommittedGrace;
  if (!bTooLong) m_bWaitingForGrace.store(true, std::memory_order_relaxed);
  return bTooLong;
}

std::uint32_t CCommonTraceDataManager::PassEmptySize(std::uint32_t dwPos, std::uint32_t dwWrite) {
  const std::uint32_t n = UncommittedSize(m_pView, dwPos);
  if (n != 0 && dwPos + n == dwWrite) return 0;  // the newest entry: its writer is at work
  if (!UncommittedTooLong(dwPos, n, dwWrite)) {
    RetryWithin(kStuckRetryMs);
    return 0;
  }
  if (n != 0 && dwPos + n < dwWrite) {
    CountPassedUncommitted();
    return dwPos + n;
  }
  m_bLost = true;
  m_dwStuckPos = 0;
  if (m_dwStuckWrite > dwPos) m_nPassedBytes.fetch_add(m_dwStuckWrite - dwPos, std::memory_order_relaxed);
  // Where the writers went on once the reader found it. Looked at again in
  // the next step like any position: the writers may since have wrapped.
  return m_dwStuckWrite;
}

void CCommonTraceDataManager::CountPassedUncommitted() {
  m_nSkipped.fetch_add(1, std::memory_order_relaxed);
  ++m_dwLastSequence;
  m_dwStuckPos = 0;
}

void CCommonTraceDataManager::StartSequence() {
  // An area without entries gives its next one the allocation count. An
  // entry's reserved field proves nothing by itself: the first one only
  // starts the count, and a consecutive number after it confirms it.
  m_bLost = false;
  m_bHaveSequence = m_bSequenceProven = false;
  if (Load32(m_pView, kFirstEntry) == 0 && Load32(m_pView, kWriteOffsetPos) == kFirstEntry) {
    m_dwLastSequence = Load32(m_pView, kSequencePos) - 1;
    m_bHaveSequence = m_bSequenceProven = true;
  }
}

void CCommonTraceDataManager::CountSequence(std::uint32_t dwSequence, bool bNewest) {
  // An entry was taken: an entry waited for before has been passed, and its
  // clock must not count for a later one at the same place.
  m_dwStuckPos = 0;
  // The allocation count is the number the next entry of the library's
  // writers gets; writers that know only the plain layout leave the
  // reserved field as they find it (an old entry's bytes) and move nothing.
  const std::uint32_t dwNext = Load32(m_pView, kSequencePos);
  bool bProven = false;
  if (m_bHaveSequence && dwSequence == m_dwLastSequence + 1) {
    // Consecutive numbers: what lies between them is one entry, so nothing
    // was lost on that account either way.
    bProven = true;
  } else if (m_bLost && m_bSequenceProven) {
    // Entries were lost, as the positions or laps show. The gap counts only
    // for a number the writers have handed out since the last one.
    const std::uint32_t dwGap = dwSequence - m_dwLastSequence - 1;
    const std::uint32_t dwHandedOut = dwNext - m_dwLastSequence - 1;
    if (dwGap < dwHandedOut && dwHandedOut < 0x80000000u) {
      m_nMissed.fetch_add(dwGap, std::memory_order_relaxed);
      bProven = true;
    }
  }
  // The newest entry of the library's writers carries the last number given.
  if (bNewest && dwSequence == dwNext - 1) bProven = true;
  if (m_bLost) m_nOverruns.fetch_add(1, std::memory_order_relaxed);
  m_bLost = false;
  m_bHaveSequence = true;
  m_bSequenceProven = bProven;
  m_dwLastSequence = dwSequence;
}

void CCommonTraceDataManager::PlaceRead(std::uint32_t dwRead) {
  const std::uint32_t dwWrite = Load32(m_pView, kWriteOffsetPos);
  const std::uint16_t wLap = Load16(m_pView, kLapCountPos);
  Store32(m_pView, kReadOffsetPos, dwRead);
  m_dwReadLeft = dwRead;
  // Past the write offset lies the writers' previous lap.
  m_wReadLap = dwRead <= dwWrite ? wLap : static_cast<std::uint16_t>(wLap - 1);
  m_bReadPlaced = true;
}

void CCommonTraceDataManager::NoticeReadMoved(std::uint32_t dwRead, std::uint32_t dwWrite) {
  if (!m_bReadPlaced) return;
  const std::uint16_t wLap = Load16(m_pView, kLapCountPos);
  const auto wLaps = static_cast<std::uint16_t>(wLap - m_wReadLap);
  // Moved by someone else (a writer's overrun push, a restart, another
  // reader), or left where it was while the writers went round past it: an
  // allocation that begins exactly at the read offset pushes nothing.
  if (dwRead == m_dwReadLeft && (wLaps == 0 || (wLaps == 1 && TerminatorEnd(dwWrite) <= dwRead))) return;
  m_bLost = true;
  m_dwReadLeft = dwRead;
  m_wReadLap = dwRead <= dwWrite ? wLap : static_cast<std::uint16_t>(wLap - 1);
}
