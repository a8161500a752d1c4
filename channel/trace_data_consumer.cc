// The consuming reader: the one reader that moves the area's shared read
// offset.
#include "channel/held_mutex.h"
#include "channel/ring_format.h"
#include "channel/trace_data_manager.h"

using namespace trace_area;

CCommonTraceDataManager::NextResult CCommonTraceDataManager::NextEntry(std::uint32_t* pOffset,
                                                                       std::uint32_t* pSize) {
  const std::uint32_t dwWrite = Load32(m_pView, kWriteOffsetPos);
  // Until a writer has put a sane write offset back there is no telling
  // where the entries end; reading on could deliver the same ones forever.
  if (!IsEntryPos(dwWrite)) return NextResult::kNothing;
  // Twice at most: once more after passing an entry whose writer died.
  for (int nStep = 0; nStep < 2; ++nStep) {
    std::uint32_t dwRead = Load32(m_pView, kReadOffsetPos);
    NoticeReadMoved(dwRead, dwWrite);
    if (!IsEntryPos(dwRead)) {
      m_bLost = true;
      PlaceRead(dwRead = kFirstEntry);
    }
    std::uint32_t dwSize = Load32(m_pView, dwRead);
    // Past the write offset lie the entries of the writers' previous lap. A
    // terminator there ends them (an entry not yet committed does not), and
    // a corrupt entry ends them just the same: the reader goes on at 8.
    if (dwRead > dwWrite && ((dwSize == 0 && UncommittedSize(m_pView, dwRead) == 0) ||
                             (dwSize != 0 && !IsEntrySize(dwRead, dwSize)))) {
      PlaceRead(dwRead = kFirstEntry);
      dwSize = Load32(m_pView, dwRead);
    }
    if (dwSize == 0) {
      if (dwRead == dwWrite) return NextResult::kNothing;  // caught up
      if (dwRead < dwWrite) {
        // Not committed yet (passed after the grace time when later entries
        // exist), or a header that contradicts the entries.
        const std::uint32_t dwNext = PassEmptySize(dwRead, dwWrite);
        if (dwNext == 0) return NextResult::kNothing;
        PlaceRead(dwNext);
        continue;
      }
      // The previous lap's entry, not yet committed: its writer died unless
      // it commits within the grace time, by the size its allocation left
      // in the reserved field.
      const std::uint32_t n = UncommittedSize(m_pView, dwRead);
      if (UncommittedTooLong(dwRead, n, dwWrite)) {
        PlaceRead(dwRead + n);
        CountPassedUncommitted();
        continue;
      }
      RetryWithin(kStuckRetryMs);
      return NextResult::kNothing;
    }
    // Before the write offset the entries reach it exactly; one that is
    // corrupt or runs across it leaves no way to find the next entry, so the
    // reader goes on where the next entry will be written.
    if (!IsEntrySize(dwRead, dwSize) || (dwRead <= dwWrite && dwRead + dwSize > dwWrite)) {
      m_bLost = true;
      PlaceRead(dwWrite);
      return NextResult::kCorrupt;
    }
    *pOffset = dwRead;
    *pSize = dwSize;
    return NextResult::kEntry;
  }
  return NextResult::kNothing;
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
    // Read afresh from the area, so checked afresh: it may become the read
    // offset.
    if (!IsEntryPos(m_dwWriteAfter)) return false;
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
    m_manager.m_bLost = true;
    m_manager.PlaceRead(m_dwWriteAfter);
  }

  void Take(std::uint32_t dwPos, std::uint32_t dwSize) override { m_manager.PlaceRead(dwPos + dwSize); }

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
