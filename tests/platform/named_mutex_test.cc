#include "platform/named_mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "platform/event.h"
#include "platform/file_mapping.h"
#include "platform/paths.h"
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
  // args: name [wait [ms]]. Exit code: 10 acquired, 11 abandoned, 12 failed
  // (after releasing what it got).
  NamedMutex mutex;
  if (!mutex.Open(args.at(0))) return 2;
  const bool wait = args.size() > 1 && args[1] == "wait";
  const std::uint32_t ms =
      args.size() > 2 ? static_cast<std::uint32_t>(std::stoul(args[2])) : NamedMutex::kWaitForever;
  Result r = wait ? mutex.Lock(ms) : mutex.TryLock();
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

// Holds the mutex until another account has had its go at the file, then
// releases it and takes it once more: nothing it finds there may crash it.
CT_CHILD(mutex_hold_while_tampered) {
  NamedMutex mutex;
  if (!mutex.Open(args.at(0))) return 2;
  if (mutex.Lock() == Result::kFailed) return 3;
  auto held = Event::OpenNamed("Global\\held");
  auto tampered = Event::OpenNamed("Global\\tampered");
  if (!held || !tampered) return 4;
  held->Set();
  if (tampered->Wait(20000) != 0) return 5;
  mutex.Unlock();
  if (mutex.TryLock() != Result::kFailed) mutex.Unlock();
  return 0;
}

// The attacker: writes 64-bit values at byte offsets of the mutex's file
// ("offset=value" in hex), or random bytes over all of it ("random=seed").
CT_CHILD(mutex_tamper) {
  FileMapping file;
  if (!file.Open(args.at(0), 64)) return 2;
  auto* bytes = static_cast<unsigned char*>(file.data());
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::size_t eq = a.find('=');
    if (a.compare(0, eq, "random") == 0) {
      std::uint64_t x = std::stoull(a.substr(eq + 1), nullptr, 16) | 1;
      for (std::size_t b = 0; b < 64; ++b) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        bytes[b] = static_cast<unsigned char>(x >> 24);
      }
      continue;
    }
    const std::size_t offset = std::stoul(a.substr(0, eq), nullptr, 16);
    const std::uint64_t value = std::stoull(a.substr(eq + 1), nullptr, 16);
    if (offset + 8 > 64) return 3;
    std::memcpy(bytes + offset, &value, 8);
  }
  auto tampered = Event::OpenNamed("Global\\tampered");
  if (!tampered) return 4;
  tampered->Set();
  return 0;
}

// Whatever another account writes into the file while a process of root
// holds the mutex can at worst make it look free or held: the holder
// releases it, takes it again and ends normally, and so does the next user.
TEST_F(NamedMutexTest, HostileFileContentsNeitherCrashNorHangItsUsers) {
  struct Case {
    const char* what;
    std::vector<std::string> writes;
  };
  const Case cases[] = {
      // Where glibc's mutex kept the links of its holder's robust list.
      {"addresses of the attacker's choice", {"28=133700000000", "30=133700000000"}},
      {"random bytes", {"random=5eed1"}},
      {"other random bytes", {"random=c0ffee"}},
      {"every bit set",
       {"0=ffffffffffffffff", "8=ffffffffffffffff", "10=ffffffffffffffff", "18=ffffffffffffffff",
        "20=ffffffffffffffff", "28=ffffffffffffffff", "30=ffffffffffffffff", "38=ffffffffffffffff"}},
      {"an owner that does not exist, with waiters", {"8=ffffffff3ffffff0"}},
      {"the owner cleared", {"8=0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cttest::TempRoot root;  // a fresh mutex for each case
    auto held = Event::CreateNamed("Global\\held", true, false);
    auto tampered = Event::CreateNamed("Global\\tampered", true, false);
    ASSERT_TRUE(held && tampered);
    NamedMutex mutex;
    ASSERT_TRUE(mutex.Open("Global\\tampered_mutex"));
    const int holder = cttest::SpawnChild("mutex_hold_while_tampered", {"Global\\tampered_mutex"});
    ASSERT_EQ(held->Wait(20000), 0);
    std::vector<std::string> tamper_args = {"Global\\tampered_mutex"};
    tamper_args.insert(tamper_args.end(), c.writes.begin(), c.writes.end());
    cttest::ChildOptions as_nobody;
    as_nobody.as_user = cttest::kUnprivilegedUser;
    EXPECT_EQ(cttest::RunChild("mutex_tamper", tamper_args, as_nobody), 0);
    EXPECT_EQ(cttest::WaitChild(holder, 30000), 0) << "the holder crashed or hung";
    // Another user of root's: free, held or abandoned, or no mutex at all
    // (2) when the header was overwritten; never a fault.
    const int code = cttest::RunChild("mutex_try", {"Global\\tampered_mutex"});
    EXPECT_TRUE(code == 2 || (code >= 10 && code <= 12)) << code;
    if (mutex.TryLock() != Result::kFailed) {
      EXPECT_TRUE(mutex.Unlock());
    }
  }
}

CT_CHILD(mutex_hold) {
  NamedMutex mutex;
  if (!mutex.Open(args.at(0)) || mutex.Lock() == Result::kFailed) return 2;
  auto held = Event::OpenNamed("Global\\held");
  if (!held) return 3;
  held->Set();
  platform::SleepMs(platform::kInfinite);
  return 0;
}

// Reading the file of a held mutex tells nothing about its holder's memory
// (an address would defeat address-space randomisation).
TEST_F(NamedMutexTest, HeldMutexShowsNoAddressOfItsHolder) {
  NamedMutex mutex;
  ASSERT_TRUE(mutex.Open("Global\\peeked"));
  auto held = Event::CreateNamed("Global\\held", true, false);
  ASSERT_TRUE(held);
  const int holder = cttest::SpawnChild("mutex_hold", {"Global\\peeked"});
  ASSERT_EQ(held->Wait(20000), 0);
  EXPECT_EQ(mutex.TryLock(), Result::kFailed) << "the child holds it";

  struct Range {
    std::uintptr_t from, to;
  };
  std::vector<Range> ranges;
  std::istringstream maps(cttest::ReadFile("/proc/" + std::to_string(holder) + "/maps"));
  for (std::string line; std::getline(maps, line);) {
    Range r{};
    // Reservations of many gigabytes (the sanitizers' shadow memory) hold
    // no objects: any number would fall into them.
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &r.from, &r.to) == 2 &&
        static_cast<std::uint64_t>(r.to - r.from) < (std::uint64_t{1} << 34)) {
      ranges.push_back(r);
    }
  }
  ASSERT_FALSE(ranges.empty());
  FileMapping peek;
  ASSERT_TRUE(peek.Open("Global\\peeked", 64));
  const auto* bytes = static_cast<const unsigned char*>(peek.data());
  // The magic at offset 0 is a constant of the format, not the holder's.
  for (std::size_t at = sizeof(std::uint32_t); at + sizeof(std::uintptr_t) <= 64;
       at += sizeof(std::uint32_t)) {
    std::uintptr_t value;
    std::memcpy(&value, bytes + at, sizeof value);
    for (const Range& r : ranges) {
      EXPECT_FALSE(value >= r.from && value < r.to)
          << "offset " << at << " holds 0x" << std::hex << value << ", an address of the holder";
    }
  }
  platform::KillProcess(holder, platform::kSigKill);
  cttest::WaitChild(holder);
}

// Writes an owner id into the owner word of the mutex's file and keeps that
// id locked (the byte 64 + id, as a holder does), as if it held the mutex,
// and stays.
CT_CHILD(mutex_plant_owner) {
  const int fd = open(platform::ObjectPath(args.at(0)).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 2;
  const std::uint32_t id = 0x7000;
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 64 + id;
  range.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &range) != 0 || pwrite(fd, &id, sizeof id, 8) != sizeof id) return 4;
  auto held = Event::OpenNamed("Global\\held");
  if (!held) return 3;
  held->Set();
  platform::SleepMs(platform::kInfinite);
  return 0;
}

// Another account can keep a shared mutex from us for as long as it lives,
// by holding it or by writing an id that it keeps locked into it: a bounded Lock
// gives up in time, and once that account's process is gone the mutex is ours.
TEST_F(NamedMutexTest, LockWithATimeLimitGivesUpOnAMutexAnotherAccountKeeps) {
  struct Case {
    const char* what;
    const char* child;
  };
  const Case cases[] = {
      {"held by a process of another account", "mutex_hold"},
      {"a live holder's id written into it", "mutex_plant_owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cttest::TempRoot root;
    auto held = Event::CreateNamed("Global\\held", true, false);
    ASSERT_TRUE(held);
    NamedMutex mutex;
    ASSERT_TRUE(mutex.Open("Global\\kept"));
    cttest::ChildOptions as_nobody;
    as_nobody.as_user = cttest::kUnprivilegedUser;
    const int keeper = cttest::SpawnChild(c.child, {"Global\\kept"}, as_nobody);
    ASSERT_EQ(held->Wait(20000), 0);
    EXPECT_EQ(mutex.Lock(100), Result::kFailed);
    EXPECT_EQ(mutex.TryLock(), Result::kFailed);
    EXPECT_FALSE(mutex.Unlock());
    platform::KillProcess(keeper, platform::kSigKill);
    cttest::WaitChild(keeper);
    EXPECT_EQ(mutex.Lock(20000), Result::kAbandoned);
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_EQ(mutex.Lock(20000), Result::kAcquired);
    EXPECT_TRUE(mutex.Unlock());
  }
}

TEST_F(NamedMutexTest, RefusesWhatIsNotSuchAMutex) {
  NamedMutex unopened;
  EXPECT_EQ(unopened.Lock(), Result::kFailed);
  EXPECT_EQ(unopened.TryLock(), Result::kFailed);
  EXPECT_FALSE(unopened.Unlock());
  EXPECT_FALSE(unopened.Open("no_prefix"));

  // What another process may have left under the name: too small, not a
  // mutex, or a mutex of another layout (the one that held glibc's mutex).
  NamedMutex real;
  ASSERT_TRUE(real.Open("Global\\real"));
  FileMapping peek;
  ASSERT_TRUE(peek.Open("Global\\real", 64));
  std::uint32_t header[2];
  std::memcpy(header, peek.data(), sizeof header);
  peek.Close();
  // A file cut short (too small, or zeros where the cut was) is the mutex
  // again, a free one, for everyone who opens it.
  struct Case {
    const char* what;
    std::size_t size;
    std::uint32_t magic, layout;
    bool opens;
  };
  const Case cases[] = {
      {"too small", 16, header[0], header[1], true},
      {"cut inside its layout", 64, header[0], 0, true},
      {"zero memory", 64, 0, 0, true},
      {"another layout", 64, header[0], header[1] + 1, false},
      {"another magic", 64, header[0] + 1, header[1], false},
      {"the old glibc layout", 80, 0x584D5443, 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileMapping planted;
    bool existed = false;
    ASSERT_TRUE(planted.Create("Global\\planted", c.size, &existed, [&](void* p) {
      std::uint32_t words[2] = {c.magic, c.layout};
      std::memcpy(p, words, sizeof words);
    }));
    NamedMutex m, other;
    EXPECT_EQ(m.Open("Global\\planted"), c.opens);
    EXPECT_EQ(m.IsOpen(), c.opens);
    if (c.opens) {
      ASSERT_TRUE(other.Open("Global\\planted"));
      EXPECT_EQ(m.TryLock(), Result::kAcquired);
      EXPECT_EQ(cttest::RunChild("mutex_try", {"Global\\planted"}), 12) << "one mutex for all";
      EXPECT_TRUE(m.Unlock());
    }
  }
  auto event = Event::CreateNamed("Global\\an_event", false, false);
  ASSERT_TRUE(event);
  NamedMutex m;
  EXPECT_FALSE(m.Open("Global\\an_event"));
}

// args: name. Exit 0 when the mutex is held by somebody else first and
// can be taken once they release it.
CT_CHILD(mutex_held_then_free) {
  NamedMutex m;
  if (!m.Open(args.at(0))) return 2;
  if (m.TryLock() != Result::kFailed) return 3;
  auto tried = Event::OpenNamed("Global\\tried");
  if (!tried || !tried->Set()) return 7;
  auto released = Event::OpenNamed("Global\\released");
  if (!released || released->Wait(20000) != 0) return 4;
  if (m.Lock(20000) == Result::kFailed) return 5;
  return m.Unlock() ? 0 : 6;
}

// Another account cuts the mutex's file short. The holder lives on (what it
// held went to zeros), the mutex is opened afresh on its next lock, and it
// excludes another process again.
TEST_F(NamedMutexTest, TruncatedFileIsSurvivedAndReopened) {
  const std::string file = root_.path() + "/dev/shm/cut_mutex";
  auto released = Event::CreateNamed("Global\\released", true, false);
  auto tried = Event::CreateNamed("Global\\tried", true, false);
  ASSERT_TRUE(released && tried);
  NamedMutex m;
  ASSERT_TRUE(m.Open("Global\\cut_mutex"));
  ASSERT_EQ(m.Lock(), Result::kAcquired);
  cttest::ChildOptions as_nobody;
  as_nobody.as_user = cttest::kUnprivilegedUser;
  ASSERT_EQ(cttest::RunChild("truncate_file", {file, root_.path()}, as_nobody), 0);
  EXPECT_TRUE(m.Unlock()) << "released on what is left: zeros";
  ASSERT_EQ(m.Lock(), Result::kAcquired);
  EXPECT_EQ(std::filesystem::file_size(file), 64u);
  const int pid = cttest::SpawnChild("mutex_held_then_free", {"Global\\cut_mutex"}, as_nobody);
  EXPECT_EQ(tried->Wait(20000), 0);
  EXPECT_TRUE(m.Unlock());
  released->Set();
  EXPECT_EQ(cttest::WaitChild(pid), 0);
}

// The test program's child `name`, run as the first process of a new PID
// namespace (with its own /proc); -1 when it could not be started.
int SpawnInPidNamespace(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"-p",         "-f", "--mount-proc", platform::ExecutablePath(),
                                   "--ct-child", name};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::SpawnProcess("/usr/bin/unshare", argv, {});
}

bool PidNamespacesPermitted() {
  const int pid = platform::SpawnProcess("/usr/bin/unshare", {"-p", "-f", "--mount-proc", "true"}, {});
  return pid > 0 && platform::WaitProcess(pid, 20000) == 0;
}

// args: name. Holds the mutex until told to leave, then ends at once, as a
// killed process would: nothing releases it.
CT_CHILD(mutex_hold_until_told) {
  NamedMutex mutex;
  if (!mutex.Open(args.at(0)) || mutex.Lock() == Result::kFailed) return 2;
  auto held = Event::OpenNamed("Global\\held");
  auto leave = Event::OpenNamed("Global\\leave");
  if (!held || !leave) return 3;
  held->Set();
  if (leave->Wait(60000) != 0) return 4;
  std::_Exit(0);
}

// Containers share the object folder but not the PID namespace: thread ids
// of one mean nothing, or another thread, in the other.
TEST_F(NamedMutexTest, HolderInAnotherPidNamespaceIsNeitherTakenNorKeptWhenDead) {
  if (!PidNamespacesPermitted()) GTEST_SKIP() << "unshare -p is not permitted here";
  NamedMutex mutex;
  ASSERT_TRUE(mutex.Open("Global\\ns_mutex"));

  // Held here: a process in a new namespace neither waits it away nor takes it.
  ASSERT_EQ(mutex.Lock(), Result::kAcquired);
  for (const std::vector<std::string>& how : {std::vector<std::string>{"Global\\ns_mutex"},
                                              std::vector<std::string>{"Global\\ns_mutex", "wait", "300"}}) {
    SCOPED_TRACE(how.size() == 1 ? "TryLock" : "Lock(300)");
    const int pid = SpawnInPidNamespace("mutex_try", how);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(cttest::WaitChild(pid), 12) << "a second holder in the namespace";
    EXPECT_EQ(cttest::RunChild("mutex_try", {"Global\\ns_mutex"}), 12) << "and another one here";
  }
  ASSERT_TRUE(mutex.Unlock());

  // Held in a new namespace: excluded here while it lives, abandoned once it is gone.
  auto held = Event::CreateNamed("Global\\held", true, false);
  auto leave = Event::CreateNamed("Global\\leave", true, false);
  ASSERT_TRUE(held && leave);
  const int holder = SpawnInPidNamespace("mutex_hold_until_told", {"Global\\ns_mutex"});
  ASSERT_GT(holder, 0);
  ASSERT_EQ(held->Wait(20000), 0);
  EXPECT_EQ(mutex.TryLock(), Result::kFailed);
  EXPECT_EQ(mutex.Lock(300), Result::kFailed);
  EXPECT_EQ(cttest::RunChild("mutex_try", {"Global\\ns_mutex", "wait", "300"}), 12);
  leave->Set();
  EXPECT_EQ(cttest::WaitChild(holder), 0);
  EXPECT_EQ(mutex.Lock(5000), Result::kAbandoned);
  EXPECT_TRUE(mutex.Unlock());
  EXPECT_EQ(cttest::RunChild("mutex_try", {"Global\\ns_mutex", "wait", "5000"}), 10);
}

// Run as the first process of a new PID namespace, where it decides which pid
// comes next. args: name. A holder is killed and its pid given to a `sleep`.
// Exit 0 when the mutex is then taken (abandoned) and taken again; 20 when the
// pid could not be reused; else what went wrong.
CT_CHILD(mutex_pid_reused) {
  NamedMutex mutex;
  if (!mutex.Open(args.at(0))) return 2;
  auto held = Event::CreateNamed("Global\\held", true, false);
  if (!held) return 3;
  const int holder =
      platform::SpawnProcess(platform::ExecutablePath(), {"--ct-child", "mutex_hold", args[0]}, {});
  if (holder <= 0 || held->Wait(20000) != 0) return 4;
  platform::KillProcess(holder, platform::kSigKill);
  platform::WaitProcess(holder);
  {
    std::ofstream last_pid("/proc/sys/kernel/ns_last_pid");
    last_pid << holder - 1;
  }
  const int sleeper = platform::SpawnProcess("/bin/sleep", {"60"}, {});
  if (sleeper != holder) {
    if (sleeper > 0) platform::KillProcess(sleeper, platform::kSigKill);
    return 20;
  }
  int code = 0;
  const Result first = mutex.Lock(3000);
  if (first == Result::kFailed) {
    code = 5;
  } else {
    mutex.Unlock();
    if (first != Result::kAbandoned) code = 6;
    if (mutex.Lock(3000) != Result::kAcquired) code = 7;
    mutex.Unlock();
  }
  platform::KillProcess(sleeper, platform::kSigKill);
  platform::WaitProcess(sleeper);
  return code;
}

TEST_F(NamedMutexTest, HolderWhosePidWasReusedIsSeenDead) {
  if (!PidNamespacesPermitted()) GTEST_SKIP() << "unshare -p is not permitted here";
  const int pid = SpawnInPidNamespace("mutex_pid_reused", {"Global\\reused"});
  ASSERT_GT(pid, 0);
  const int code = cttest::WaitChild(pid);
  if (code == 20) GTEST_SKIP() << "the holder's pid could not be given to another process";
  EXPECT_EQ(code, 0) << "5: the first Lock failed, 6: it was not abandoned, 7: the second failed";
}

}  // namespace
