#include "platform/thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/test_util.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

using platform::Event;
using platform::Thread;
using Clock = std::chrono::steady_clock;

// The nice value the system reports for a thread, against the process's.
int SystemPriority(std::uint32_t tid) {
  // A lower nice value means a higher priority, so subtracting the thread's from the process's
  // gives a positive number for a raised thread. With the process at 0 and the thread at -1, the
  // result is 1, the same scale SetPriority uses.
  int process = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  return process - getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

TEST(ThreadTest, SuspendedStartRunsOnlyAfterResume) {
  std::atomic<bool> ran{false};
  std::atomic<std::uint32_t> seen_tid{0};
  Thread t;
  EXPECT_EQ(t.ExitedEvent(), nullptr);
  ASSERT_TRUE(t.Start(
      [&]() -> std::uint32_t {
        seen_tid = platform::ThreadId();
        ran = true;
        return 7;
      },
      /*suspended=*/true));
  EXPECT_TRUE(t.IsStarted());
  EXPECT_NE(t.ThreadId(), 0u) << "known as soon as Start returns";
  EXPECT_FALSE(t.Start([] { return 0u; }, false)) << "a thread exists";
  // Gives a thread that wrongly ignored the suspended flag time to set ran; without the pause the
  // next check could pass by luck.
  platform::SleepMs(40);
  EXPECT_FALSE(ran.load()) << "a suspended thread must not run";
  EXPECT_EQ(t.ExitCode(), platform::kStillActive);
  ASSERT_NE(t.ExitedEvent(), nullptr);
  EXPECT_EQ(t.ExitedEvent()->Wait(0), Event::kTimeout);

  EXPECT_TRUE(t.Resume());
  EXPECT_TRUE(t.Join(20000));
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(t.ExitCode(), 7u);
  EXPECT_EQ(t.ExitedEvent()->Wait(0), 0) << "manual-reset: stays set";
  // The second wait shows that the first one did not consume the signal.
  EXPECT_EQ(t.ExitedEvent()->Wait(0), 0);
  EXPECT_FALSE(t.IsStarted());
  EXPECT_EQ(t.ThreadId(), 0u);
  EXPECT_FALSE(t.Resume()) << "no thread to resume";

  // Once joined the object starts anew.
  ASSERT_TRUE(t.Start([] { return 9u; }, false));
  EXPECT_TRUE(t.Join());
  EXPECT_EQ(t.ExitCode(), 9u);
}

TEST(ThreadTest, ReportsItsKernelId) {
  std::atomic<std::uint32_t> seen{0};
  auto go = Event::CreateUnnamed(true, false);
  Thread t;
  ASSERT_TRUE(t.Start(
      [&]() -> std::uint32_t {
        // Publishing the id and then blocking keeps the thread alive for the comparison below,
        // since ThreadId() falls back to 0 after a join. Zero in seen means not published yet.
        seen = platform::ThreadId();
        go->Wait();
        return 0;
      },
      false));
  ASSERT_TRUE(cttest::WaitUntil([&] { return seen.load() != 0; }));
  EXPECT_EQ(t.ThreadId(), seen.load());
  EXPECT_NE(t.ThreadId(), platform::ThreadId());
  go->Set();
  EXPECT_TRUE(t.Join());
}

TEST(ThreadTest, JoinTimesOutWhileTheThreadRuns) {
  auto go = Event::CreateUnnamed(true, false);
  Thread t;
  // Exit code 1 means the wait ended by the signal, 2 that it ended otherwise. Reading 1 at the
  // end shows that the timed-out join did not disturb the worker.
  ASSERT_TRUE(t.Start([&]() -> std::uint32_t { return go->Wait() == 0 ? 1 : 2; }, false));
  auto start = Clock::now();
  EXPECT_FALSE(t.Join(50));
  // Only a lower bound is checked, because a busy machine may wake the caller late.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 50);
  EXPECT_TRUE(t.IsStarted()) << "a timed-out join leaves the thread alone";
  EXPECT_EQ(t.ExitCode(), platform::kStillActive);
  go->Set();
  EXPECT_TRUE(t.Join(20000));
  EXPECT_EQ(t.ExitCode(), 1u);
  EXPECT_TRUE(t.Join(0)) << "joined already";
}

TEST(ThreadTest, TerminateEndsBlockedThreads) {
  struct Case {
    const char* what;
    bool suspended;
    std::function<void(Event*)> block;  // never returns on its own
  };
  auto never = Event::CreateUnnamed(false, false);
  auto never2 = Event::CreateNamed("Global\\never", true, false);
  const Case cases[] = {
      {"event wait", false, [&](Event*) { never->Wait(); }},
      {"wait on several", false,
       [&](Event*) {
         Event* both[] = {never.get(), never2.get()};
         Event::WaitAny(both, 2);
       }},
      {"sleep loop", false,
       [](Event*) {
         for (;;) platform::SleepMs(1);
       }},
      {"suspended", true, [](Event*) {}},
  };
  cttest::TempRoot root;
  ASSERT_TRUE(never2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto running = Event::CreateUnnamed(true, false);
    std::atomic<bool> unwound{false};
    std::atomic<bool> returned{false};
    Thread t;
    ASSERT_TRUE(t.Start(
        [&]() -> std::uint32_t {
          // Ending by force unwinds the thread's stack.
          struct Flag {
            // The destructor runs only if the lambda's frame was entered and later left, so it
            // records unwinding. returned tells a forced end from a normal one, which would set
            // both flags.
            std::atomic<bool>* f;
            ~Flag() { *f = true; }
          } flag{&unwound};
          running->Set();
          c.block(running.get());
          returned = true;
          return 0;
        },
        c.suspended));
    // A suspended thread never reaches running->Set(), so waiting for it here would only time out.
    if (!c.suspended) {
      ASSERT_EQ(running->Wait(20000), 0);
    }
    platform::SleepMs(10);  // well inside the blocking call by now
    EXPECT_TRUE(t.Terminate());
    EXPECT_EQ(t.ExitCode(), platform::kForcedExitCode);
    // A zero timeout demands that the thread is over when Terminate returns. The lambda refers to
    // locals of this loop pass, which must not vanish under a live thread.
    EXPECT_EQ(t.ExitedEvent()->Wait(0), 0);
    EXPECT_FALSE(t.IsStarted());
    EXPECT_FALSE(returned.load());
    // The suspended case never entered the lambda, so there was no Flag to destroy and unwound
    // stays false.
    EXPECT_EQ(unwound.load(), !c.suspended);
  }
  // The blocked waits left nothing behind: the events still work.
  never->Set();
  EXPECT_EQ(never->Wait(0), 0);
}

TEST(ThreadTest, TerminateAfterTheEndKeepsTheExitCode) {
  Thread t;
  ASSERT_TRUE(t.Start([] { return 5u; }, false));
  // Waits on the event instead of joining, so that Terminate meets a thread that has ended but is
  // still unjoined. It then succeeds and keeps 5 instead of kForcedExitCode.
  ASSERT_EQ(t.ExitedEvent()->Wait(20000), 0);
  EXPECT_TRUE(t.Terminate());
  EXPECT_EQ(t.ExitCode(), 5u);
}

TEST(ThreadTest, DestroyedWhileRunningDetaches) {
  auto go = Event::CreateUnnamed(true, false);
  auto done = Event::CreateUnnamed(true, false);
  auto t = std::make_unique<Thread>();
  // The lambda captures the event pointers and not t, because the Thread object is gone by the
  // time the body goes on.
  ASSERT_TRUE(t->Start(
      [g = go.get(), d = done.get()]() -> std::uint32_t {
        g->Wait();
        d->Set();
        return 0;
      },
      false));
  // go is still unset here, so a destructor that joined would hang the test.
  t.reset();  // must not wait for the thread
  go->Set();
  EXPECT_EQ(done->Wait(20000), 0) << "the detached thread runs on";
}

TEST(ThreadTest, ThreadMayDestroyItsOwnObject) {
  struct Owner {
    Thread thread;
  };
  auto done = Event::CreateUnnamed(true, false);
  // -1 means the call was never reached, 0 that it was refused, 1 that it was accepted.
  std::atomic<int> self_join{-1};
  std::atomic<int> self_terminate{-1};
  auto* owner = new Owner;
  auto go = Event::CreateUnnamed(true, false);
  ASSERT_TRUE(owner->thread.Start(
      [owner, &self_join, &self_terminate, d = done.get(), g = go.get()]() -> std::uint32_t {
        // Holds the body until Start has returned on the main thread; otherwise the delete below
        // could free the object while Start still uses it.
        g->Wait();
        // Waiting for oneself must fail at once, not hang.
        self_join = owner->thread.Join(platform::kInfinite) ? 1 : 0;
        self_terminate = owner->thread.Terminate() ? 1 : 0;
        delete owner;
        // d is read from the lambda's captures after the delete, so the running callable must
        // outlive the Thread object that started it.
        d->Set();
        return 0;
      },
      false));
  go->Set();
  ASSERT_EQ(done->Wait(20000), 0);
  EXPECT_EQ(self_join.load(), 0);
  EXPECT_EQ(self_terminate.load(), 0);
}

// Raising a thread above the process needs the right to; lowering does not.
TEST(ThreadTest, PriorityAsRoot) {
  if (!platform::IsRoot()) GTEST_SKIP() << "raising a priority needs root";
  auto go = Event::CreateUnnamed(true, false);
  Thread t;
  EXPECT_TRUE(t.SetPriority(platform::kThreadPriorityAboveNormal)) << "stored without a thread";
  EXPECT_EQ(t.GetPriority(), 1);
  ASSERT_TRUE(t.Start([&]() -> std::uint32_t { return go->Wait(); }, /*suspended=*/true));
  EXPECT_EQ(t.GetPriority(), 1) << "applied by Start, before the thread runs";
  EXPECT_EQ(SystemPriority(t.ThreadId()), 1);
  // Covers both directions and the way back through 0. The list ends on 1, which is the value the
  // refused call below must leave in place.
  for (int p : {2, -1, -2, 0, 1}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(t.SetPriority(p));
    EXPECT_EQ(t.GetPriority(), p);
    EXPECT_EQ(SystemPriority(t.ThreadId()), p);
  }
  EXPECT_FALSE(t.SetPriority(16)) << "not a Win32 priority";
  EXPECT_EQ(t.GetPriority(), 1);
  t.Resume();
  go->Set();
  EXPECT_TRUE(t.Join());
}

CT_CHILD(priority_unprivileged) {
  // 0: raising refused and nothing changed; lowering allowed.
  if (platform::IsRoot()) return 10;
  auto go = Event::CreateUnnamed(true, false);
  Thread t;
  if (!t.Start([&]() -> std::uint32_t { return go->Wait(); }, false)) return 1;
  int code = 0;
  if (t.SetPriority(platform::kThreadPriorityAboveNormal))
    code = 2;
  else if (t.GetPriority() != 0 || SystemPriority(t.ThreadId()) != 0)
    code = 3;
  else if (!t.SetPriority(-1) || t.GetPriority() != -1)
    code = 4;
  go->Set();
  t.Join();
  return code;
}

TEST(ThreadTest, RaisingPriorityIsRefusedWithoutTheRight) {
  EXPECT_EQ(
      cttest::RunChild("priority_unprivileged", {}, {.as_user = cttest::kUnprivilegedUser, .extra_env = {}}),
      0);
}

TEST(ThreadTest, SleepWaitsAtLeastItsTime) {
  // On a Thread the sleep also watches for Terminate; elsewhere it is plain.
  auto measure = [] {
    auto start = Clock::now();
    platform::SleepMs(30);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  EXPECT_GE(measure(), 30);
  // Starts below the limit, so the last check fails if the body never stored a measurement.
  std::atomic<long long> on_thread{-1};
  Thread t;
  ASSERT_TRUE(t.Start(
      [&]() -> std::uint32_t {
        on_thread = measure();
        return 0;
      },
      false));
  ASSERT_TRUE(t.Join());
  EXPECT_GE(on_thread.load(), 30);
}

}  // namespace
