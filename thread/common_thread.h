// A worker thread that executes posted commands one at a time, in posting
// order. Posts are accepted from any thread, before the thread runs as well
// (they queue up), and refused from Stop until the next Start.
//
// Posting takes no lock and makes no system call while the worker is awake:
// a command is pushed onto a lock-free list of the posting thread's own lane,
// and the command event is set only when the worker sleeps. The worker takes
// everything queued at once and executes each thread's commands in the order
// that thread posted them, and posts of several threads in the order of
// their stamps (a post one thread makes after it has seen another's runs
// after it, see TakeAll); after a batch it looks for more for a short while
// before it sleeps, at the lanes seldom (each look takes their lines from the
// posting threads) and at a flag that synchronous posts set often. Threads
// post to lanes of their own (up to kOwnLanes at a time, beyond that they
// share the others), so that posts from several threads do not contend for
// one cache line.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "thread/thread_command.h"
#include "thread/win_types.h"

namespace platform {
class Event;
class Thread;
}  // namespace platform

class CCommonThread {
 public:
  // dwComMode 0, 1 or 2 (no COM apartments here: every mode initialises
  // nothing). wszName may be null.
  CCommonThread(std::uint32_t dwComMode, const char16_t* wszName);
  // Stops the thread and waits for it. Queued commands are not executed;
  // those the worker owns are destroyed, those a poster owns are left alone.
  virtual ~CCommonThread();
  CCommonThread(const CCommonThread&) = delete;
  CCommonThread& operator=(const CCommonThread&) = delete;

  // False when the constructor could not create its events: Start and
  // PostCommand then fail.
  bool IsValid() const;

  // Creates the thread; suspended, it waits for Resume. Without suspension
  // returns once the thread waits for commands (or has ended). False when a
  // thread already exists or none could be created.
  bool Start(bool bSuspended);
  // True when a thread exists (it is then running).
  bool Resume();
  // Asks the thread to end (a suspended one is let run so that it can);
  // with bWait, WaitForExit(INFINITE), except for an auto-delete thread,
  // which nobody waits for (the object may be gone on return). False
  // without a thread.
  bool Stop(bool bWait);
  // Waits for the end and releases the thread; a thread still running after
  // the time-out is ended by force (exit code 0xFFFFFFFD) and the result is
  // false (a thread that cannot even be ended so is kept). With auto-delete
  // set it does not wait.
  bool WaitForExit(std::uint32_t dwTimeoutMs);
  // The exit code of the last thread WaitForExit released (0xFFFFFFFD when
  // it had to end it); 0 before.
  std::uint32_t GetLastExitCode() const { return m_dwLastExitCode; }

  // Win32 priority; stored (and applied by Start) when no thread exists.
  // False when the system refuses it; the stored priority is then unchanged.
  bool SetPriority(std::int32_t nPriority);
  std::int32_t GetPriority() const { return m_nPriority.load(std::memory_order_relaxed); }
  // When set, the thread destroys its own object after it has ended.
  void SetAutoDelete(bool bAutoDelete);

  // What became of a synchronous post that returned false.
  enum class PostOutcome {
    kDone,          // accepted (asynchronous) or executed in time (synchronous)
    kRefused,       // nothing was queued, or the thread went away before it ran
    kLeftToWorker,  // the time-out ran out while it ran (or, without a
                    // withdrawal, before): the worker finishes and destroys it
    kWithdrawn,     // the time-out ran out before it began: it never runs
  };

  // Queues a command (see thread_command.h for who owns it afterwards).
  // Asynchronous: true when accepted. Synchronous: true when it was executed
  // within the time-out. Given pOutcome, a synchronous command whose time-out
  // runs out before the worker has begun it is withdrawn (never executed,
  // destroyed by the worker), and *pOutcome tells what happened.
  bool PostCommand(CCommonThreadCommand* pCommand, bool bSynchronous, std::uint32_t dwTimeoutMs,
                   PostOutcome* pOutcome = nullptr);
  // Commands accepted and not yet finished, the running one included.
  std::int32_t GetPendingCount() const;
  bool HasPending() const;
  // The pending count as flow control reads it on every post: exact for the
  // calling thread's own posts, and short of the others' by at most the
  // count step per lane while they post (what the worker has taken is
  // always counted). It reads no line that other threads write per post.
  std::int32_t GetPendingEstimate() const {
    const unsigned nLane = t_nLane;
    std::int32_t nEstimate = m_nEstimate.load(std::memory_order_relaxed);
    if (nLane != ~0u) {
      const Lane& lane = m_aLanes[nLane];
      nEstimate += static_cast<std::int32_t>(lane.nPosted.load(std::memory_order_relaxed) -
                                             lane.nFlushed.load(std::memory_order_relaxed));
    }
    return nEstimate > 0 ? nEstimate : 0;
  }
  // Posts a lane makes before they are added to the shared estimate (1:
  // every post, as exact as GetPendingCount). Any thread, any time.
  void SetCountStep(std::uint32_t nStep);
  std::uint32_t GetCountStep() const { return m_nCountStep.load(std::memory_order_relaxed); }
  static constexpr unsigned kLanes = 64;
  // Lanes a posting thread may hold alone (see t_nLane); the rest are shared.
  static constexpr unsigned kOwnLanes = 48;
  // Called on the worker at the end of each batch (the queue found empty),
  // and after a synchronous command before its poster is released, with the
  // context given; kIdle when the worker is about to sleep after a batch of
  // at least kIdleAfter commands. Set it before Start.
  enum class BatchEvent { kBatchEnd, kIdle };
  using BatchHook = void (*)(void* pContext, BatchEvent event);
  void SetBatchHook(BatchHook pfnHook, void* pContext);
  static constexpr std::uint64_t kIdleAfter = 4096;

  // Commands executed so far: it moves while the worker makes progress.
  std::uint64_t GetCompletedCount() const { return m_nCompleted.load(std::memory_order_relaxed); }

  const std::u16string& GetName() const { return m_strName; }
  std::uint32_t GetComMode() const { return m_dwComMode; }

 protected:
  virtual void OnThreadStart() {}
  virtual void OnThreadEnd() {}
  // The thread procedure: waits for commands until the stop event is set.
  virtual void Run();

 private:
  // Counts the command and pushes it onto the calling thread's lane, with
  // its post state; bUrgent: a synchronous post, which the worker is to
  // take at once.
  void Queue(CCommonThreadCommand* pCommand, std::uint32_t nState, bool bUrgent);
  bool PostAndWait(CCommonThreadCommand* pCommand, std::uint32_t dwTimeoutMs, PostOutcome* pOutcome);
  void ProcessQueue();
  // bLast: the queue was found empty after it (the batch ends with it).
  void ExecuteCommand(CCommonThreadCommand* pCommand, bool bLast);
  static void DropCommand(CCommonThreadCommand* pCommand);
  // One command finished: counted off the pending count now (bNow) or with
  // the next few: as many as the count step, within these bounds (the
  // count then runs ahead by no more than the posts it lags behind).
  void CountFinished(bool bNow);
  static constexpr std::uint32_t kMinFinishedPerCount = 16;
  static constexpr std::uint32_t kMaxFinishedPerCount = 64;
  // Everything queued, oldest first; null when nothing is. bCut: posts
  // stamped after the take began wait for the next one (see TakeAll).
  CCommonThreadCommand* TakeAll(bool bCut = true);
  // Looks for new commands for a short while; true when some came.
  bool AwaitMore();
  // A batch below this many commands is followed by a wait for more.
  static constexpr std::uint32_t kSmallBatch = 16;
  void CallHook(BatchEvent event) {
    if (m_pfnHook != nullptr) m_pfnHook(m_pHookContext, event);
  }

  // One lane per posting thread: its queue (the newest command first,
  // linked through m_pQueueNext), the commands posted through it and the
  // part of them already added to m_nEstimate. A cache line of its own, so
  // that only its thread and the worker touch it.
  struct alignas(64) Lane {
    std::atomic<CCommonThreadCommand*> pHead{nullptr};
    std::atomic<std::uint32_t> nPosted{0};   // wraps; only differences count
    std::atomic<std::uint32_t> nFlushed{0};  // the part of nPosted in m_nEstimate
  };
  // The calling thread's lane index (~0u until its first post), the same
  // for every CCommonThread of the process. A posting thread holds one of
  // the first kOwnLanes alone while it lives, and counts its posts there
  // with plain stores; threads beyond them share the other lanes.
  static inline thread_local unsigned t_nLane = ~0u;
  // Takes the calling thread's lane at its first post; given back when the
  // thread ends.
  struct LaneLease;
  static unsigned TakeLane();
  // The calling thread's lane (and its index), marked as used at its first use.
  Lane& OwnLane(unsigned& nLane);
  // Adds a lane's posts not yet counted to m_nEstimate.
  void FlushLane(Lane& lane, std::uint32_t nPosted);
  // Whether any lane holds a command.
  bool AnyQueued(std::memory_order order) const;
  // A lane found empty this many times in a row is no longer looked at
  // until its thread posts again.
  static constexpr std::uint32_t kRetireAfter = 1024;
  void RetireLane(unsigned nLane);
  Lane m_aLanes[kLanes];
  // Read by every post, written only when a lane is first used, is retired
  // or used again, or the worker falls asleep or wakes: apart from the lanes
  // and the estimate. The worker looks at the active lanes only; the pending
  // count sums every lane ever used.
  alignas(64) std::atomic<std::uint64_t> m_nActiveLanes{0};
  std::atomic<std::uint64_t> m_nUsedLanes{0};
  // Whether the worker sleeps (or has not run yet): then a post sets the
  // command event.
  std::atomic<bool> m_bSleeping{true};
  std::atomic<std::uint32_t> m_nCountStep{1};
  // Posts counted by their lanes minus commands finished: the pending count
  // without the posts that lanes have not added yet (so it may dip below 0).
  alignas(64) std::atomic<std::int32_t> m_nEstimate{0};
  // Set by a synchronous post while the worker is awake, so that it takes
  // the post at once rather than at its next look at the lanes; cleared by
  // the worker before it takes. Written by nobody else.
  alignas(64) std::atomic<bool> m_bUrgent{false};
  // Commands finished (worker only writes it); wraps.
  alignas(64) std::atomic<std::uint32_t> m_nFinished{0};
  BatchHook m_pfnHook = nullptr;
  void* m_pHookContext = nullptr;
  std::uint64_t m_nSinceIdle = 0;  // commands since the last kIdle (worker only)
  // Worker only: the lanes taken from since their posts were last counted,
  // and how often each active lane has been found empty in a row.
  std::uint64_t m_nTakenLanes = 0;
  std::uint32_t m_anEmptyScans[kLanes] = {};
  // Per lane, the commands a take left for the next one (oldest first), and
  // the lanes that have some.
  CCommonThreadCommand* m_apCarried[kLanes] = {};
  CCommonThreadCommand* m_apCarriedTail[kLanes] = {};
  std::uint64_t m_nCarriedLanes = 0;
  std::int32_t m_nFinishedUncounted = 0;  // finished, still in the pending count (worker only)
  std::u16string m_strName;
  std::unique_ptr<platform::Event> m_pCommandEvent;
  std::unique_ptr<platform::Event> m_pStopEvent;
  // Shared so that the worker can finish setting it while Start, woken up,
  // already lets it go.
  std::shared_ptr<platform::Event> m_pStartEvent;
  // Guards m_pThread where another thread may change the priority: Start
  // and the release of the thread against SetPriority.
  mutable std::mutex m_csThread;
  std::unique_ptr<platform::Thread> m_pThread;
  std::uint32_t m_dwComMode;
  std::atomic<std::uint64_t> m_nCompleted{0};
  std::atomic<std::int32_t> m_nPriority{THREAD_PRIORITY_NORMAL};
  std::atomic<bool> m_bAutoDelete{false};
  std::uint32_t m_dwLastExitCode = 0;
  bool m_bSuspended = false;  // started suspended and not resumed yet
};
