// Threads with the Windows abilities the worker thread relies on: created
// suspended (held at a gate until resumed), a priority in Win32 terms, a
// timed wait for the end, and ending by force.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/event.h"

namespace platform {

constexpr int kThreadPriorityNormal = 0;       // the process's own nice value
constexpr int kThreadPriorityAboveNormal = 1;  // one step higher
constexpr std::uint32_t kForcedExitCode = 0xFFFFFFFD;

class Thread {
 public:
  Thread() = default;
  ~Thread();  // detaches a thread that is still running
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts fn on a new thread; with suspended it waits at a gate until Resume.
  bool Start(std::function<std::uint32_t()> fn, bool suspended);
  bool Resume();
  bool IsStarted() const;

  // The kernel thread id (as gettid() gives it on that thread); 0 until it is known.
  std::uint32_t ThreadId() const;

  // Win32 priority (0 normal, 1 above normal, -1 below normal …) as a nice value
  // relative to the process's; false when the system refuses it. Works
  // before the thread runs (applied when it starts).
  bool SetPriority(int priority);
  // The thread's current Win32 priority, read back from the system.
  int GetPriority() const;

  // Set when the thread function has returned or the thread was ended.
  Event* ExitedEvent() const;

  // Waits up to timeout_ms for the end; true when it ended (and was joined).
  bool Join(std::uint32_t timeout_ms = kInfinite);
  // Ends the thread by force (pthread_cancel) and joins it; its exit code
  // becomes kForcedExitCode.
  void Terminate();
  std::uint32_t ExitCode() const;

  // Makes the thread its own: no join is needed, nothing waits for it.
  void Detach();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

void SleepMs(std::uint32_t ms);

}  // namespace platform
