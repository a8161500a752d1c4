// A client that traces into the ring while another account holds the
// ring's writer mutex, and exits before the holder lets go: every record it
// traced is either in the ring or counted in a drop report there, written
// once the mutex is free again.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "channel/ring_format.h"
#include "common/test_util.h"
#include "platform/file_mapping.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/text.h"
#include "tests/trace/trace_test_util.h"
#include "thread/common_thread.h"
#include "thread/named_mutex.h"

namespace {

namespace fs = std::filesystem;
using tracetest::RingReader;
using tracetest::RingRecord;

constexpr unsigned kWaitMs = 60000;
constexpr int kRecords = 2000;

bool WaitForFile(const std::string& path) {
  return cttest::WaitUntil([&] { return fs::exists(path); }, kWaitMs);
}

// args: marker file, release file. Holds the ring's writer mutex until the
// release file appears.
CT_CHILD(hold_ring_writer_mutex_until_released) {
  CCommonNamedMutex mutex(trace_area::kWriterMutexName, CreateSharedSecurity());
  if (!mutex.Lock()) return 1;
  cttest::WriteFile(args.at(0), "locked");
  const bool released = WaitForFile(args.at(1));
  mutex.Unlock();
  return released ? 0 : 2;
}

// args: records lost before the exit, marker file, go file ("" for none).
// Traces kRecords records through the process's writer, waits until the
// worker has taken about that many (the mutex is held: each is lost),
// tells so, and exits (after the go file, when one is named).
CT_CHILD(trace_into_held_ring) {
  CCommonTraceWriterImpl* writer = GetTraceWriterInstance();
  if (!writer->IsConnected()) return 1;
  for (int i = 0; i < kRecords; ++i) {
    const std::u16string message = support::FromUtf8("held n" + std::to_string(i));
    writer->Trace(nullptr, TRACE_LEVEL_INFO, 0, i, u"held.cc", u"Held", message.c_str());
  }
  const int lost = std::stoi(args.at(0));
  // The connect message is queued as well. (The count takes finished
  // commands off a few dozen at a time: at least lost - 64 are lost.)
  const bool taken = cttest::WaitUntil(
      [&] { return writer->GetThread()->GetPendingCount() <= kRecords + 1 - lost; }, kWaitMs);
  if (!taken) return 2;
  cttest::WriteFile(args.at(1), "traced");
  if (!args.at(2).empty() && !WaitForFile(args.at(2))) return 3;
  return 0;  // the exit drains the queue
}

class HeldRingExitTest : public cttest::RootedTest {};

TEST_F(HeldRingExitTest, RecordsLostToAHeldRingBeforeTheExitAreReportedOnceItIsFree) {
  struct Case {
    const char* name;
    bool ring_first;  // the ring exists before the client's first record
    int lost;         // about as many records the worker gives up before the client exits
  };
  // Without a ring the worker cannot create one while the mutex is held:
  // the client then waits for the ring's reader before it exits.
  const Case cases[] = {{"ring open", true, 200}, {"no ring yet", false, 200}};
  tracetest::PrepareMachine();
  // As the library makes it, so that the holder (another account) can make
  // the mutex in it when no process has yet.
  fs::permissions(platform::ObjectFolder(), static_cast<fs::perms>(01777));
  tracetest::WriteSettingsFile(2, 10, 5000000, 5000, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string locked = root_ / (std::string(c.name) + " locked");
    const std::string release = root_ / (std::string(c.name) + " release");
    const std::string traced = root_ / (std::string(c.name) + " traced");
    const std::string go = c.ring_first ? "" : root_ / (std::string(c.name) + " go");
    const std::string area = platform::ObjectPath(support::ToUtf8(trace_area::kAreaName));
    ASSERT_FALSE(fs::exists(area)) << "a ring is left from before";
    std::unique_ptr<RingReader> ring;
    if (c.ring_first) ring = std::make_unique<RingReader>();
    const int holder = cttest::SpawnChild("hold_ring_writer_mutex_until_released", {locked, release},
                                          {.as_user = cttest::kUnprivilegedUser});
    ASSERT_TRUE(WaitForFile(locked));
    const int client = cttest::SpawnChild("trace_into_held_ring", {std::to_string(c.lost), traced, go});
    int ended = -1;  // the client's exit code, should it end before it tells
    ASSERT_TRUE(cttest::WaitUntil(
        [&] { return fs::exists(traced) || (ended = platform::WaitProcess(client, 0)) != -1; }, kWaitMs));
    ASSERT_EQ(ended, -1) << "the client ended early";
    // The client has made its last trace call: only its worker can tell
    // of the losses now.
    cttest::WriteFile(release, "go");
    EXPECT_EQ(cttest::WaitChild(holder), 0);
    if (!c.ring_first) {
      ring = std::make_unique<RingReader>();
      cttest::WriteFile(go, "go");
    }
    ASSERT_EQ(cttest::WaitChild(client), 0);

    int written = 0, reported = 0, reports = 0;
    bool connected = false;
    for (const RingRecord& r : ring->Poll()) {
      if (r.head.dwProcessId != static_cast<std::uint32_t>(client)) continue;
      const std::string text = support::ToUtf8(r.message);
      int n = 0;
      if (text.rfind("held n", 0) == 0) {
        ++written;
      } else if (std::sscanf(text.c_str(), "Trace engine has dropped %d message(s)", &n) == 1) {
        EXPECT_EQ(r.head.dwLevel, TRACE_LEVEL_ENGINE);
        reported += n;
        ++reports;
      } else if (text.find("connected to Trace Engine") != std::string::npos) {
        connected = true;
      }
    }
    EXPECT_LT(written, kRecords);
    EXPECT_GE(reports, 1);
    // Every record is in the ring or counted, the connect message too.
    EXPECT_EQ(reported, kRecords - written + (connected ? 0 : 1))
        << written << " written, " << reports << " reports";
  }
}

}  // namespace
