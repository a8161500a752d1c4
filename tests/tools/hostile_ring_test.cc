// The readers of the ring as users run them (traceview, tracefwd) and as
// the library runs them (a viewer and the consuming reader), while another
// account writes anything into the ring's file or cuts it short and grows
// it again: none of them crashes, and each goes on with the entries written
// afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "channel/held_mutex.h"
#include "channel/trace_data_manager.h"
#include "common/test_util.h"
#include "platform/file_mapping.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/text.h"
#include "tests/tools/tool_process.h"

namespace {

using tooltest::StartTool;

using namespace trace_area;

std::string AreaPath() { return platform::ObjectPath(support::ToUtf8(kAreaName)); }

// args: milliseconds, seed. Writes random values into the header and into
// size fields and texts near the write offset, as fast as it can, without
// any mutex.
CT_CHILD(scribble_ring) {
  platform::FileMapping area;
  if (!area.Open(support::ToUtf8(kAreaName), kMappingSize)) return 1;
  auto* pView = static_cast<std::uint8_t*>(area.data());
  std::mt19937 rng(static_cast<std::uint32_t>(std::stoul(args.at(1))));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoul(args.at(0)));
  while (std::chrono::steady_clock::now() < until) {
    for (int n = 0; n < 1000; ++n) {
      const std::uint32_t dwWrite = Load32(pView, kWriteOffsetPos);
      const std::uint32_t dwNear = IsEntryPos(dwWrite) ? dwWrite : kFirstEntry;
      const std::uint32_t dwPos =
          std::min<std::uint32_t>(kDataLimit - 8, (dwNear > 4096 ? dwNear - 4096 : 8) + rng() % 8192) & ~1u;
      switch (rng() % 6) {
        case 0: Store32(pView, kWriteOffsetPos, static_cast<std::uint32_t>(rng())); break;
        case 1: Store32(pView, kWriteOffsetPos, dwPos); break;
        case 2: Store32(pView, kReadOffsetPos, rng() % 2 ? static_cast<std::uint32_t>(rng()) : dwPos); break;
        case 3: Store16(pView, kLapCountPos, static_cast<std::uint16_t>(rng())); break;
        case 4:
          Store32(pView, dwPos, rng() % 2 ? static_cast<std::uint32_t>(rng()) : 54 + 2 * (rng() % 200));
          break;
        default: pView[dwPos] = static_cast<std::uint8_t>(rng()); break;
      }
    }
  }
  return 0;
}

// The write offset as the file holds it now.
std::uint32_t FileWriteOffset(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::uint32_t v = 0;
  in.read(reinterpret_cast<char*>(&v), sizeof v);
  return in ? v : 0;
}

// args: count. Cuts the ring's file to nothing and grows it back, count
// times, each time after the writers moved on in the grown file.
CT_CHILD(cut_ring) {
  const std::string path = AreaPath();
  for (int i = 0, n = std::stoi(args.at(0)); i < n; ++i) {
    for (std::uintmax_t size : {0ull, 7ull, 5000008ull, static_cast<unsigned long long>(kMappingSize)}) {
      std::error_code ec;
      std::filesystem::resize_file(path, size, ec);
      if (ec) return 1;
    }
    cttest::WaitUntil([&] { return FileWriteOffset(path) > 20000; }, 200);
  }
  return 0;
}

// Counts what a reader delivers and keeps the newest entry's message.
class LastSink : public CICommonTraceDataSink {
 public:
  bool OnTraceData(std::uint8_t*& pEntry, std::uint32_t) override {
    TraceEntryView view;
    if (ParseTraceEntry(pEntry, &view) && view.strMessage.substr(0, 5) == u"after") m_nAfter.fetch_add(1);
    m_nCount.fetch_add(1);
    return true;
  }
  std::size_t Count() const { return m_nCount.load(); }
  std::size_t After() const { return m_nAfter.load(); }

 private:
  std::atomic<std::size_t> m_nCount{0}, m_nAfter{0};
};

// Writes entries (message "<tag> N") until stopped, pacing itself so that
// the writers do not lap the ring during the test: readers that stay stuck
// then stay stuck.
class PacedWriter {
 public:
  void Start() {
    m_thread = std::thread([this] {
      CCommonTraceDataManager writer;
      TRACE_DATA head{};
      head.dwProcessId = 77;
      head.dwLevel = 4;
      head.dtTime = 45292.5;
      for (std::uint32_t n = 0; !m_bStop.load(); ++n) {
        const std::u16string strMessage =
            (m_bAfter.load() ? u"after " : u"before ") + support::FromUtf8(std::to_string(n));
        writer.Write(&head, u"f.cc", u"Func", strMessage);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  void After() { m_bAfter = true; }
  void Stop() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  ~PacedWriter() { Stop(); }

 private:
  std::thread m_thread;
  std::atomic<bool> m_bStop{false}, m_bAfter{false};
};

class HostileRingTest : public cttest::RootedTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(area_.Open());
    // The readers that users run, following the ring.
    view_ = StartTool("traceview", root_ / "view.out", root_ / "view.err", {"--follow"});
    fwd_ = StartTool("tracefwd", "/dev/null", root_ / "fwd.err",
                     {"--to", "udp://127.0.0.1:9", "--hostname", "h", "--reconnect-min", "20"});
    ASSERT_GT(view_, 0);
    ASSERT_GT(fwd_, 0);
    const std::string strEvent = platform::ObjectPath(support::ToUtf8(kDataEventName));
    ASSERT_TRUE(cttest::WaitUntil([&] { return std::filesystem::exists(strEvent); }, 30000));
    viewer_ = std::make_unique<CCommonTraceDataManager>(&viewerSink_, ReaderRole::kViewer);
    consumer_ = std::make_unique<CCommonTraceDataManager>(&consumerSink_, ReaderRole::kConsuming);
    viewer_->EnableNotification(true);
    consumer_->EnableNotification(true);
    writer_.Start();
  }

  // After the attack: every reader still runs and gets the entries written
  // from now on, and the tools end cleanly when asked to.
  void ExpectReadersGoOn() {
    writer_.After();
    EXPECT_TRUE(cttest::WaitUntil([&] { return viewerSink_.After() > 0; }, 20000)) << "viewer";
    EXPECT_TRUE(cttest::WaitUntil([&] { return consumerSink_.After() > 0; }, 20000)) << "consuming reader";
    EXPECT_TRUE(cttest::WaitUntil(
        [&] { return cttest::ReadFile(root_ / "view.out").find(" after ") != std::string::npos; }, 20000))
        << "traceview shows the entries written after the attack; stderr:\n"
        << cttest::ReadFile(root_ / "view.err");
    for (int* pPid : {&view_, &fwd_}) {
      ASSERT_EQ(platform::WaitProcess(*pPid, 0), -1)
          << (pPid == &view_ ? "traceview" : "tracefwd") << " ended";
      ASSERT_TRUE(platform::KillProcess(*pPid, platform::kSigTerm));
      EXPECT_EQ(cttest::WaitChild(*pPid, 60000), 0)
          << (pPid == &view_ ? "traceview: " + cttest::ReadFile(root_ / "view.err")
                             : "tracefwd: " + cttest::ReadFile(root_ / "fwd.err"));
      *pPid = -1;
    }
  }

  void TearDown() override {
    writer_.Stop();
    for (int pid : {view_, fwd_}) {
      if (pid <= 0) continue;
      platform::KillProcess(pid, platform::kSigKill);
      cttest::WaitChild(pid);
    }
  }

  CCommonTraceDataManager area_;
  int view_ = -1, fwd_ = -1;
  LastSink viewerSink_, consumerSink_;
  std::unique_ptr<CCommonTraceDataManager> viewer_, consumer_;
  PacedWriter writer_;
};

TEST_F(HostileRingTest, ReadersSurviveRandomRingContentsOfAnotherAccount) {
  EXPECT_EQ(cttest::RunChild("scribble_ring", {"4000", "1326292937"}, {.as_user = cttest::kUnprivilegedUser}),
            0);
  ExpectReadersGoOn();
}

TEST_F(HostileRingTest, ReadersFollowAgainAfterAnotherAccountCutsTheRing) {
  EXPECT_EQ(cttest::RunChild("cut_ring", {"100"}, {.as_user = cttest::kUnprivilegedUser}), 0);
  ExpectReadersGoOn();
}

}  // namespace
