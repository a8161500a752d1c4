// Commands that record what happens to them, for the worker thread tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "common/test_util.h"
#include "thread/thread_command.h"

namespace thread_test {

// Which commands ran and which were destroyed, in order.
class Journal {
 public:
  void Executed(int id) { Add(executed_, id); }
  void Destroyed(int id) { Add(destroyed_, id); }
  std::vector<int> executed() { return Get(executed_); }
  std::vector<int> destroyed() { return Get(destroyed_); }
  // Locks before it reads the list, so the methods below can pass a member by reference without
  // holding the mutex themselves.
  std::size_t Times(const std::vector<int>& list, int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), id));
  }
  std::size_t TimesExecuted(int id) { return Times(executed_, id); }
  std::size_t TimesDestroyed(int id) { return Times(destroyed_, id); }
  bool WaitDestroyed(std::size_t n) {
    // Each poll copies the list and drops the lock again, so commands can go on recording. More
    // than n entries also satisfy the wait.
    return cttest::WaitUntil([&] { return Get(destroyed_).size() >= n; });
  }
  bool WaitExecuted(std::size_t n) {
    return cttest::WaitUntil([&] { return Get(executed_).size() >= n; });
  }

 private:
  void Add(std::vector<int>& list, int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    list.push_back(id);
  }
  std::vector<int> Get(const std::vector<int>& list) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made before the lock is released, so callers can walk it while other threads add
    // entries.
    return list;
  }
  std::mutex mutex_;
  std::vector<int> executed_;
  std::vector<int> destroyed_;
};

// A one-way gate: Wait blocks until Open.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The flag is tested under the mutex, so a Wait that starts after Open returns at once and a
    // spurious wakeup does not pass.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Keeps a reference to the journal, which must outlive the command because the destructor still
// writes to it.
class RecordingCommand : public CCommonThreadCommand {
 public:
  RecordingCommand(Journal& journal, int id, std::function<void()> work = nullptr)
      : journal_(journal), id_(id), work_(std::move(work)) {}
  // Recorded before the members are destroyed: when WaitDestroyed returns, work_ and its captures
  // may still exist for a moment.
  ~RecordingCommand() override { journal_.Destroyed(id_); }
  void Execute() override {
    // Work comes first, so a command blocked in it does not count as executed yet.
    if (work_) work_();
    journal_.Executed(id_);
  }

 private:
  Journal& journal_;
  int id_;
  std::function<void()> work_;
};

}  // namespace thread_test
