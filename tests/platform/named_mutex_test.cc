#include "platform/named_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "platform/event.h"
#include "platform/file_mapping.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace {

using platform::Event;
using platform::FileMapping;
using platform::NamedMutex;
using Result = NamedMutex::LockResult;

class NamedMutexTest : public cttest::RootedTest {};

CT_CHILD(mutex_counter) {
  // args: increments. A read, a pause and a write: without the mutex,
  // increments of other processes get lost.
  NamedMutex mutex;
  FileMapping counter;
  if (!mutex.Open("Global\\count_mutex") || !counter.Open("Global\\counter", 8)) return 2;
  auto start = Event::OpenNamed("Global\\count_start");
  if (!start || start->Wait(20000) != 0) return 5;
  volatile std::uint32_t* value = static_cast<std::uint32_t*>(counter.data());
  const int n = std::stoi(args.at(0));
  for (int i = 0; i < n; ++i) {
    if (mutex.Lock() != Result::kAcquired) return 3;
    std::uint32_t v = *value;
    if (i % 64 == 0) platform::SleepMs(0);
    *value = v + 1;
    if (!mutex.Unlock()) return 4;
  }
  return 0;
}

TEST_F(NamedMutexTest, ProcessesCountExactlyUnderTheMutex) {
  FileMapping counter;
  bool existed = false;
  ASSERT_TRUE(counter.Create("Global\\counter", 8, &existed));
  // All start at once, so that they really compete.
  auto start = Event::CreateNamed("Global\\count_start", true, false);
  ASSERT_TRUE(start);
  constexpr int kProcesses = 4;
  constexpr int kIncrements = 20000;
  std::vector<int> pids;
  for (int i = 0; i < kProcesses; ++i) {
    // One of them under another account: the mutex is everyone's.
    cttest::ChildOptions options;
    if (i == 0) options.as_user = cttest::kUnprivilegedUser;
    pids.push_back(cttest::SpawnChild("mutex_counter", {std::to_string(kIncrements)}, options));
  }
  platform::SleepMs(50);
  start->Set();
  for (int pid : pids) EXPECT_EQ(cttest::WaitChild(pid), 0);
  EXPECT_EQ(*static_cast<std::uint32_t*>(counter.data()),
            static_cast<std::uint32_t>(kProcesses * kIncrements));
}

CT_CHILD(mutex_die_holding) {
  NamedMutex mutex;
  if (!mutex.Open("Global\\abandoned")) return 2;
  if (mutex.Lock() != Result::kAcquired) return 3;
  if (mutex.Lock() != Result::kAcquired) return 4;  // held twice: still abandoned as a whole
  auto held = Event::OpenNamed("Global\\held");
  if (!held) return 5;
  held->Set();
  platform::SleepMs(platform::kInfinite);
  return 0;
}

CT_CHILD(mutex_try) {
  // Exit code: 10 acquired, 11 abandoned, 12 failed (after releasing what it got).
  NamedMutex mutex;
  if (!mutex.Open(args.at(0))) return 2;
  Result r = args.size() > 1 && args[1] == "wait" ? mutex.Lock() : mutex.TryLock();
  if (r != Result::kFailed && !mutex.Unlock()) return 3;
  return r == Result::kAcquired ? 10 : r == Result::kAbandoned ? 11 : 12;
}

TEST_F(NamedMutexTest, HolderKilledLeavesItAbandoned) {
  NamedMutex mutex;
  ASSERT_TRUE(mutex.Open("Global\\abandoned"));
  auto held = Event::CreateNamed("Global\\held", false, false);
  ASSERT_TRUE(held);
  int pid = cttest::SpawnChild("mutex_die_holding");
  ASSERT_EQ(held->Wait(20000), 0);
  EXPECT_EQ(mutex.TryLock(), Result::kFailed) << "the child holds it";
  platform::KillProcess(pid, platform::kSigKill);
  EXPECT_EQ(cttest::WaitChild(pid), 128 + platform::kSigKill);

  EXPECT_EQ(mutex.Lock(), Result::kAbandoned);
  // Held now: another process cannot take it.
  EXPECT_EQ(cttest::RunChild("mutex_try", {"Global\\abandoned"}), 12);
  EXPECT_TRUE(mutex.Unlock());
  EXPECT_FALSE(mutex.Unlock()) << "it was held once, not twice";
  // Consistent again: it works normally from here on, everywhere.
  EXPECT_EQ(cttest::RunChild("mutex_try", {"Global\\abandoned", "wait"}), 10);
  EXPECT_EQ(mutex.Lock(), Result::kAcquired);
  EXPECT_TRUE(mutex.Unlock());
}

TEST_F(NamedMutexTest, ThreadEndedHoldingItLeavesItAbandoned) {
  NamedMutex mutex;
  ASSERT_TRUE(mutex.Open("Global\\thread_abandoned"));
  auto held = Event::CreateUnnamed(true, false);
  auto never = Event::CreateUnnamed(true, false);
  NamedMutex on_thread;
  ASSERT_TRUE(on_thread.Open("Global\\thread_abandoned"));
  platform::Thread t;
  ASSERT_TRUE(t.Start(
      [&]() -> std::uint32_t {
        if (on_thread.Lock() != Result::kAcquired) return 1;
        held->Set();
        never->Wait();
        return 0;
      },
      false));
  ASSERT_EQ(held->Wait(20000), 0);
  EXPECT_EQ(mutex.TryLock(), Result::kFailed);
  ASSERT_TRUE(t.Terminate());
  EXPECT_EQ(mutex.Lock(), Result::kAbandoned);
  EXPECT_TRUE(mutex.Unlock());
  on_thread.Close();  // counted a hold of the ended thread: must not hang or release ours
  EXPECT_EQ(cttest::RunChild("mutex_try", {"Global\\thread_abandoned"}), 10);
}

TEST_F(NamedMutexTest, RecursiveForItsHolderExclusiveForOthers) {
  NamedMutex mutex;
  ASSERT_TRUE(mutex.Open("Global\\recursive"));
  EXPECT_FALSE(mutex.Unlock()) << "not held";
  ASSERT_EQ(mutex.Lock(), Result::kAcquired);
  ASSERT_EQ(mutex.TryLock(), Result::kAcquired) << "taken again by its holder";
  ASSERT_EQ(mutex.Lock(), Result::kAcquired);

  // The same mutex through a second object, on another thread and in
  // another process.
  NamedMutex other;
  ASSERT_TRUE(other.Open("Global\\recursive"));
  auto try_on_thread = [&] {
    Result r = Result::kAcquired;
    std::thread t([&] {
      r = other.TryLock();
      if (r != Result::kFailed) other.Unlock();
    });
    t.join();
    return r;
  };
  for (int held = 3; held > 0; --held) {
    SCOPED_TRACE(held);
    EXPECT_EQ(try_on_thread(), Result::kFailed);
    EXPECT_EQ(cttest::RunChild("mutex_try", {"Global\\recursive"}), 12);
    EXPECT_TRUE(mutex.Unlock());
  }
  EXPECT_EQ(try_on_thread(), Result::kAcquired);
  EXPECT_EQ(cttest::RunChild("mutex_try", {"Global\\recursive"}), 10);
  EXPECT_FALSE(mutex.Unlock());
}

TEST_F(NamedMutexTest, CloseReleasesWhatTheThreadHolds) {
  auto mutex = std::make_unique<NamedMutex>();
  NamedMutex other;
  ASSERT_TRUE(mutex->Open("Global\\closed"));
  ASSERT_TRUE(other.Open("Global\\closed"));
  ASSERT_EQ(mutex->Lock(), Result::kAcquired);
  ASSERT_EQ(mutex->Lock(), Result::kAcquired);
  mutex.reset();
  EXPECT_EQ(cttest::RunChild("mutex_try", {"Global\\closed"}), 10);
}

TEST_F(NamedMutexTest, RefusesWhatIsNotSuchAMutex) {
  NamedMutex unopened;
  EXPECT_EQ(unopened.Lock(), Result::kFailed);
  EXPECT_EQ(unopened.TryLock(), Result::kFailed);
  EXPECT_FALSE(unopened.Unlock());
  EXPECT_FALSE(unopened.Open("no_prefix"));

  // What another process may have left under the name: too small, not a
  // mutex, or a mutex of the other word size.
  NamedMutex real;
  ASSERT_TRUE(real.Open("Global\\real"));
  FileMapping peek;
  ASSERT_TRUE(peek.Open("Global\\real", 80));
  std::uint32_t header[2];
  std::memcpy(header, peek.data(), sizeof header);
  peek.Close();
  struct Case {
    const char* what;
    std::size_t size;
    std::uint32_t magic, mutex_size;
  };
  const Case cases[] = {
      {"too small", 16, header[0], header[1]},
      {"zero memory", 80, 0, 0},
      {"other word size", 80, header[0], header[1] == 40 ? 24u : 40u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileMapping planted;
    bool existed = false;
    ASSERT_TRUE(planted.Create("Global\\planted", c.size, &existed, [&](void* p) {
      std::uint32_t words[2] = {c.magic, c.mutex_size};
      std::memcpy(p, words, sizeof words);
    }));
    NamedMutex m;
    EXPECT_FALSE(m.Open("Global\\planted"));
    EXPECT_FALSE(m.IsOpen());
  }
  auto event = Event::CreateNamed("Global\\an_event", false, false);
  ASSERT_TRUE(event);
  NamedMutex m;
  EXPECT_FALSE(m.Open("Global\\an_event"));
}

}  // namespace
