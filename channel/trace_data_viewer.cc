// A viewer: reads along with a position of its own and moves nothing shared.
#include "channel/held_mutex.h"
#include "channel/ring_format.h"
#include "channel/trace_data_manager.h"

using namespace trace_area;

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
    // The position came from the area too (a write offset, a size).
    if (!IsEntryPos(m_dwViewPos)) {
      m_dwViewPos = kFirstEntry;
      m_wViewLap = wLap;
      m_bLost = true;
    }
    const std::uint32_t dwPos = m_dwViewPos;
    auto wLaps = static_cast<std::uint16_t>(wLap - m_wViewLap);
    // Behind the write offset in the same lap: the writers went back to 8
    // without counting it (the area was emptied, or an older writer wraps).
    if (wLaps == 0 && dwPos > dwWrite) wLaps = 1;
    const bool bOldLap = wLaps == 1 && TerminatorEnd(dwWrite) <= dwPos;
    if (wLaps != 0 && !bOldLap) {
      // Run over: what was at the position is gone. The oldest entries that
      // can still be found begin at 8; the sequence numbers tell how many
      // were missed, where they are proved to be the library's.
      m_dwViewPos = kFirstEntry;
      m_wViewLap = wLap;
      m_bLost = true;
      m_dwStuckPos = 0;
      continue;
    }
    const std::uint32_t dwSize = Load32(m_pView, dwPos);
    if (bOldLap) {
      // The previous lap ends at its terminator (or at anything that is no
      // entry); an entry not yet committed there is waited for like any.
      const std::uint32_t n = dwSize == 0 ? UncommittedSize(m_pView, dwPos) : 0;
      if (n != 0) {
        if (UncommittedTooLong(dwPos, n, dwWrite)) {
          m_dwViewPos = dwPos + n;
          CountPassedUncommitted();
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
        // Not committed yet (passed after the grace time when later entries
        // exist), or a header that contradicts the entries.
        const std::uint32_t dwNext = PassEmptySize(dwPos, dwWrite);
        if (dwNext == 0) return NextResult::kNothing;
        m_dwViewPos = dwNext;
        continue;
      }
      if (!IsEntrySize(dwPos, dwSize) || dwPos + dwSize > dwWrite) {
        m_dwViewPos = dwWrite;
        m_bLost = true;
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
    // Read afresh from the area, so checked afresh: a position taken from
    // it later must lie inside.
    if (!IsEntryPos(m_dwWrite)) return false;
    return m_manager.m_dwViewPos == dwPos && Load32(pView, dwPos) == dwSize &&
           ViewIntact(dwPos, dwSize, m_wLap, m_dwWrite, m_wNowLap);
  }

  void PassMalformed(std::uint32_t dwPos) override {
    if (dwPos > m_dwWrite) {
      m_manager.m_dwViewPos = kFirstEntry;  // ends the previous lap
      m_manager.m_wViewLap = m_wNowLap;
    } else {
      m_manager.m_dwViewPos = m_dwWrite;
      m_manager.m_bLost = true;
    }
  }

  void Take(std::uint32_t dwPos, std::uint32_t dwSize) override { m_manager.m_dwViewPos = dwPos + dwSize; }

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
