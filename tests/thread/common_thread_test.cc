#include "thread/common_thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "thread_test_util.h"

namespace {

// A wait of a few cycles, without giving the processor up.
inline void CpuPause() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

cttest::ChildOptions AsNobody() {
  cttest::ChildOptions options;
  options.as_user = cttest::kUnprivilegedUser;
  return options;
}

using thread_test::Gate;
using thread_test::Journal;
using thread_test::RecordingCommand;

constexpr std::uint32_t kLongTimeout = 30000;

std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST(CommonThreadTest, ExecutesInPostingOrderAndDestroysEachCommandOnce) {
  Journal journal;
  CCommonThread thread(0, u"order");
  ASSERT_TRUE(thread.IsValid());
  ASSERT_TRUE(thread.Start(false));
  for (int i = 1; i <= 300; ++i) {
    ASSERT_TRUE(thread.PostCommand(new RecordingCommand(journal, i), false, kLongTimeout));
  }
  ASSERT_TRUE(journal.WaitDestroyed(300));
  EXPECT_EQ(journal.executed(), Range(1, 300));
  EXPECT_EQ(journal.destroyed(), Range(1, 300));
  EXPECT_EQ(thread.GetPendingCount(), 0);
  EXPECT_TRUE(thread.Stop(true));
}

// Each poster's commands run in its order, every one once: with a lane per
// poster, and with more posters than lanes, which then share them.
TEST(CommonThreadTest, KeepsEachPostersOrderUnderConcurrentPosts) {
  struct Case {
    int posters, each;
  };
  for (const Case c : {Case{4, 500}, Case{static_cast<int>(CCommonThread::kLanes) + 16, 60}}) {
    SCOPED_TRACE(c.posters);
    Journal journal;
    CCommonThread thread(2, nullptr);
    ASSERT_TRUE(thread.Start(false));
    std::vector<std::thread> posters;
    std::atomic<int> refused{0};
    std::atomic<int> ready{0};
    for (int p = 0; p < c.posters; ++p) {
      posters.emplace_back([&, p] {
        ++ready;
        while (ready.load() < c.posters) std::this_thread::yield();
        for (int i = 0; i < c.each; ++i) {
          if (!thread.PostCommand(new RecordingCommand(journal, p * c.each + i), false, kLongTimeout)) {
            ++refused;
          }
        }
      });
    }
    for (auto& t : posters) t.join();
    EXPECT_EQ(refused.load(), 0);
    ASSERT_TRUE(journal.WaitDestroyed(c.posters * c.each));
    std::vector<int> last(c.posters, -1);
    std::vector<int> count(c.posters, 0);
    for (int id : journal.executed()) {
      int p = id / c.each;
      EXPECT_GT(id, last[p]) << "poster " << p << " out of order";
      last[p] = id;
      ++count[p];
    }
    for (int p = 0; p < c.posters; ++p) EXPECT_EQ(count[p], c.each);
    EXPECT_TRUE(cttest::WaitUntil([&] { return !thread.HasPending(); }));
    EXPECT_EQ(thread.GetPendingEstimate(), 0);
  }
}

// Threads that come and go, more of them than there are lanes, one after
// the other and many at once: each post runs once, each thread's in order,
// and the counts come back to zero (a lane's count carries over from one
// holder to the next).
TEST(CommonThreadTest, LanesPassFromThreadToThread) {
  struct Case {
    int waves, posters, each;
  };
  for (const Case c : {Case{150, 1, 7}, Case{3, static_cast<int>(CCommonThread::kLanes) + 20, 20}}) {
    SCOPED_TRACE(testing::Message() << c.waves << " waves of " << c.posters);
    Journal journal;
    CCommonThread thread(2, nullptr);
    ASSERT_TRUE(thread.Start(false));
    const int perWave = c.posters * c.each;
    for (int w = 0; w < c.waves; ++w) {
      std::vector<std::thread> posters;
      for (int p = 0; p < c.posters; ++p) {
        posters.emplace_back([&, w, p] {
          for (int i = 0; i < c.each; ++i) {
            EXPECT_TRUE(thread.PostCommand(new RecordingCommand(journal, w * perWave + p * c.each + i), false,
                                           kLongTimeout));
          }
        });
      }
      for (auto& t : posters) t.join();
    }
    ASSERT_TRUE(journal.WaitDestroyed(c.waves * perWave));
    std::vector<int> last(static_cast<std::size_t>(c.waves * c.posters), -1);
    for (int id : journal.executed()) {
      const auto poster = static_cast<std::size_t>(id / c.each);
      EXPECT_GT(id, last[poster]) << "poster " << poster << " out of order";
      last[poster] = id;
    }
    EXPECT_EQ(static_cast<int>(journal.executed().size()), c.waves * perWave);
    EXPECT_TRUE(cttest::WaitUntil([&] { return !thread.HasPending(); }));
    EXPECT_EQ(thread.GetPendingCount(), 0);
    EXPECT_EQ(thread.GetPendingEstimate(), 0);
  }
}

// One thread posts, another posts once it has seen that: however the two
// threads' lanes lie, the first post runs first, also when both wait in one
// batch (the worker is held while they post).
TEST(CommonThreadTest, PostsOfTwoThreadsRunInTheOrderTheyWereMade) {
  constexpr int kRounds = 300;
  for (const bool secondTakesItsLaneFirst : {false, true}) {
    SCOPED_TRACE(secondTakesItsLaneFirst);
    Journal journal;
    Gate gate;
    std::atomic<bool> held{false};
    CCommonThread thread(2, nullptr);
    ASSERT_TRUE(thread.Start(false));
    ASSERT_TRUE(thread.PostCommand(new RecordingCommand(journal, -10,
                                                        [&] {
                                                          held = true;
                                                          gate.Wait();
                                                        }),
                                   false, kLongTimeout));
    ASSERT_TRUE(cttest::WaitUntil([&] { return held.load(); }));
    std::atomic<int> posted{-1};  // the first thread's last post
    std::atomic<int> warmed{0};
    // A thread's first post gives it its lane: the order of the warm-up
    // posts decides which lane comes first.
    auto warm = [&](int id) {
      EXPECT_TRUE(thread.PostCommand(new RecordingCommand(journal, id), false, kLongTimeout));
      ++warmed;
    };
    std::function<void()> runFirst = [&] {
      warm(-1);
      while (warmed.load() < 2) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(thread.PostCommand(new RecordingCommand(journal, 2 * i), false, kLongTimeout));
        posted = i;
      }
    };
    std::function<void()> runSecond = [&] {
      warm(-2);
      for (int i = 0; i < kRounds; ++i) {
        while (posted.load() < i) std::this_thread::yield();
        EXPECT_TRUE(thread.PostCommand(new RecordingCommand(journal, 2 * i + 1), false, kLongTimeout));
      }
    };
    std::thread early(secondTakesItsLaneFirst ? runSecond : runFirst);
    while (warmed.load() < 1) std::this_thread::yield();
    std::thread late(secondTakesItsLaneFirst ? runFirst : runSecond);
    early.join();
    late.join();
    gate.Open();
    ASSERT_TRUE(journal.WaitDestroyed(2 * kRounds + 3));
    // Each post after the one it waited for, and each thread's in its order.
    std::vector<int> at(2 * kRounds, -1);
    const std::vector<int> executed = journal.executed();
    for (std::size_t k = 0; k < executed.size(); ++k) {
      if (executed[k] >= 0) at[static_cast<std::size_t>(executed[k])] = static_cast<int>(k);
    }
    int inverted = 0, reordered = 0;
    for (int i = 0; i < kRounds; ++i) {
      if (at[static_cast<std::size_t>(2 * i)] > at[static_cast<std::size_t>(2 * i + 1)]) ++inverted;
      if (i > 0 && at[static_cast<std::size_t>(2 * i)] < at[static_cast<std::size_t>(2 * i - 2)]) ++reordered;
      if (i > 0 && at[static_cast<std::size_t>(2 * i + 1)] < at[static_cast<std::size_t>(2 * i - 1)])
        ++reordered;
    }
    EXPECT_EQ(inverted, 0);
    EXPECT_EQ(reordered, 0);
  }
}

// Two threads take turns posting while the worker takes what comes: a post
// made while the worker goes through the lanes must not run before one that
// the other thread made before it, whichever lane the worker looks at first.
TEST(CommonThreadTest, PostsOfThreadsTakingTurnsRunInTurnWhileTheWorkerTakes) {
  constexpr int kTurns = 20000;
  for (const int firstLane : {0, 1}) {
    SCOPED_TRACE(firstLane);
    Journal journal;
    CCommonThread thread(2, nullptr);
    ASSERT_TRUE(thread.Start(false));
    std::atomic<int> turn{-2};
    auto takeTurns = [&](int parity) {
      // The warm-up post gives each thread its lane, in the order of firstLane.
      while (turn.load() != -2 + (parity ^ firstLane)) std::this_thread::yield();
      EXPECT_TRUE(thread.PostCommand(new RecordingCommand(journal, -1 - parity), false, kLongTimeout));
      turn.fetch_add(1);
      for (int i = parity; i < kTurns; i += 2) {
        // Spins first (a turn passes in a few hundred nanoseconds), and
        // yields after a while, so that both threads also get through on
        // one processor.
        for (int spins = 0; turn.load() != i;) {
          if (++spins > 1000) {
            std::this_thread::yield();
          } else {
            CpuPause();
          }
        }
        EXPECT_TRUE(thread.PostCommand(new RecordingCommand(journal, i), false, kLongTimeout));
        turn.store(i + 1);
      }
    };
    std::thread a(takeTurns, 0), b(takeTurns, 1);
    a.join();
    b.join();
    ASSERT_TRUE(journal.WaitDestroyed(kTurns + 2));
    int last = -1, inverted = 0;
    for (int id : journal.executed()) {
      if (id < 0) continue;
      if (id < last) ++inverted;
      last = std::max(last, id);
    }
    EXPECT_EQ(inverted, 0);
  }
}

// A thread that has not posted for a long while has its lane left out of
// the worker's looks; its next post still runs, and nothing is miscounted.
TEST(CommonThreadTest, AQuietThreadsNextPostStillRuns) {
  struct Count : CCommonThreadCommand {
    explicit Count(std::atomic<int>& n) : n_(n) {}
    void Execute() override { n_.fetch_add(1); }
    std::atomic<int>& n_;
  };
  CCommonThread thread(2, nullptr);
  ASSERT_TRUE(thread.Start(false));
  std::atomic<int> quiet_done{0};
  std::atomic<int> step{0};
  std::thread quiet([&] {
    EXPECT_TRUE(thread.PostCommand(new Count(quiet_done), false, kLongTimeout));
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    EXPECT_TRUE(thread.PostCommand(new Count(quiet_done), false, kLongTimeout));
  });
  while (step.load() != 1) std::this_thread::yield();
  ASSERT_TRUE(cttest::WaitUntil([&] { return quiet_done.load() == 1; }));
  // Each synchronous post is a batch of its own: the quiet lane is found
  // empty each time, long enough to be left out.
  std::atomic<int> busy_done{0};
  for (int i = 0; i < 3000; ++i) {
    auto* command = new Count(busy_done);
    ASSERT_TRUE(thread.PostCommand(command, true, kLongTimeout));
    delete command;
  }
  step = 2;
  quiet.join();
  EXPECT_TRUE(cttest::WaitUntil([&] { return quiet_done.load() == 2; }));
  EXPECT_TRUE(cttest::WaitUntil([&] { return !thread.HasPending(); }));
  EXPECT_EQ(thread.GetPendingCount(), 0);
  EXPECT_EQ(busy_done.load(), 3000);
}

// The estimate that flow control reads: the caller's own posts at once,
// other threads' a count step at a time, all of them once the worker has
// taken them; the pending count itself is always exact.
TEST(CommonThreadTest, PendingEstimateLagsByLessThanAStepPerOtherThread) {
  constexpr std::uint32_t kStep = 8;
  constexpr int kOthers = 3;
  CCommonThread thread(2, nullptr);
  thread.SetCountStep(kStep);
  ASSERT_TRUE(thread.Start(true));  // suspended: nothing is taken yet
  Journal journal;
  int id = 0;
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(thread.PostCommand(new RecordingCommand(journal, id++), false, kLongTimeout));
  EXPECT_EQ(thread.GetPendingEstimate(), 5);
  EXPECT_EQ(thread.GetPendingCount(), 5);

  // Each other thread posts kStep + 3: at least one step of them reaches
  // the estimate (a thread that takes the lane another has left goes on
  // with its count), and never more than were posted.
  std::vector<std::thread> others;
  for (int t = 0; t < kOthers; ++t) {
    const int first = id;
    id += static_cast<int>(kStep) + 3;
    others.emplace_back([&, first] {
      for (int i = 0; i < static_cast<int>(kStep) + 3; ++i) {
        EXPECT_TRUE(thread.PostCommand(new RecordingCommand(journal, first + i), false, kLongTimeout));
      }
    });
  }
  for (auto& t : others) t.join();
  EXPECT_EQ(thread.GetPendingCount(), id);
  EXPECT_GE(thread.GetPendingEstimate(), 5 + kOthers * static_cast<int>(kStep));
  EXPECT_LE(thread.GetPendingEstimate(), id);

  ASSERT_TRUE(thread.Resume());
  ASSERT_TRUE(journal.WaitDestroyed(id));
  EXPECT_TRUE(cttest::WaitUntil([&] { return !thread.HasPending(); }));
  // The batch's end has counted every lane's rest.
  EXPECT_EQ(thread.GetPendingEstimate(), 0);
  EXPECT_EQ(thread.GetPendingCount(), 0);
  EXPECT_EQ(static_cast<int>(journal.executed().size()), id);
}

// Posts made before Start and while suspended wait in the queue and run, in
// order, once the thread runs.
TEST(CommonThreadTest, PostsBeforeTheThreadRunsExecuteOnceItDoes) {
  for (bool suspended : {true, false}) {
    SCOPED_TRACE(suspended ? "Start suspended, then Resume" : "Start");
    Journal journal;
    CCommonThread thread(1, u"early");
    EXPECT_FALSE(thread.Resume()) << "no thread yet";
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(thread.PostCommand(new RecordingCommand(journal, i), false, kLongTimeout));
    }
    EXPECT_EQ(thread.GetPendingCount(), 3);
    ASSERT_TRUE(thread.Start(suspended));
    if (suspended) {
      for (int i = 4; i <= 5; ++i) {
        ASSERT_TRUE(thread.PostCommand(new RecordingCommand(journal, i), false, kLongTimeout));
      }
      EXPECT_TRUE(journal.executed().empty()) << "a suspended thread ran a command";
      EXPECT_EQ(thread.GetPendingCount(), 5);
      EXPECT_TRUE(thread.Resume());
    }
    const int n = suspended ? 5 : 3;
    ASSERT_TRUE(journal.WaitDestroyed(n));
    EXPECT_EQ(journal.executed(), Range(1, n));
    EXPECT_EQ(thread.GetPendingCount(), 0);
  }
}

TEST(CommonThreadTest, RefusesPostsFromStopUntilTheNextStart) {
  Journal journal;
  CCommonThread thread(0, nullptr);
  ASSERT_TRUE(thread.Start(false));
  ASSERT_TRUE(thread.Stop(true));

  // Asynchronous: refused and handed back untouched.
  auto* pAsync = new RecordingCommand(journal, 1);
  EXPECT_FALSE(thread.PostCommand(pAsync, false, kLongTimeout));
  EXPECT_EQ(thread.GetPendingCount(), 0);
  EXPECT_TRUE(journal.destroyed().empty()) << "a refused asynchronous command stays the poster's";
  delete pAsync;

  // Synchronous: false always means the poster is done with it, so a refused
  // one is released at once.
  EXPECT_FALSE(thread.PostCommand(new RecordingCommand(journal, 2), true, kLongTimeout));
  EXPECT_EQ(journal.TimesDestroyed(2), 1u);
  EXPECT_EQ(thread.GetPendingCount(), 0);

  ASSERT_TRUE(thread.Start(false));
  EXPECT_TRUE(thread.PostCommand(new RecordingCommand(journal, 3), false, kLongTimeout));
  ASSERT_TRUE(journal.WaitDestroyed(3));
  EXPECT_EQ(journal.executed(), std::vector<int>{3});
}

TEST(CommonThreadTest, StopWinsOverQueuedCommandsWhichRunAfterTheNextStart) {
  Journal journal;
  CCommonThread thread(0, nullptr);
  ASSERT_TRUE(thread.Start(true));
  ASSERT_TRUE(thread.PostCommand(new RecordingCommand(journal, 1), false, kLongTimeout));
  ASSERT_TRUE(thread.PostCommand(new RecordingCommand(journal, 2), false, kLongTimeout));
  // Both events are set when the thread first waits: it ends at once.
  ASSERT_TRUE(thread.Stop(true));
  EXPECT_TRUE(journal.executed().empty());
  EXPECT_TRUE(journal.destroyed().empty());
  EXPECT_EQ(thread.GetPendingCount(), 2);

  // They stayed queued, and a new thread executes them.
  ASSERT_TRUE(thread.Start(false));
  ASSERT_TRUE(journal.WaitDestroyed(2));
  EXPECT_EQ(journal.executed(), Range(1, 2));
}

// Whether a thread of this process sleeps in the kernel (state S).
bool Sleeps(std::uint32_t tid) {
  const std::string stat = cttest::ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

TEST(CommonThreadTest, DestructionReleasesQueuedCommandsWithoutRunningThem) {
  Journal journal;
  bool bResult = true;
  {
    auto thread = std::make_unique<CCommonThread>(0, nullptr);
    ASSERT_TRUE(thread->Start(true));
    ASSERT_TRUE(thread->PostCommand(new RecordingCommand(journal, 1), false, kLongTimeout));
    // A poster blocked in a synchronous post when the thread goes away.
    std::atomic<std::uint32_t> poster_tid{0};
    std::thread poster([&] {
      poster_tid = platform::ThreadId();
      bResult = thread->PostCommand(new RecordingCommand(journal, 2), true, kLongTimeout);
    });
    // The count rises before the command is queued; the poster sleeps only
    // once it waits for the completion, with the command in the queue.
    EXPECT_TRUE(
        cttest::WaitUntil([&] { return thread->GetPendingCount() == 2 && Sleeps(poster_tid.load()); }));
    thread.reset();
    poster.join();
  }
  EXPECT_FALSE(bResult);
  EXPECT_TRUE(journal.executed().empty());
  EXPECT_EQ(journal.TimesDestroyed(1), 1u);
  EXPECT_EQ(journal.TimesDestroyed(2), 1u);
}

TEST(CommonThreadTest, SynchronousPostInTimeHandsTheCommandBack) {
  Journal journal;
  CCommonThread thread(0, nullptr);
  ASSERT_TRUE(thread.Start(false));
  RecordingCommand command(journal, 7);  // the poster's throughout
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(thread.PostCommand(&command, true, kLongTimeout));
    EXPECT_EQ(journal.TimesExecuted(7), static_cast<std::size_t>(round + 1));
    EXPECT_TRUE(journal.destroyed().empty());
    EXPECT_EQ(thread.GetPendingCount(), 0);
  }
  EXPECT_TRUE(command.HasCompletionEvent());
  EXPECT_TRUE(thread.Stop(true));
}

// A synchronous post whose time-out runs out, while the worker runs it or
// before the worker has come to it, is never withdrawn: the worker still
// executes it in its turn and then releases it.
TEST(CommonThreadTest, TimedOutSynchronousPostStillRunsAndIsReleasedByTheWorker) {
  for (const bool queued_behind : {false, true}) {
    SCOPED_TRACE(queued_behind ? "queued behind a held command" : "held itself");
    Journal journal;
    Gate gate;
    CCommonThread thread(0, nullptr);
    ASSERT_TRUE(thread.Start(false));
    if (queued_behind) {
      ASSERT_TRUE(
          thread.PostCommand(new RecordingCommand(journal, 0, [&] { gate.Wait(); }), false, kLongTimeout));
    }
    CCommonThread::PostOutcome outcome = CCommonThread::PostOutcome::kDone;
    auto* pCommand = queued_behind ? new RecordingCommand(journal, 1)
                                   : new RecordingCommand(journal, 1, [&] { gate.Wait(); });
    EXPECT_FALSE(thread.PostCommand(pCommand, true, 20, &outcome));
    EXPECT_EQ(outcome, CCommonThread::PostOutcome::kLeftToWorker);
    EXPECT_EQ(journal.TimesExecuted(1), 0u);
    EXPECT_EQ(journal.TimesDestroyed(1), 0u);
    gate.Open();
    ASSERT_TRUE(journal.WaitDestroyed(queued_behind ? 2 : 1));
    EXPECT_EQ(journal.executed(), queued_behind ? Range(0, 1) : std::vector<int>{1});
    EXPECT_EQ(thread.GetPendingCount(), 0);
    EXPECT_TRUE(thread.Stop(true));
    EXPECT_EQ(journal.TimesDestroyed(1), 1u);
  }
}

// The poster's time-out and the worker's completion meet again and again:
// whichever way each post goes, every command runs once and is released
// once (true: by the poster, false: by the worker).
TEST(CommonThreadTest, TimeOutMeetingCompletionReleasesEveryCommandOnce) {
  constexpr int kPosts = 3000;
  Journal journal;
  CCommonThread thread(0, nullptr);
  ASSERT_TRUE(thread.Start(false));
  int nInTime = 0;
  for (int i = 0; i < kPosts; ++i) {
    auto* pCommand = new RecordingCommand(journal, i);
    if (thread.PostCommand(pCommand, true, i % 3 == 0 ? 1 : 0)) {
      ++nInTime;
      EXPECT_EQ(journal.TimesExecuted(i), 1u);
      delete pCommand;
    }
  }
  ASSERT_TRUE(journal.WaitDestroyed(kPosts));
  EXPECT_TRUE(thread.Stop(true));
  std::vector<int> executed = journal.executed();
  std::vector<int> destroyed = journal.destroyed();
  std::sort(destroyed.begin(), destroyed.end());
  EXPECT_EQ(executed, Range(0, kPosts - 1));
  EXPECT_EQ(destroyed, Range(0, kPosts - 1));
  RecordProperty("in_time", nInTime);
}

TEST(CommonThreadTest, HasPendingWhileACommandRuns) {
  Journal journal;
  Gate gate;
  std::atomic<bool> running{false};
  CCommonThread thread(0, nullptr);
  ASSERT_TRUE(thread.Start(false));
  EXPECT_FALSE(thread.HasPending());
  ASSERT_TRUE(thread.PostCommand(new RecordingCommand(journal, 1,
                                                      [&] {
                                                        running = true;
                                                        gate.Wait();
                                                      }),
                                 false, kLongTimeout));
  ASSERT_TRUE(cttest::WaitUntil([&] { return running.load(); }));
  EXPECT_TRUE(thread.HasPending()) << "the queue is empty, but a command runs";
  EXPECT_EQ(thread.GetPendingCount(), 1);
  gate.Open();
  ASSERT_TRUE(cttest::WaitUntil([&] { return !thread.HasPending(); }));
  EXPECT_EQ(journal.executed(), std::vector<int>{1});
}

TEST(CommonThreadTest, CallResults) {
  Journal journal;
  CCommonThread thread(0, nullptr);
  EXPECT_FALSE(thread.Stop(false)) << "no thread";
  EXPECT_FALSE(thread.Stop(true)) << "no thread";
  EXPECT_TRUE(thread.WaitForExit(0)) << "nothing to wait for";
  EXPECT_FALSE(thread.PostCommand(nullptr, false, kLongTimeout));
  EXPECT_FALSE(thread.PostCommand(nullptr, true, kLongTimeout));
  EXPECT_EQ(thread.GetPendingCount(), 0);
  ASSERT_TRUE(thread.Start(false));
  EXPECT_FALSE(thread.Start(false)) << "a thread exists";
  EXPECT_FALSE(thread.Start(true)) << "a thread exists";
  EXPECT_TRUE(thread.Resume());
  EXPECT_TRUE(thread.Stop(true));
  EXPECT_EQ(thread.GetLastExitCode(), 0u);
  EXPECT_FALSE(thread.Stop(true)) << "the thread was released";
}

// A thread that ends without ever waiting for commands must not leave Start
// waiting; run in a child so that a hang fails instead of blocking the suite.
class EndsAtOnce : public CCommonThread {
 public:
  EndsAtOnce() : CCommonThread(0, nullptr) {}

 protected:
  void Run() override {}
};

CT_CHILD(start_returns_when_thread_ends_early) {
  EndsAtOnce thread;
  if (!thread.Start(false)) return 2;
  return thread.WaitForExit(kLongTimeout) ? 0 : 3;
}

TEST(CommonThreadTest, StartReturnsWhenTheThreadEndsWithoutSignalling) {
  int pid = cttest::SpawnChild("start_returns_when_thread_ends_early");
  EXPECT_EQ(cttest::WaitChild(pid, 20000), 0);
}

TEST(CommonThreadTest, ForcedEndReportsFalseAndTheForcedExitCode) {
  Journal journal;
  std::atomic<bool> running{false};
  CCommonThread thread(0, nullptr);
  ASSERT_TRUE(thread.Start(false));
  // Never returns by itself; a command the worker never finished stays the
  // test's to release.
  auto* pStuck = new RecordingCommand(journal, 1, [&] {
    running = true;
    for (;;) platform::SleepMs(5);
  });
  ASSERT_TRUE(thread.PostCommand(pStuck, false, kLongTimeout));
  ASSERT_TRUE(cttest::WaitUntil([&] { return running.load(); }));
  EXPECT_FALSE(thread.WaitForExit(50));
  EXPECT_EQ(thread.GetLastExitCode(), 0xFFFFFFFDu);
  EXPECT_TRUE(journal.executed().empty());
  EXPECT_TRUE(journal.destroyed().empty());
  delete pStuck;

  // The object is usable again.
  ASSERT_TRUE(thread.Start(false));
  ASSERT_TRUE(thread.PostCommand(new RecordingCommand(journal, 2), false, kLongTimeout));
  ASSERT_TRUE(journal.WaitDestroyed(2));
  EXPECT_EQ(journal.executed(), std::vector<int>{2});
  EXPECT_TRUE(thread.Stop(true));
  EXPECT_EQ(thread.GetLastExitCode(), 0u);
}

// Records on which thread the object was destroyed.
class SelfDeleting : public CCommonThread {
 public:
  explicit SelfDeleting(std::atomic<std::uint32_t>& destroyed_on)
      : CCommonThread(0, u"self"), destroyed_on_(destroyed_on) {}
  ~SelfDeleting() override { destroyed_on_ = platform::ThreadId(); }

 private:
  std::atomic<std::uint32_t>& destroyed_on_;
};

TEST(CommonThreadTest, AutoDeleteThreadFinishesItsBatchAndDestroysItself) {
  for (bool bWait : {false, true}) {
    SCOPED_TRACE(bWait ? "Stop with wait" : "Stop without wait");
    Journal journal;
    Gate gate;
    std::atomic<std::uint32_t> worker_tid{0};
    std::atomic<std::uint32_t> destroyed_on{0};
    auto* pThread = new SelfDeleting(destroyed_on);
    ASSERT_TRUE(pThread->Start(false));
    ASSERT_TRUE(pThread->PostCommand(new RecordingCommand(journal, 1,
                                                          [&] {
                                                            worker_tid = platform::ThreadId();
                                                            gate.Wait();
                                                          }),
                                     false, kLongTimeout));
    ASSERT_TRUE(pThread->PostCommand(new RecordingCommand(journal, 2), false, kLongTimeout));
    ASSERT_TRUE(cttest::WaitUntil([&] { return worker_tid.load() != 0; }));
    pThread->SetAutoDelete(true);
    // Returns at once even with wait: nobody waits for an auto-delete thread.
    EXPECT_TRUE(pThread->Stop(bWait));
    pThread = nullptr;  // from here on the thread owns itself
    gate.Open();
    ASSERT_TRUE(cttest::WaitUntil([&] { return destroyed_on.load() != 0; }));
    EXPECT_EQ(destroyed_on.load(), worker_tid.load()) << "destroyed on its own thread";
    // The batch in progress when Stop came ran to its end.
    EXPECT_EQ(journal.executed(), Range(1, 2));
    EXPECT_EQ(journal.destroyed(), Range(1, 2));
  }
}

// The trace writer changes the priority from client threads at any moment,
// also while the thread is being started or released.
TEST(CommonThreadTest, PriorityMayBeSetFromAnyThreadWhileTheThreadComesAndGoes) {
  CCommonThread thread(0, nullptr);
  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  std::thread setter([&] {
    while (!done.load()) {
      if (!thread.SetPriority(THREAD_PRIORITY_NORMAL)) ++refused;
    }
  });
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(thread.Start(round % 2 == 0));
    ASSERT_TRUE(thread.Stop(true));
  }
  done = true;
  setter.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(thread.GetPriority(), THREAD_PRIORITY_NORMAL);
}

// The Win32 priority of a kernel thread, relative to the process.
int PriorityOf(std::uint32_t tid) {
  errno = 0;
  int process_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  int thread_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  return process_nice - thread_nice;
}

class PriorityProbe : public CCommonThread {
 public:
  PriorityProbe() : CCommonThread(0, nullptr) {}
  std::atomic<int> at_start{-100};
  std::atomic<std::uint32_t> tid{0};

 protected:
  void OnThreadStart() override {
    tid = platform::ThreadId();
    at_start = PriorityOf(tid);
  }
};

// A thread raised under load stays raised for the commands it was raised
// for: a command at normal priority takes the thread's, without asking the
// system anything. Only a command with a priority of its own changes it,
// and back afterwards.
TEST(CommonThreadTest, BoostedThreadRunsNormalCommandsBoostedWithoutSystemCalls) {
  if (!platform::IsRoot()) GTEST_SKIP() << "raising a priority needs root";
  Journal journal;
  PriorityProbe thread;
  ASSERT_TRUE(thread.SetPriority(THREAD_PRIORITY_ABOVE_NORMAL)) << "stored until Start";
  ASSERT_TRUE(thread.Start(false));
  EXPECT_EQ(thread.at_start.load(), THREAD_PRIORITY_ABOVE_NORMAL) << "Start applies the stored priority";

  constexpr int kCommands = 50;
  std::vector<int> during(kCommands, -100);
  std::vector<std::unique_ptr<RecordingCommand>> commands;
  for (int i = 0; i < kCommands; ++i) {
    commands.push_back(
        std::make_unique<RecordingCommand>(journal, i, [&, i] { during[i] = PriorityOf(thread.tid); }));
  }
  const std::uint64_t requests_before = platform::PriorityRequestCount();
  for (auto& command : commands) ASSERT_TRUE(thread.PostCommand(command.get(), true, kLongTimeout));
  EXPECT_EQ(platform::PriorityRequestCount() - requests_before, 0u);
  for (int i = 0; i < kCommands; ++i) EXPECT_EQ(during[i], THREAD_PRIORITY_ABOVE_NORMAL) << i;

  std::atomic<int> own{-100};
  RecordingCommand lowered(journal, 100, [&] { own = PriorityOf(thread.tid); });
  lowered.SetPriority(THREAD_PRIORITY_BELOW_NORMAL);
  ASSERT_TRUE(thread.PostCommand(&lowered, true, kLongTimeout));
  EXPECT_EQ(own.load(), THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(PriorityOf(thread.tid), THREAD_PRIORITY_ABOVE_NORMAL) << "back between commands";

  RecordingCommand boosted(journal, 101, [&] { own = PriorityOf(thread.tid); });
  boosted.SetPriority(THREAD_PRIORITY_ABOVE_NORMAL);
  ASSERT_TRUE(thread.SetPriority(THREAD_PRIORITY_NORMAL));
  EXPECT_EQ(PriorityOf(thread.tid), THREAD_PRIORITY_NORMAL);
  ASSERT_TRUE(thread.PostCommand(&boosted, true, kLongTimeout));
  EXPECT_EQ(own.load(), THREAD_PRIORITY_ABOVE_NORMAL);
  EXPECT_EQ(PriorityOf(thread.tid), THREAD_PRIORITY_NORMAL);
  EXPECT_TRUE(thread.Stop(true));
}

CT_CHILD(refused_priority_is_not_stored) {
  CCommonThread thread(0, nullptr);
  if (!thread.Start(false)) return 2;
  if (thread.SetPriority(THREAD_PRIORITY_ABOVE_NORMAL)) return 3;
  if (thread.GetPriority() != THREAD_PRIORITY_NORMAL) return 4;
  return thread.Stop(true) ? 0 : 5;
}

TEST(CommonThreadTest, RefusedPriorityLeavesTheStoredOneUnchanged) {
  if (!platform::IsRoot()) GTEST_SKIP() << "needs root to run the child as an unprivileged user";
  EXPECT_EQ(cttest::RunChild("refused_priority_is_not_stored", {}, AsNobody()), 0);
}

}  // namespace

namespace {

// Posts that come just as the worker stops looking for more and goes to
// sleep are never left behind: each poster waits for its command before it
// posts the next, after pauses that fall around the worker's own short
// wait, and with the hook of every batch end taking its time as well.
TEST(CommonThreadTest, NoPostIsLeftBehindWhenTheWorkerFallsAsleep) {
  constexpr int kPosters = 3;
  constexpr int kRounds = 300;
  struct Done : CCommonThreadCommand {
    explicit Done(std::atomic<int>& n) : n_(n) {}
    void Execute() override { n_.fetch_add(1); }
    std::atomic<int>& n_;
  };
  std::atomic<int> batch_ends{0};
  CCommonThread thread(0, nullptr);
  thread.SetBatchHook(
      [](void* context, CCommonThread::BatchEvent event) {
        if (event == CCommonThread::BatchEvent::kBatchEnd)
          static_cast<std::atomic<int>*>(context)->fetch_add(1);
      },
      &batch_ends);
  ASSERT_TRUE(thread.Start(false));
  std::vector<std::thread> posters;
  std::atomic<int> stranded{0};
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kRounds && stranded.load() == 0; ++i) {
        std::atomic<int> done{0};
        ASSERT_TRUE(thread.PostCommand(new Done(done), false, kLongTimeout));
        if (!cttest::WaitUntil([&] { return done.load() == 1; }, 20000)) ++stranded;
        // 0 to about 200 µs: before, around and after the worker's wait.
        const auto pause = std::chrono::microseconds((i * 37 + p * 53) % 200);
        const auto until = std::chrono::steady_clock::now() + pause;
        while (std::chrono::steady_clock::now() < until) {
        }
      }
    });
  }
  for (std::thread& t : posters) t.join();
  EXPECT_EQ(stranded.load(), 0);
  EXPECT_TRUE(cttest::WaitUntil([&] { return !thread.HasPending(); }));
  EXPECT_GT(batch_ends.load(), 0);
  EXPECT_TRUE(thread.Stop(true));
}

// The hook ends every batch before its last command counts as finished,
// and follows every synchronous command before its poster is released: a
// poster that sees nothing pending, or its synchronous post return, finds
// the hook's work done.
TEST(CommonThreadTest, BatchHookRunsBeforeTheWorkCountsAsDone) {
  struct State {
    std::atomic<int> executed{0};
    std::atomic<int> covered{0};  // executed commands the hook has seen
  } state;
  struct Count : CCommonThreadCommand {
    explicit Count(State& s) : s_(s) {}
    void Execute() override { s_.executed.fetch_add(1); }
    State& s_;
  };
  CCommonThread thread(0, nullptr);
  thread.SetBatchHook(
      [](void* context, CCommonThread::BatchEvent event) {
        auto* s = static_cast<State*>(context);
        if (event == CCommonThread::BatchEvent::kBatchEnd) s->covered.store(s->executed.load());
      },
      &state);
  ASSERT_TRUE(thread.Start(false));
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(thread.PostCommand(new Count(state), false, kLongTimeout));
    ASSERT_TRUE(cttest::WaitUntil([&] { return !thread.HasPending(); }));
    EXPECT_EQ(state.covered.load(), state.executed.load()) << "round " << round;
    Count synchronous(state);
    ASSERT_TRUE(thread.PostCommand(&synchronous, true, kLongTimeout));
    EXPECT_EQ(state.covered.load(), state.executed.load()) << "synchronous, round " << round;
  }
  EXPECT_TRUE(thread.Stop(true));
}

}  // namespace
