// The shared trace data area: a machine-wide ring of trace entries in named
// shared memory. Every tracing process appends to it; one consuming reader
// takes the entries out in order, and any number of viewers read along, each
// with a position of its own.
//
// The area's byte layout is in channel/ring_format.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "channel/ring_format.h"
#include "channel/trace_data.h"
#include "channel/trace_data_reader.h"
#include "thread/named_mutex.h"

namespace platform {
class Event;
class FileMapping;
}  // namespace platform

class CCommonTraceDataManager final : public CICommonTraceDataSource {
 public:
  // Without a listener a writer: the area is opened by the first Write.
  // With one the reader: attaches at once, starts reading at offset 8 and
  // starts the notification loop (its gate closed: nothing is delivered
  // until EnableNotification(true)).
  // A viewer (ReaderRole::kViewer) starts at offset 8 too but leaves the
  // shared read offset alone.
  explicit CCommonTraceDataManager(CICommonTraceDataSink* pListener = nullptr,
                                   trace_area::ReaderRole role = trace_area::ReaderRole::kConsuming);
  virtual ~CCommonTraceDataManager();
  CCommonTraceDataManager(const CCommonTraceDataManager&) = delete;
  CCommonTraceDataManager& operator=(const CCommonTraceDataManager&) = delete;

  // Maps the area (creating it when no process has it) and opens the data
  // event. True when the area is usable: false as well when the writer or
  // the reader mutex could be neither created nor opened.
  bool Open();

  // Appends one entry. False when nothing was stored: no record head, the
  // area or a mutex unavailable, or an entry too large for the area.
  bool Write(const TRACE_DATA* pData, std::u16string_view strFile, std::u16string_view strFunction,
             std::u16string_view strMessage);

  // Reader: a private copy (malloc) of the next committed entry and its
  // offset, or null when there is none (or it cannot be read safely).
  std::uint8_t* ReadNext(std::uint32_t& dwOffset) override;
  static void FreeMessage(std::uint8_t*& pEntry);

  // Reader: entries that writers overwrote before this reader got them, how
  // often that happened, and entries skipped because their writer never
  // committed them. An overrun is counted only where the positions and laps
  // prove one; how many it cost only where the sequence numbers on both
  // sides of it are proved to be the library's (writers that number nothing
  // leave the field as they find it), so a loss of unnumbered entries is an
  // overrun with nothing missed.
  // Safe to read from any thread; OnTraceData sees the counts of the steps
  // up to the entry it is given.
  std::uint64_t MissedEntries() const { return m_nMissed.load(std::memory_order_relaxed); }
  std::uint64_t Overruns() const { return m_nOverruns.load(std::memory_order_relaxed); }
  std::uint64_t SkippedEntries() const { return m_nSkipped.load(std::memory_order_relaxed); }
  // Reader: bytes passed over where the header contradicted the entries
  // (nothing allocated before the write offset): the reader went on where
  // the writers write, and what lay between cannot be counted in entries.
  std::uint64_t PassedBytes() const { return m_nPassedBytes.load(std::memory_order_relaxed); }
  // Reader: the last ReadNext found nothing because it waits out the grace
  // time of a position it cannot read yet (an entry not committed, a header
  // that contradicts the entries); reading again after that time goes on.
  bool IsWaitingForGrace() const { return m_bWaitingForGrace.load(std::memory_order_relaxed); }
  // Writer: records not stored because a mutex stayed held past its bound,
  // or because the area's file was cut short under them.
  std::uint64_t LostRecords() const { return m_nLost.load(std::memory_order_relaxed); }
  // How often the area was opened afresh after its file was cut short.
  std::uint64_t Reopened() const { return m_nReopened.load(std::memory_order_relaxed); }
  // Reader: how long the notification loop may sleep before it must look
  // again without being woken (an entry it waits to skip, a mutex that was
  // held; always for a viewer, which takes no wake-ups); platform::kInfinite
  // when a wake-up will come.
  std::uint32_t RetryDelayMs() const override { return m_dwRetryMs.load(std::memory_order_relaxed); }
  trace_area::ReaderRole Role() const override { return m_role; }

  // Reader: drops everything not yet read, for every writer too, and
  // restarts the notification loop (with a closed gate).
  void Restart();

  // The notification loop (reader only). Called from the reader's own
  // threads, never from OnTraceData, and not concurrently with each other.
  void StartNotification();
  void StopNotification();
  void EnableNotification(bool bOpen);
  // Whether a notification loop runs for this manager.
  bool IsNotifying() const { return m_pLoopStopEvent != nullptr; }

 private:
  // The channel tests' way in: the area's bytes, its mutexes and the inner
  // steps, for tests that need to stop a writer half-way.
  friend class CCommonTraceDataManagerTestHelper;

  // The loop's end, as the callback the manager gives the loop: lets
  // StopNotification return.
  void SignalLoopEnded();

  bool OpenExisting();
  bool CreateArea();
  bool MapArea();
  static void InitArea(void* pMemory);
  void ReopenArea();
  // The area's file had been cut short to nKept bytes (and is whole again,
  // zeros after them): when the entries no longer lead from offset 8 to the
  // write offset, writers start again at 8 on a new lap, so that what they
  // write is found by every reader.
  void RepairAfterCut(std::size_t nKept);
  void CloseArea();
  bool OpenDataEvent();
  // Reserves n bytes (even, at least kMinEntrySize, at most kMaxEntrySize);
  // the entry's offset, or 0 when nothing could be reserved. *pSequence gets
  // the entry's sequence number, which the commit stores.
  std::uint32_t AllocateEntry(std::uint32_t n, std::uint32_t* pSequence = nullptr);
  // The same with the writer mutex held; *pOverrun: the reader's position
  // was moved on and must be moved again under the reader mutex (see
  // PushReader), after the writer mutex is let go.
  std::uint32_t AllocateEntryLocked(std::uint32_t n, std::uint32_t* pSequence, bool* pOverrun);
  void PushReader(std::uint32_t dwEntry);
  void ClearHeader();
  std::uint32_t ResetWrite();
  std::uint32_t ResetRead();

  enum class NextResult { kEntry, kNothing, kCorrupt };
  // Under the writer mutex: the next readable entry at *pOffset with its
  // size, after moving the read offset off any position that cannot be read.
  NextResult NextEntry(std::uint32_t* pOffset, std::uint32_t* pSize);
  std::uint8_t* ReadNextConsuming(std::uint32_t& dwOffset);
  std::uint8_t* ReadNextViewing(std::uint32_t& dwOffset);
  // Under the writer mutex, the viewer's next entry; kNothing also while
  // its position waits for an uncommitted entry.
  NextResult NextViewerEntry(std::uint32_t* pOffset, std::uint32_t* pSize, std::uint16_t* pLap);
  // Whether the uncommitted entry of n bytes at dwPos has waited its grace
  // (and so may be skipped); starts its clock when it is new, and notes the
  // write offset dwWrite of that moment.
  bool UncommittedTooLong(std::uint32_t dwPos, std::uint32_t n, std::uint32_t dwWrite);
  // An uncommitted entry passed: counted as skipped, its sequence number
  // taken as the dead writer's, and the grace clock free for the next one.
  void CountPassedUncommitted();
  // Under the writer mutex, for an empty size field at dwPos before the
  // write offset dwWrite: where to go on, or 0 to wait there. An allocated
  // entry with later ones behind it is passed after the grace time (as
  // skipped); one that is the newest is waited for. Nothing allocated there,
  // or an allocation across the write offset, contradicts the header: no
  // writer of the library leaves that, only a file cut short and grown
  // again or another process, so after the same grace (a writer of the
  // plain layout may still be filling its entry) the reader goes on where
  // the write offset was when it first saw it (entries written since begin
  // there) and counts the loss.
  std::uint32_t PassEmptySize(std::uint32_t dwPos, std::uint32_t dwWrite);
  // Under the writer mutex: where the sequence numbers of a reader that
  // starts at offset 8 begin.
  void StartSequence();
  // Makes the loop look again within dwMs at most.
  void RetryWithin(std::uint32_t dwMs);
  // Under the writer mutex: accounts for a delivered entry's reserved field;
  // bNewest: the entry ends at the write offset.
  void CountSequence(std::uint32_t dwSequence, bool bNewest);
  // Consuming reader, under the writer mutex: stores the read offset and
  // remembers it with the lap it lies in, so that the next step can tell
  // whether anyone else moved it or the writers went round past it.
  void PlaceRead(std::uint32_t dwRead);
  void NoticeReadMoved(std::uint32_t dwRead, std::uint32_t dwWrite);

  // The steps of a read that differ between the consuming reader and a
  // viewer; ReadEntry runs them in the same order for both.
  class ReadSteps {
   public:
    // Under the writer mutex: the next entry to copy, or false for none.
    virtual bool Find(std::uint32_t* pPos, std::uint32_t* pSize) = 0;
    // Under the writer mutex again, once the entry is copied: whether the
    // writers left it alone meanwhile (else the copy is dropped).
    virtual bool Intact(std::uint32_t dwPos, std::uint32_t dwSize) = 0;
    // After Intact, the copy is no entry as writers make them: moves the
    // position where the next entry can be found.
    virtual void PassMalformed(std::uint32_t dwPos) = 0;
    // After Intact, the copy is delivered: moves the position past it.
    virtual void Take(std::uint32_t dwPos, std::uint32_t dwSize) = 0;

   protected:
    ~ReadSteps() = default;
  };
  class ConsumingSteps;
  class ViewingSteps;
  // One read, a few tries at most: the entry found and its size taken under
  // the writer mutex, the copy made without it, then kept only when the
  // mutex, taken again, shows it untouched and well formed.
  std::uint8_t* ReadEntry(ReadSteps& steps, std::uint32_t& dwOffset);

  // How soon a reader looks again by itself while it waits to pass an
  // uncommitted entry or could not take a mutex.
  static constexpr std::uint32_t kStuckRetryMs = 100;
  // How often a following viewer looks for new entries: it does not take the
  // data event's wake-ups (see the notification loop).
  static constexpr std::uint32_t kViewerPollMs = 20;

  std::unique_ptr<platform::Event> m_pDataEvent;
  std::shared_ptr<platform::Event> m_pLoopStopEvent;
  std::shared_ptr<platform::Event> m_pLoopGate;
  std::unique_ptr<platform::Event> m_pLoopEndedEvent;
  std::unique_ptr<platform::FileMapping> m_pMapping;
  std::uint8_t* m_pView = nullptr;
  CICommonTraceDataSink* m_pListener;
  CCommonNamedMutex m_writerMutex;
  CCommonNamedMutex m_readerMutex;
  trace_area::ReaderRole m_role;

  // Reader state, used by one thread at a time.
  std::uint32_t m_dwViewPos = trace_area::kFirstEntry;  // viewer: the next entry's offset
  std::uint16_t m_wViewLap = 0;                         // viewer: the lap that entry belongs to
  bool m_bViewAttached = false;
  // Entries were lost since the last one delivered: the viewer was run over,
  // the read offset was moved by someone else, or a position was given up.
  bool m_bLost = false;
  bool m_bReadPlaced = false;      // consuming: m_dwReadLeft is known
  std::uint32_t m_dwReadLeft = 0;  // consuming: the read offset this reader left
  std::uint16_t m_wReadLap = 0;    // and the writers' lap it lies in
  bool m_bHaveSequence = false;    // m_dwLastSequence holds the last entry's field
  bool m_bSequenceProven = false;  // and that is a number of the library's
  std::uint32_t m_dwLastSequence = 0;
  std::uint32_t m_dwStuckPos = 0;  // the uncommitted entry being waited for
  std::uint32_t m_dwStuckSize = 0;
  std::uint32_t m_dwStuckWrite = 0;  // the write offset when it was first seen
  std::chrono::steady_clock::time_point m_stuckSince{};
  std::atomic<std::uint64_t> m_nMissed{0};
  std::atomic<std::uint64_t> m_nOverruns{0};
  std::atomic<std::uint64_t> m_nSkipped{0};
  std::atomic<std::uint64_t> m_nPassedBytes{0};
  std::atomic<bool> m_bWaitingForGrace{false};
  std::atomic<std::uint32_t> m_dwRetryMs{0xFFFFFFFF};
  // Runs between a reader's copy of an entry and its second look under the
  // writer mutex: the one moment the channel tests cannot reach otherwise,
  // where other processes change the area while the reader holds nothing.
  std::function<void()> m_fnAfterCopy;

  // Writer state.
  std::atomic<std::uint64_t> m_nLost{0};
  std::atomic<std::uint64_t> m_nReopened{0};
  std::uint64_t m_nPushes = 0;
  // Set once a wait for the mutex ran out: until it is taken again the
  // waits for it are short, so that a held mutex costs a flood of records its bound
  // once, not once each.
  std::atomic<bool> m_bWriterMutexStuck{false};
  std::atomic<bool> m_bReaderMutexStuck{false};
};
