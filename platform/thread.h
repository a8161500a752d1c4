// Threads with the Windows abilities the worker thread relies on: created
// suspended (held at a gate until resumed), a priority in Win32 terms, a
// timed wait for the end, and ending by force.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/event.h"

namespace platform {

constexpr int kThreadPriorityNormal = 0;       // the process's own nice value
constexpr int kThreadPriorityAboveNormal = 1;  // one step higher
constexpr std::uint32_t kForcedExitCode = 0xFFFFFFFD;
constexpr std::uint32_t kStillActive = 259;  // ExitCode while the thread runs

class Thread {
 public:
  Thread() = default;
  // Detaches a thread that is still running. Safe on the thread itself (a
  // thread function may destroy the object that owns its Thread).
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts fn on a new thread; with suspended it waits at a gate until Resume.
  // On return the thread's id is known and its priority applied. False when
  // a thread exists (started and not yet joined) or none could be created.
  bool Start(std::function<std::uint32_t()> fn, bool suspended);
  bool Resume();
  bool IsStarted() const;

  // The kernel thread id (as gettid() gives it on that thread); 0 without a thread.
  std::uint32_t ThreadId() const;

  // Win32 priority (0 normal, 1 above normal, -1 below normal …, -15…15) as
  // a nice value relative to the process's; false when the system refuses it
  // (raising needs the right to). Without a thread it is only stored, and
  // applied by the next Start.
  bool SetPriority(int priority);
  // The thread's current Win32 priority, read back from the system.
  int GetPriority() const;

  // Set when the thread function has returned or the thread was ended. Null
  // before the first Start; it stays valid until the next Start.
  Event* ExitedEvent() const;

  // Waits up to timeout_ms for the end; true when it ended (and was joined)
  // or there is no thread. False at once when called on the thread itself.
  bool Join(std::uint32_t timeout_ms = kInfinite);
  // Ends the thread by force (pthread_cancel: it ends at its next Event wait,
  // sleep or other cancellation point) and joins it; its exit code becomes
  // kForcedExitCode. False when it did not end within a few seconds (it is
  // then left running), or when called on the thread itself.
  bool Terminate();
  // kStillActive while the thread runs, its function's result or
  // kForcedExitCode once it has ended; 0 before the first Start.
  std::uint32_t ExitCode() const;

  // Makes the thread its own: no join is needed, nothing waits for it.
  void Detach();

 private:
  struct State;
  static void* Main(void* arg);
  std::shared_ptr<State> Current() const;

  mutable std::mutex mu_;  // guards state_ and priority_: SetPriority may come from any thread
  std::shared_ptr<State> state_;
  int priority_ = kThreadPriorityNormal;
};

// How many times this process has asked the system to set a thread's
// priority (successful or not): what the priority rules cost, for tests and
// diagnostics.
std::uint64_t PriorityRequestCount();

// Sleeps (a cancellation point); 0 yields, kInfinite sleeps for good.
void SleepMs(std::uint32_t ms);

}  // namespace platform
