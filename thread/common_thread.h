// A worker thread that executes posted commands one at a time, in posting
// order. Posts are accepted from any thread, before the thread runs as well
// (they queue up), and refused from Stop until the next Start.
//
// Posting takes no lock and makes no system call while the worker is awake:
// the command goes onto the posting thread's own lane of the queue (see
// command_queue.h), and the command event is set only when the worker
// sleeps. The worker executes each thread's commands in the order that
// thread posted them, and posts of several threads in the order of their
// stamps (a post one thread makes after it has seen another's runs after it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "thread/command_queue.h"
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
    kLeftToWorker,  // the time-out ran out before it finished: the worker
                    // still executes it, then destroys it
  };

  // Queues a command (see thread_command.h for who owns it afterwards).
  // Asynchronous: true when accepted. Synchronous: true when it was executed
  // within the time-out. An accepted command is never withdrawn: one whose
  // time-out ran out is still executed by the worker, in its turn. Given
  // pOutcome, *pOutcome tells what happened.
  bool PostCommand(CCommonThreadCommand* pCommand, bool bSynchronous, std::uint32_t dwTimeoutMs,
                   PostOutcome* pOutcome = nullptr);
  // Commands accepted and not yet finished, the running one included.
  std::int32_t GetPendingCount() const;
  bool HasPending() const;
  // The pending count as flow control reads it on every post: exact for the
  // calling thread's own posts, and short of the others' by at most the
  // count step per lane while they post (what the worker has taken is
  // always counted). It reads no line that other threads write per post.
  std::int32_t GetPendingEstimate() const { return m_queue.GetPendingEstimate(); }
  // Posts a lane makes before they are added to the shared estimate (1:
  // every post, as exact as GetPendingCount). Any thread, any time.
  void SetCountStep(std::uint32_t nStep);
  std::uint32_t GetCountStep() const { return m_queue.GetCountStep(); }
  bool HasUsedOwnLane() const { return m_queue.HasUsedOwnLane(); }
  // Lanes ever posted to (see CCommonCommandQueue::GetUsedLaneCount).
  unsigned GetUsedLaneCount() const { return m_queue.GetUsedLaneCount(); }
  // How far the pending count may run ahead of the truth: commands the
  // worker has finished and not yet counted off.
  static constexpr std::uint32_t kMaxUncountedFinished = CCommonCommandQueue::kMaxFinishedPerCount;
  static constexpr unsigned kLanes = CCommonCommandQueue::kLanes;
  // Lanes a posting thread may hold alone; the rest are shared.
  static constexpr unsigned kOwnLanes = CCommonCommandQueue::kOwnLanes;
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
  // Queues the command on the calling thread's lane with its post state,
  // and wakes the worker if it sleeps; bUrgent: a synchronous post, which
  // the worker is to take at once.
  void Queue(CCommonThreadCommand* pCommand, std::uint32_t nState, bool bUrgent);
  bool PostAndWait(CCommonThreadCommand* pCommand, std::uint32_t dwTimeoutMs, PostOutcome* pOutcome);
  void ProcessQueue();
  // bLast: the queue was found empty after it (the batch ends with it).
  void ExecuteCommand(CCommonThreadCommand* pCommand, bool bLast);
  static void DropCommand(CCommonThreadCommand* pCommand);
  // A batch below this many commands is followed by a wait for more.
  static constexpr std::uint32_t kSmallBatch = 16;
  void CallHook(BatchEvent event) {
    if (m_pfnHook != nullptr) m_pfnHook(m_pHookContext, event);
  }

  // The posting threads' lanes, the pending count and the worker's takes.
  CCommonCommandQueue m_queue;
  std::u16string m_strName;
  // Read by every post (IsValid, the stop event, the wake-up): kept off the
  // line that the worker writes per command (m_nCompleted and the fields
  // at the end).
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
  // Worker only, per command: with m_nCompleted, away from the events.
  BatchHook m_pfnHook = nullptr;
  void* m_pHookContext = nullptr;
  std::uint64_t m_nSinceIdle = 0;  // commands since the last kIdle (worker only)
};
