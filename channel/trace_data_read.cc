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

void CCommonTraceDataManager::CountPassedUncommitted() {
  m_nSkipped.fetch_add(1, std::memory_order_relaxed);
  ++m_dwLastSequence;
  m_dwStuckPos = 0;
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
