// Events as on Windows, auto-reset or manual-reset, unnamed (process memory)
// or named (a word in a small mapping of the object folder), on futexes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_mapping.h"

namespace platform {

constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

class Event {
 public:
  // Results of Wait and WaitAny besides a signalled index.
  static constexpr int kTimeout = -1;
  static constexpr int kFailed = -2;
  // The most events one WaitAny takes (as MAXIMUM_WAIT_OBJECTS).
  static constexpr std::size_t kMaxWaitEvents = 64;

  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  static std::unique_ptr<Event> CreateUnnamed(bool manual_reset, bool initially_set);
  // Creates the named event or opens the existing one (whose kind and state
  // then stay as they are); *existed tells which. Null on failure, also when
  // the name belongs to something that is not an event.
  static std::unique_ptr<Event> CreateNamed(const std::string& name, bool manual_reset, bool initially_set,
                                            bool* existed = nullptr);
  // Opens an existing named event; null when there is none.
  static std::unique_ptr<Event> OpenNamed(const std::string& name);

  // Setting an event that nobody waits for makes no system call.
  bool Set();
  bool Reset();
  bool IsManualReset() const { return manual_reset_; }
  // Whether the event is set now, consuming nothing: for a manual-reset
  // event the answer of Wait(0) without its cost; an auto-reset event stays
  // set as well.
  bool IsSet() const;

  // 0 when signalled (an auto-reset event is then reset), kTimeout or kFailed.
  // A wait on a platform::Thread ends when that thread is terminated.
  int Wait(std::uint32_t timeout_ms = kInfinite);
  // Waits for any of n events (at most kMaxWaitEvents): the lowest signalled
  // index wins, and only that event is consumed. kTimeout or kFailed otherwise.
  static int WaitAny(Event* const* events, std::size_t n, std::uint32_t timeout_ms = kInfinite);

 private:
  struct Shared;  // the futex word and the kind
  Event() = default;
  bool AttachNamed();
  // A named event whose file another process cut short reads as zeros and
  // reaches nobody: opened afresh at the same address. One load when not.
  void ReopenIfLost() {
    if (shared_between_processes_ && mapping_.IsLost()) Reopen();
  }
  void Reopen();
  bool TryConsume();
  void WakeOneIfOwed();

  Shared* shared_ = nullptr;
  bool shared_between_processes_ = false;
  bool manual_reset_ = false;  // kept here: a named event's memory may be written by anyone
  std::unique_ptr<Shared> own_;
  FileMapping mapping_;
};

}  // namespace platform
