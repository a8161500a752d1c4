// The base class of every command executed by a CCommonThread.
//
// Commands are allocated with new: the worker destroys the ones it owns
// through the virtual destructor. Who owns a posted command:
//   - asynchronous post, true: the worker (destroyed right after Execute);
//   - asynchronous post, false (refused): still the poster's;
//   - synchronous post, true: executed in time, the poster's again;
//   - synchronous post, false: no longer the poster's, who must not touch it
//     again. One that was refused is destroyed by PostCommand at once; one
//     that was queued (time-out, or no completion event) is executed later
//     and then destroyed by the worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/clock.h"
#include "thread/win_types.h"

namespace platform {
class Event;
}

class CCommonCommandQueue;
class CCommonThread;

class CCommonThreadCommand {
 public:
  CCommonThreadCommand();
  virtual ~CCommonThreadCommand();
  CCommonThreadCommand(const CCommonThreadCommand&) = delete;
  CCommonThreadCommand& operator=(const CCommonThreadCommand&) = delete;

  // The command's work, on the worker thread. Must not let an exception escape.
  virtual void Execute() = 0;

  // true: creates the completion event (unnamed, auto-reset, not signalled)
  // unless there is one; false: closes it.
  void EnableCompletionEvent(bool bEnable);
  bool HasCompletionEvent() const { return m_pCompletionEvent != nullptr; }
  // true exactly when the completion event was signalled within the time-out;
  // false without a completion event.
  bool WaitForCompletion(std::uint32_t dwTimeoutMs);
  // Sets the completion event if there is one.
  void SignalCompletion();

  // The Win32 thread priority at which the command is executed. The default,
  // normal priority, means the thread's own: a thread raised under load
  // stays raised for the commands it was raised for.
  std::int32_t GetPriority() const { return m_nPriority; }
  bool SetPriority(std::int32_t nPriority) {  // always true
    m_nPriority = nPriority;
    return true;
  }

  // The order of posts from several threads is the order of their stamps:
  // the real-time clock in nanoseconds, which every core reads alike. A
  // command that has read the clock already (a trace record, for its time)
  // gives that reading, and its post reads none; others are stamped as they
  // are posted. The system's clock is never set before 1970: the reading
  // itself is the stamp.
  static std::uint64_t StampNow() { return static_cast<std::uint64_t>(platform::CurrentUtcNanoseconds()); }
  void SetPostStamp(std::uint64_t nStamp) { m_nPostStamp = nStamp | kOwnStamp; }

 protected:
  // The reading the command was stamped with (see StampNow); 0 before.
  std::uint64_t GetPostStamp() const { return PostOrder(); }

 private:
  friend class CCommonCommandQueue;  // the queue's links and post stamps
  friend class CCommonThread;

  // Hand-over of a synchronously posted command between poster and worker.
  // Both sides move it out of kWaiting with one compare-and-swap, so exactly
  // one of them ends up owning it, even when the poster's time-out and the
  // worker's completion meet.
  enum PostState : std::uint32_t {
    kNotWaiting = 0,  // not in a synchronous post
    kWaiting = 1,     // queued, the poster waits for it
    kDone = 2,        // executed; the poster owns it again
    kAbandoned = 3,   // the poster gave up waiting; the worker destroys it
    kDropped = 4,     // the thread was destroyed with the command still queued
    kRunning = 5,     // the worker has begun it, the poster still waits
  };

  // Shared so that the worker may finish setting it after the poster has
  // already woken up and destroyed the command.
  std::shared_ptr<platform::Event> m_pCompletionEvent;
  std::int32_t m_nPriority = THREAD_PRIORITY_NORMAL;
  std::atomic<std::uint32_t> m_nPostState{kNotWaiting};
  // The link of the worker's queue while the command is queued.
  CCommonThreadCommand* m_pQueueNext = nullptr;
  // When it was made or posted (see StampNow): the worker puts the commands
  // that several threads posted in the same batch back into that order.
  // The top bit (never part of a reading: that would be the year 2262)
  // marks a stamp of SetPostStamp, which its post leaves as it is; a flag of
  // its own would make every record's block larger.
  static constexpr std::uint64_t kOwnStamp = std::uint64_t{1} << 63;
  std::uint64_t m_nPostStamp = 0;
  std::uint64_t PostOrder() const { return m_nPostStamp & ~kOwnStamp; }
};
