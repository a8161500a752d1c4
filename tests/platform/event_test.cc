#include "platform/event.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "platform/file_mapping.h"
#include "platform/named_mutex.h"
#include "platform/thread.h"

namespace {

using platform::Event;
using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class EventTest : public cttest::RootedTest {};

// Unnamed and named events must behave alike; the named one lives in shared
// memory and uses shared futexes.
std::unique_ptr<Event> MakeEvent(bool named, bool manual, bool initially_set, const char* name) {
  if (!named) return Event::CreateUnnamed(manual, initially_set);
  return Event::CreateNamed(std::string("Global\\") + name, manual, initially_set);
}

TEST_F(EventTest, KindsAndInitialState) {
  struct Case {
    bool manual;
    bool initially_set;
    int first, second;  // two Wait(0) in a row
  };
  const Case cases[] = {
      {true, true, 0, 0},
      {true, false, Event::kTimeout, Event::kTimeout},
      {false, true, 0, Event::kTimeout},
      {false, false, Event::kTimeout, Event::kTimeout},
  };
  int n = 0;
  for (bool named : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << "named " << named << " manual " << c.manual << " set " << c.initially_set);
      auto e = MakeEvent(named, c.manual, c.initially_set, ("kinds" + std::to_string(n++)).c_str());
      ASSERT_TRUE(e);
      EXPECT_EQ(e->IsManualReset(), c.manual);
      EXPECT_EQ(e->IsSet(), c.initially_set);
      EXPECT_EQ(e->Wait(0), c.first);
      EXPECT_EQ(e->Wait(0), c.second);
      // Set and Reset behave the same from any state.
      EXPECT_TRUE(e->Set());
      EXPECT_TRUE(e->Set()) << "setting a set event is no error";
      EXPECT_TRUE(e->IsSet());
      EXPECT_TRUE(e->IsSet()) << "looking consumes nothing";
      EXPECT_EQ(e->Wait(0), 0);
      EXPECT_EQ(e->IsSet(), c.manual);
      EXPECT_EQ(e->Wait(0), c.manual ? 0 : Event::kTimeout) << "a manual-reset event stays set";
      EXPECT_TRUE(e->Reset());
      EXPECT_EQ(e->Wait(0), Event::kTimeout);
    }
  }
}

TEST_F(EventTest, TimeoutsAreHonoured) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    auto a = MakeEvent(named, false, false, "timeout_a");
    auto b = MakeEvent(named, true, false, "timeout_b");
    ASSERT_TRUE(a && b);
    auto start = Clock::now();
    EXPECT_EQ(a->Wait(60), Event::kTimeout);
    EXPECT_GE(MsSince(start), 60) << "a wait must not end early";
    Event* both[] = {a.get(), b.get()};
    start = Clock::now();
    EXPECT_EQ(Event::WaitAny(both, 2, 40), Event::kTimeout);
    EXPECT_GE(MsSince(start), 40);

    // A set that comes during a bounded wait ends it.
    std::thread setter([&] {
      platform::SleepMs(30);
      b->Set();
    });
    EXPECT_EQ(Event::WaitAny(both, 2, 20000), 1);
    setter.join();
  }
}

TEST_F(EventTest, WaitAnyTakesLowestSignalledIndexOnly) {
  auto named = Event::CreateNamed("Global\\any_named", false, false);
  auto e0 = Event::CreateUnnamed(false, false);
  auto e1 = Event::CreateUnnamed(false, false);
  auto manual = Event::CreateUnnamed(true, false);
  ASSERT_TRUE(named && e0 && e1 && manual);
  Event* set[] = {e0.get(), e1.get(), named.get(), manual.get()};

  e1->Set();
  named->Set();
  EXPECT_EQ(Event::WaitAny(set, 4, 0), 1);
  EXPECT_EQ(e1->Wait(0), Event::kTimeout) << "the winner was consumed";
  EXPECT_EQ(Event::WaitAny(set, 4, 0), 2) << "the other one was left set";
  EXPECT_EQ(Event::WaitAny(set, 4, 0), Event::kTimeout);

  manual->Set();
  EXPECT_EQ(Event::WaitAny(set, 4, 0), 3);
  EXPECT_EQ(Event::WaitAny(set, 4, 0), 3) << "a manual-reset winner stays set";
  e0->Set();
  EXPECT_EQ(Event::WaitAny(set, 4, 0), 0);

  // A sleeping WaitAny wakes for the event that is set, named or not.
  for (int index : {2, 1}) {
    manual->Reset();
    int got = -100;
    std::thread waiter([&] { got = Event::WaitAny(set, 4, 20000); });
    platform::SleepMs(20);
    set[index]->Set();
    waiter.join();
    EXPECT_EQ(got, index);
  }

  EXPECT_EQ(Event::WaitAny(set, 0, 0), Event::kFailed);
  EXPECT_EQ(Event::WaitAny(nullptr, 1, 0), Event::kFailed);
  std::vector<Event*> too_many(Event::kMaxWaitEvents + 1, e0.get());
  EXPECT_EQ(Event::WaitAny(too_many.data(), too_many.size(), 0), Event::kFailed);
  std::vector<Event*> most(Event::kMaxWaitEvents, e0.get());
  most.back() = e1.get();
  e1->Set();
  EXPECT_EQ(Event::WaitAny(most.data(), most.size(), 0), static_cast<int>(most.size() - 1));
}

// CPU time the calling thread has used, in milliseconds.
long long ThreadCpuMs() {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// An event given more than once sleeps like any other wait, and a Set of it
// still ends the wait.
TEST_F(EventTest, WaitAnySleepsOnAnEventGivenTwice) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    auto e = MakeEvent(named, false, false, "twice");
    auto other = Event::CreateUnnamed(false, false);
    ASSERT_TRUE(e && other);
    Event* list[] = {e.get(), other.get(), e.get()};
    const long long cpu = ThreadCpuMs();
    EXPECT_EQ(Event::WaitAny(list, 3, 300), Event::kTimeout);
    EXPECT_LT(ThreadCpuMs() - cpu, 150) << "the wait spun instead of sleeping";

    std::thread setter([&] {
      platform::SleepMs(30);
      e->Set();
    });
    EXPECT_EQ(Event::WaitAny(list, 3, 20000), 0);
    setter.join();
  }
}

TEST_F(EventTest, AutoResetWakesOneWaiterPerSet) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    auto e = MakeEvent(named, false, false, "one_per_set");
    ASSERT_TRUE(e);
    constexpr int kWaiters = 4;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&] {
        if (e->Wait(20000) == 0) ++woken;
      });
    }
    platform::SleepMs(30);  // let them fall asleep (the test holds either way)
    for (int set = 1; set <= kWaiters; ++set) {
      e->Set();
      EXPECT_TRUE(cttest::WaitUntil([&] { return woken.load() >= set; }));
      platform::SleepMs(20);
      EXPECT_EQ(woken.load(), set) << "one set released more than one waiter";
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(e->Wait(0), Event::kTimeout) << "each set was consumed by one waiter";
  }
}

TEST_F(EventTest, ManualResetReleasesEveryWaiter) {
  auto e = Event::CreateUnnamed(true, false);
  ASSERT_TRUE(e);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (e->Wait(20000) == 0) ++woken;
    });
  }
  platform::SleepMs(20);
  e->Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_EQ(e->Wait(0), 0);
}

// A WaitAny woken by e1 may find e0 set as well and take e0 instead: the
// wake-up meant for e1 must reach e1's other waiter, or that one sleeps on
// while e1 is set.
TEST_F(EventTest, WakeUpNotTakenIsHandedOn) {
  auto e0 = Event::CreateUnnamed(false, false);
  auto e1 = Event::CreateUnnamed(false, false);
  ASSERT_TRUE(e0 && e1);
  Event* pair[] = {e0.get(), e1.get()};
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> any_done{false}, single_done{false};
    int any_result = -100, single_result = -100;
    std::thread any([&] {
      any_result = Event::WaitAny(pair, 2, 20000);
      any_done = true;
    });
    std::thread single([&] {
      single_result = e1->Wait(20000);
      single_done = true;
    });
    platform::SleepMs(2);
    e1->Set();
    e0->Set();
    EXPECT_TRUE(cttest::WaitUntil([&] { return any_done.load(); }, 10000));
    // When WaitAny took e1 (before e0 was set), the other waiter rightly
    // waits for another set; otherwise e1's set is its own.
    if (any_result == 1) e1->Set();
    EXPECT_TRUE(cttest::WaitUntil([&] { return single_done.load(); }, 10000))
        << "e1 is set and its waiter sleeps on";
    if (!single_done) e1->Set();
    any.join();
    single.join();
    EXPECT_EQ(single_result, 0);
    EXPECT_EQ(Event::WaitAny(pair, 2, 0), any_result == 1 ? 0 : Event::kTimeout);
    if (HasFailure()) break;
  }
}

TEST_F(EventTest, NamedEventKeepsKindAndStateWhenOpenedAgain) {
  EXPECT_EQ(Event::OpenNamed("Global\\kept"), nullptr);
  bool existed = true;
  auto first = Event::CreateNamed("Global\\kept", true, true, &existed);
  ASSERT_TRUE(first);
  EXPECT_FALSE(existed);

  auto second = Event::CreateNamed("Global\\kept", false, false, &existed);
  ASSERT_TRUE(second);
  EXPECT_TRUE(existed);
  EXPECT_TRUE(second->IsManualReset()) << "the existing kind stays";
  EXPECT_EQ(second->Wait(0), 0) << "the existing state stays";
  auto opened = Event::OpenNamed("Global\\kept");
  ASSERT_TRUE(opened);
  opened->Reset();
  EXPECT_EQ(first->Wait(0), Event::kTimeout) << "all three are one event";

  first.reset();
  second.reset();
  opened.reset();
  auto fresh = Event::CreateNamed("Global\\kept", false, false, &existed);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(existed) << "the last close discarded the event";
  EXPECT_FALSE(fresh->IsManualReset());

  for (const char* bad : {"kept", "Global\\", "Global\\a/b", "Other\\kept"}) {
    EXPECT_EQ(Event::CreateNamed(bad, false, false), nullptr) << bad;
  }
}

TEST_F(EventTest, NamedEventRefusesWhatIsNotAnEvent) {
  // Whatever another process left under the name is checked before use. A
  // file cut short (what is left of it, then zeros) is the event again for
  // a creator, which knows its kind; anything else is refused.
  struct Case {
    const char* what;
    std::size_t size;
    std::uint32_t words[4];
    bool created;  // CreateNamed takes it
  };
  const Case cases[] = {
      {"cut before its magic", 4, {0, 0, 0, 0}, true},
      {"zero memory", 16, {0, 0, 0, 0}, true},
      {"unknown flags", 16, {0, 0x56455443, 0x10, 0}, false},
      {"another magic", 16, {0, 0x12345678, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::FileMapping other;
    bool existed = false;
    ASSERT_TRUE(other.Create("Global\\not_event", c.size, &existed,
                             [&](void* p) { std::memcpy(p, c.words, c.size); }));
    EXPECT_EQ(Event::OpenNamed("Global\\not_event"), nullptr);
    auto created = Event::CreateNamed("Global\\not_event", false, false);
    EXPECT_EQ(created != nullptr, c.created);
    if (created) {
      auto opened = Event::OpenNamed("Global\\not_event");
      ASSERT_TRUE(opened) << "an event again for everyone";
      EXPECT_TRUE(created->Set());
      EXPECT_EQ(opened->Wait(10000), 0) << "one event";
    }
  }
  platform::NamedMutex mutex;
  ASSERT_TRUE(mutex.Open("Global\\a_mutex"));
  EXPECT_EQ(Event::CreateNamed("Global\\a_mutex", false, false), nullptr);
}

CT_CHILD(event_ping_pong) {
  // args: rounds [ready]. Answers every ping with a pong; with "ready", gives
  // one pong first, once it holds both events.
  auto ping = Event::OpenNamed("Global\\ping");
  auto pong = Event::OpenNamed("Global\\pong");
  if (!ping || !pong) return 2;
  const int rounds = std::stoi(args.at(0));
  if (args.size() > 1 && args[1] == "ready") pong->Set();
  for (int i = 0; i < rounds; ++i) {
    if (ping->Wait(20000) != 0) return 3;
    pong->Set();
  }
  return 0;
}

TEST_F(EventTest, NamedEventWakesWaiterInAnotherProcess) {
  auto ping = Event::CreateNamed("Global\\ping", false, false);
  auto pong = Event::CreateNamed("Global\\pong", false, false);
  ASSERT_TRUE(ping && pong);
  constexpr int kRounds = 200;
  // Another account: a Global event is open to everyone.
  int pid = cttest::SpawnChild("event_ping_pong", {std::to_string(kRounds)},
                               {.as_user = cttest::kUnprivilegedUser, .extra_env = {}});
  ASSERT_GT(pid, 0);
  for (int i = 0; i < kRounds; ++i) {
    if (i == 0) platform::SleepMs(30);  // the child sleeps in its wait by now
    ping->Set();
    ASSERT_EQ(pong->Wait(20000), 0) << "round " << i;
  }
  EXPECT_EQ(cttest::WaitChild(pid), 0);
}

// Another account cuts the files of a named event short, once while a
// waiter of another process sleeps on it and once just before its waiter
// looks: every process lives on, the event is opened afresh (its file made
// whole) and its signals reach the other process again.
TEST_F(EventTest, NamedEventSurvivesItsFileTruncatedAndWakesAgain) {
  auto ping = Event::CreateNamed("Global\\ping", false, false);
  auto pong = Event::CreateNamed("Global\\pong", false, false);
  ASSERT_TRUE(ping && pong);
  const std::string shm = root_.path() + "/dev/shm/";
  int pid = cttest::SpawnChild("event_ping_pong", {"3", "ready"},
                               {.as_user = cttest::kUnprivilegedUser, .extra_env = {}});
  ASSERT_GT(pid, 0);
  // Cut only once the child holds both: a file cut short before it opens
  // one is no event to it (a plain opener takes a short file for another
  // object), and it would give up at once.
  ASSERT_EQ(pong->Wait(20000), 0);
  cttest::ChildOptions as_nobody;
  as_nobody.as_user = cttest::kUnprivilegedUser;
  for (const char* cut : {"ping", "pong", ""}) {
    SCOPED_TRACE(cut);
    platform::SleepMs(30);  // the child sleeps in its wait by now
    if (*cut != 0) {
      ASSERT_EQ(cttest::RunChild("truncate_file", {shm + cut, root_.path()}, as_nobody), 0);
    }
    ping->Set();
    ASSERT_EQ(pong->Wait(20000), 0);
  }
  EXPECT_EQ(cttest::WaitChild(pid), 0);
  // With nobody waiting, the state word holds the signal bit at most: the
  // sleeper's registration, lost with the file, was not taken back twice
  // (a count wrapped that way swallows the next Set's wake-up).
  for (const char* name : {"ping", "pong"}) {
    EXPECT_EQ(std::filesystem::file_size(shm + name), 16u);
    const std::string bytes = cttest::ReadFile(shm + name);
    ASSERT_GE(bytes.size(), 4u);
    std::uint32_t state = 0;
    std::memcpy(&state, bytes.data(), 4);
    EXPECT_LE(state, 1u) << name;
  }
}

}  // namespace
