// A traced process that forks: both sides go on tracing. The child makes
// its own worker at its first trace call, exits without waiting for the
// parent's, and never removes the names of shared objects the other side
// still holds. Each test runs a client process that forks for real.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "platform/file_mapping.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/text.h"
#include "tests/trace/trace_test_util.h"
#include "thread/common_thread.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tracetest::RingReader;
using tracetest::RingRecord;

constexpr unsigned kWaitMs = 60000;

void Trace(const std::string& text, std::int32_t line = 0, std::uintptr_t object = 0) {
  const std::u16string message = support::FromUtf8(text);
  GetTraceWriterInstance()->Trace(nullptr, TRACE_LEVEL_INFO, object, line, u"fork.cc", u"Fork",
                                  message.c_str());
}

bool WaitIdle() {
  return cttest::WaitUntil(
      [] {
        CCommonThread* worker = GetTraceWriterInstance()->GetThread();
        return worker == nullptr || !worker->HasPending();
      },
      kWaitMs);
}

bool WaitForFile(const std::string& path) {
  return cttest::WaitUntil([&] { return fs::exists(path); }, kWaitMs);
}

// Milliseconds from fork to the child's end, or -1 when it did not end in
// time (it is then killed) or failed.
long long ForkAndWait(const std::function<void()>& child) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    child();
    std::exit(0);  // a normal exit: the library's exit code runs
  }
  const int code = platform::WaitProcess(pid, 20000);
  if (code == -1) {
    platform::KillProcess(pid, platform::kSigKill);
    platform::WaitProcess(pid);
    return -1;
  }
  if (code != 0) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::vector<RingRecord> From(const std::vector<RingRecord>& records, std::uint32_t pid,
                             const std::string& text) {
  std::vector<RingRecord> out;
  const std::u16string wanted = support::FromUtf8(text);
  for (const RingRecord& r : records) {
    if (r.head.dwProcessId == pid && r.message.find(wanted) != std::u16string::npos) out.push_back(r);
  }
  return out;
}

// The names of the ring and of the configuration area are still there.
bool SharedNamesExist() {
  return fs::exists(platform::ObjectPath("Global\\KELD_TRACE_DATA_SHARE")) &&
         fs::exists(platform::ObjectPath("Global\\KELD_TRACE_CONF"));
}

// Whether a process that is not ours has ended (gone, or a zombie nobody reaped).
bool ProcessEnded(int pid) {
  const std::string stat = cttest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class ForkTest : public cttest::RootedTest {
 protected:
  // The options of every client these tests start.
  static cttest::ChildOptions Options() {
    cttest::ChildOptions options;
#if defined(__SANITIZE_ADDRESS__)
    // In a child of a fork the leak check still lists the parent's other
    // threads, whose stacks it cannot scan there: what they held would be
    // counted as leaked.
    options.extra_env.push_back("ASAN_OPTIONS=" + platform::GetEnv("ASAN_OPTIONS") + ":detect_leaks=0");
#endif
    return options;
  }

  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot run threads in the child of a multi-threaded fork";
#endif
    tracetest::PrepareMachine();
    // Every record reaches the ring: a limit no test comes near.
    tracetest::WriteSettingsFile(2, 10, 5000000, 1000000, false);
  }
};

// args: folder for the hand-shake files, "traced" or "silent".
CT_CHILD(fork_then_trace_on) {
  const std::string dir = args.at(0);
  const bool traced = args.at(1) == "traced";
  Trace("parent before");
  if (!WaitIdle()) return 2;
  const long long child_ms = ForkAndWait([traced] {
    if (traced) {
      for (int i = 0; i < 100; ++i) Trace("child record", i);
    }
  });
  cttest::WriteFile(dir + "/child_ms", std::to_string(child_ms));
  for (int i = 0; i < 100; ++i) Trace("parent after", i);
  if (!WaitIdle()) return 3;
  cttest::WriteFile(dir + "/ready", "");
  return WaitForFile(dir + "/go") ? 0 : 4;
}

TEST_F(ForkTest, ChildExitsAtOnceAndTheParentsLaterRecordsReachAViewer) {
  for (const std::string mode : {"traced", "silent"}) {
    SCOPED_TRACE(mode);
    const std::string dir = root_ / mode;
    fs::create_directories(dir);
    const int pid = cttest::SpawnChild("fork_then_trace_on", {dir, mode}, Options());
    ASSERT_TRUE(WaitForFile(dir + "/ready"));
    const long long child_ms = std::stoll(cttest::ReadFile(dir + "/child_ms"));
    EXPECT_GE(child_ms, 0) << "the child failed or hung";
    EXPECT_LT(child_ms, 1000) << "the child's exit waited";
    // A viewer that comes now finds the parent's ring, not a fresh one.
    EXPECT_TRUE(SharedNamesExist());
    RingReader ring;
    ring.Poll();
    EXPECT_EQ(From(ring.records(), pid, "parent before").size(), 1u);
    EXPECT_EQ(From(ring.records(), pid, "parent after").size(), 100u);
    std::size_t child_records = 0;
    for (const RingRecord& r : ring.records()) {
      if (r.head.dwProcessId != static_cast<std::uint32_t>(pid) && r.message == u"child record")
        ++child_records;
    }
    EXPECT_EQ(child_records, mode == "traced" ? 100u : 0u);
    cttest::WriteFile(dir + "/go", "");
    EXPECT_EQ(cttest::WaitChild(pid), 0);
  }
}

// The daemon pattern: the parent exits right after the fork, the child
// traces on alone.
CT_CHILD(daemon_parent) {
  const std::string dir = args.at(0);
  Trace("before the fork");
  if (!WaitIdle()) return 2;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return 3;
  if (pid > 0) {
    cttest::WriteFile(dir + "/child.pid", std::to_string(pid));
    return 0;  // the parent's normal exit, while the child goes on
  }
  if (!cttest::WaitUntil([parent] { return getppid() != parent; }, kWaitMs)) std::exit(5);
  for (int i = 0; i < 500; ++i) Trace("daemon record", i);
  if (!WaitIdle()) std::exit(6);
  cttest::WriteFile(dir + "/done", "");
  std::exit(WaitForFile(dir + "/go") ? 0 : 7);
}

TEST_F(ForkTest, DaemonPatternTheChildsRecordsArrive) {
  const std::string dir = root_.path();
  ASSERT_EQ(cttest::RunChild("daemon_parent", {dir}, Options()), 0);
  ASSERT_TRUE(WaitForFile(dir + "/done"));
  const int child = std::stoi(cttest::ReadFile(dir + "/child.pid"));
  EXPECT_TRUE(SharedNamesExist());
  RingReader ring;
  ring.Poll();
  const std::vector<RingRecord> records = From(ring.records(), child, "daemon record");
  ASSERT_EQ(records.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(records[i].head.nLine, i);
  cttest::WriteFile(dir + "/go", "");
  EXPECT_TRUE(cttest::WaitUntil([child] { return ProcessEnded(child); }, kWaitMs));
}

// 200 forks while four threads trace without pause: no child hangs (also
// not one forked while another thread was inside a trace call), and no
// record of either side is lost or written twice.
constexpr int kLoadThreads = 4;
constexpr int kForks = 200;

CT_CHILD(forks_under_load) {
  const std::string dir = args.at(0);
  std::atomic<bool> stop{false};
  std::vector<std::atomic<int>> counts(kLoadThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kLoadThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        Trace("t" + std::to_string(t) + " n" + std::to_string(i), i, static_cast<std::uintptr_t>(t));
        counts[t].store(i + 1);
        // Enough records to overlap every fork, few enough that the ring
        // holds them all.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  if (!cttest::WaitUntil(
          [&] {
            for (auto& c : counts) {
              if (c.load() < 10) return false;
            }
            return true;
          },
          kWaitMs)) {
    return 2;
  }
  int failed = 0;
  long long slowest = 0;
  for (int k = 0; k < kForks; ++k) {
    const long long ms = ForkAndWait([k] {
      if (k % 2 == 0) Trace("child " + std::to_string(k), k);
    });
    if (ms < 0) ++failed;
    if (ms > slowest) slowest = ms;
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  std::string text;
  for (auto& c : counts) text += std::to_string(c.load()) + " ";
  cttest::WriteFile(dir + "/counts", text);
  cttest::WriteFile(dir + "/slowest_ms", std::to_string(slowest));
  if (!WaitIdle()) return 3;
  return failed == 0 ? 0 : 10;
}

TEST_F(ForkTest, TwoHundredForksWhileFourThreadsTrace) {
#if defined(__SANITIZE_ADDRESS__)
  // This toolchain's AddressSanitizer allocator is not fork-safe: a child
  // forked while another thread allocates can hang inside the sanitizer.
  GTEST_SKIP() << "the sanitizer's allocator cannot be forked while other threads allocate";
#endif
  const std::string dir = root_.path();
  RingReader ring;
  const int pid = cttest::SpawnChild("forks_under_load", {dir}, Options());
  int code = -1;
  // Read while it runs, so that the ring never laps the reader.
  for (int waited = 0; code == -1 && waited < 240; ++waited) {
    code = platform::WaitProcess(pid, 500);
    ring.Poll();
  }
  if (code == -1) {
    platform::KillProcess(pid, platform::kSigKill);
    platform::WaitProcess(pid);
  }
  ASSERT_EQ(code, 0) << "10: a child hung or failed";
  ring.Poll();

  std::vector<int> counts(kLoadThreads);
  {
    std::istringstream in(cttest::ReadFile(dir + "/counts"));
    for (int& c : counts) in >> c;
  }
  std::vector<int> next(kLoadThreads, 0);
  std::set<int> children;
  std::set<std::uint32_t> child_pids;
  for (const RingRecord& r : ring.records()) {
    const std::string text = support::ToUtf8(r.message);
    EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
    if (r.head.dwProcessId == static_cast<std::uint32_t>(pid)) {
      int t = -1, i = -1;
      if (std::sscanf(text.c_str(), "t%d n%d", &t, &i) != 2) continue;  // the connect message
      ASSERT_GE(t, 0);
      ASSERT_LT(t, kLoadThreads);
      EXPECT_EQ(i, next[t]) << "thread " << t << ": lost, repeated or out of order";
      next[t] = i + 1;
      continue;
    }
    int k = -1;
    if (std::sscanf(text.c_str(), "child %d", &k) == 1) {
      EXPECT_TRUE(children.insert(k).second) << "child " << k << " twice";
      child_pids.insert(r.head.dwProcessId);
    }
  }
  EXPECT_EQ(next, counts);
  EXPECT_EQ(children.size(), static_cast<std::size_t>(kForks / 2));
  EXPECT_EQ(child_pids.size(), static_cast<std::size_t>(kForks / 2));
}

// Children of a process that writes text files, forked one after another
// and let go together, so that they choose their log files at the same
// moments: each traces its records and exits normally. The set has more
// files than there are children, so every child's records are to stay in
// a file of their own.
constexpr int kTextForks = 300;
constexpr int kTextRecords = 100;

// args: folder for the children's pids.
CT_CHILD(text_file_forks) {
  const std::string dir = args.at(0);
  Trace("parent before");
  if (!WaitIdle()) return 2;
  int gate[2];
  if (pipe(gate) != 0) return 3;
  std::vector<pid_t> children;
  for (int k = 0; k < kTextForks; ++k) {
    const pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      close(gate[1]);
      char byte = 0;
      // The parent's close of its end lets every child go at once.
      if (read(gate[0], &byte, 1) != 0) std::exit(20);
      for (int i = 0; i < kTextRecords; ++i) Trace("child record", i);
      // Written before the exit, however slowly 300 processes get their
      // turns: what is tested is where the records go, not the exit's drain.
      std::exit(WaitIdle() ? 0 : 21);  // a normal exit: the library's exit code runs
    }
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  int failed = 0;
  std::string pids;
  for (const pid_t pid : children) {
    if (platform::WaitProcess(pid, 60000) != 0) ++failed;
    pids += std::to_string(pid) + " ";
  }
  cttest::WriteFile(dir + "/pids", pids);
  if (children.size() != static_cast<std::size_t>(kTextForks)) return 4;
  return failed == 0 ? 0 : 10;
}

TEST_F(ForkTest, EveryForkedChildsTextRecordsStayInTheLogFiles) {
  tracetest::WriteSettingsFile(1, kTextForks + 10, 5000000, 1000000, false);
  const std::string dir = root_.path();
  ASSERT_EQ(cttest::RunChild("text_file_forks", {dir}, Options()), 0)
      << "10: a child failed, hung or stayed busy";
  std::map<unsigned, int> lines;
  {
    std::istringstream in(cttest::ReadFile(dir + "/pids"));
    for (unsigned pid = 0; in >> pid;) lines[pid] = 0;
  }
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTextForks));
  for (const auto& entry : fs::directory_iterator(tracetest::TraceFolder(tracetest::ProcessName()))) {
    std::istringstream in(cttest::ReadFile(entry.path().string()));
    for (std::string line; std::getline(in, line);) {
      // "counter; time stamp; process; thread; …; "message""
      unsigned counter = 0, pid = 0;
      char stamp[64] = {};
      if (line.find("\"child record\"") == std::string::npos ||
          std::sscanf(line.c_str(), "%u; %63[^;]; %u;", &counter, stamp, &pid) != 3) {
        continue;
      }
      const auto it = lines.find(pid);
      if (it != lines.end()) ++it->second;
    }
  }
  int short_children = 0;
  for (const auto& [pid, count] : lines) {
    if (count != kTextRecords) ++short_children;
  }
  EXPECT_EQ(short_children, 0) << "children (of " << kTextForks << ") without all " << kTextRecords
                               << " of their records in the log files";
}

}  // namespace
