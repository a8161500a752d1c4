// Writers and the reader in separate processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "channel/trace_data_manager.h"
#include "channel_test_util.h"
#include "common/test_util.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace {

using namespace chtest;

constexpr std::uint32_t kEntriesPerWriter = 20000;
constexpr int kWriters = 8;

// How far (bytes) a writer lets itself get ahead of an attached reader.
// The test writers hold back so that the reader keeps up; the channel itself
// never makes a writer wait.
constexpr std::uint32_t kMaxLead = 4000000;

std::uint32_t Lead(std::uint32_t dwWrite, std::uint32_t dwRead) {
  if (dwRead <= dwWrite) return dwWrite - dwRead;
  return (kDataLimit - dwRead) + (dwWrite - kFirstEntry);
}

// args: writer index, entry count, "pace" or "free".
CT_CHILD(channel_writer) {
  const auto dwWriter = static_cast<std::uint32_t>(std::stoul(args.at(0)));
  const auto dwCount = static_cast<std::uint32_t>(std::stoul(args.at(1)));
  const bool bPace = args.at(2) == "pace";
  CCommonTraceDataManager writer;
  if (!writer.Open()) return 1;
  for (std::uint32_t seq = 0; seq < dwCount; ++seq) {
    while (bPace && Peek::ReadOffset(writer) != 0 &&
           Lead(Peek::WriteOffset(writer), Peek::ReadOffset(writer)) > kMaxLead) {
      platform::SleepMs(1);
    }
    if (!WriteEntry(writer, dwWriter, seq)) return 2;
  }
  return 0;
}

// args: writer index, entry count. Writes as channel_writer "pace" does and
// fails (10 + pushes, at most 100) when it had to push the read offset.
CT_CHILD(channel_writer_no_push) {
  const auto dwWriter = static_cast<std::uint32_t>(std::stoul(args.at(0)));
  const auto dwCount = static_cast<std::uint32_t>(std::stoul(args.at(1)));
  CCommonTraceDataManager writer;
  if (!writer.Open()) return 1;
  for (std::uint32_t seq = 0; seq < dwCount; ++seq) {
    while (Peek::ReadOffset(writer) != 0 &&
           Lead(Peek::WriteOffset(writer), Peek::ReadOffset(writer)) > kMaxLead) {
      platform::SleepMs(1);
    }
    if (!WriteEntry(writer, dwWriter, seq)) return 2;
  }
  const std::uint64_t nPushes = Peek::ReaderPushes(writer);
  return nPushes == 0 ? 0 : static_cast<int>(10 + std::min<std::uint64_t>(nPushes, 90));
}

// An entry of exactly n bytes (n even, at least 54) whose message follows
// from (writer, sequence), with no function and no file.
TRACE_DATA SizedHead(std::uint32_t dwWriter, std::uint32_t dwSeq) { return MakeHead(dwWriter, dwSeq); }
std::u16string SizedMessage(std::uint32_t dwSeq, std::uint32_t n) {
  return std::u16string((n - kMinEntrySize) / 2, char16_t(u'a' + dwSeq % 26));
}
std::vector<std::uint8_t> SizedEntry(std::uint32_t dwWriter, std::uint32_t dwSeq, std::uint32_t n) {
  return ExpectedEntry(SizedHead(dwWriter, dwSeq), u"", u"", SizedMessage(dwSeq, n));
}

// args: writer index, marker file, then entry sizes; a size "fill:N" writes
// entries until the write offset is exactly N. Writes the count of entries
// written into the marker file.
CT_CHILD(sized_writer) {
  const auto dwWriter = static_cast<std::uint32_t>(std::stoul(args.at(0)));
  CCommonTraceDataManager writer;
  if (!writer.Open()) return 1;
  std::uint32_t dwSeq = 0;
  auto put = [&](std::uint32_t n) {
    const TRACE_DATA head = SizedHead(dwWriter, dwSeq);
    const bool bOk = writer.Write(&head, u"", u"", SizedMessage(dwSeq, n));
    ++dwSeq;
    return bOk;
  };
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i].rfind("fill:", 0) == 0) {
      const auto dwUntil = static_cast<std::uint32_t>(std::stoul(args[i].substr(5)));
      while (Peek::WriteOffset(writer) + 10000 + kMinEntrySize < dwUntil) {
        if (!put(10000)) return 2;
      }
      if (Peek::WriteOffset(writer) < dwUntil && !put(dwUntil - Peek::WriteOffset(writer))) return 3;
      if (Peek::WriteOffset(writer) != dwUntil) return 4;
    } else if (!put(static_cast<std::uint32_t>(std::stoul(args[i])))) {
      return 5;
    }
  }
  cttest::WriteFile(args.at(1), std::to_string(dwSeq));
  return 0;
}

// Checks every entry as it arrives: the writer's next sequence number, and
// the bytes that writer and number give.
class CheckingSink : public CICommonTraceDataSink {
 public:
  // bGaps: entries may be lost (overwritten before they were read), but
  // never reordered.
  explicit CheckingSink(bool bGaps = false) : m_bGaps(bGaps) {}

  bool OnTraceData(std::uint8_t*& pEntry, std::uint32_t) override {
    const auto [dwWriter, dwSeq] = Identify(pEntry);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (dwWriter >= kWriters) {
      ++m_nForeign;
    } else {
      if (m_bGaps ? dwSeq < m_next[dwWriter] : dwSeq != m_next[dwWriter]) ++m_nOutOfOrder;
      m_next[dwWriter] = dwSeq + 1;
      if (!SameEntry(pEntry, ExpectedEntry(dwWriter, dwSeq))) ++m_nWrongBytes;
    }
    m_nTotal.fetch_add(1);
    return true;
  }

  const bool m_bGaps;
  std::atomic<std::uint64_t> m_nTotal{0};
  std::mutex m_mutex;
  std::uint32_t m_next[kWriters] = {};
  std::uint64_t m_nOutOfOrder = 0, m_nWrongBytes = 0, m_nForeign = 0;
};

// args: entry count. Writes into whatever area it gets; 0 when it got one.
CT_CHILD(channel_writer_anywhere) {
  CCommonTraceDataManager writer;
  if (!writer.Open()) return 1;
  for (std::uint32_t seq = 0; seq < std::stoul(args.at(0)); ++seq) {
    if (!WriteEntry(writer, 1, seq)) return 2;
  }
  return 0;
}

// With a group named commontracer, an account outside it may not use the
// Global area (0660) and traces into its Local one, which the members'
// readers never see.
TEST(ChannelProcessesTest, AccountOutsideTheGroupWritesItsLocalArea) {
  if (!platform::IsRoot()) GTEST_SKIP() << "needs a second account";
  cttest::TempRoot root;
  cttest::WriteFile(root.path() + "/etc/group", "commontracer:x:0:root\n");
  CCommonTraceDataManager keeper;
  ASSERT_TRUE(keeper.Open());
  const std::uint32_t dwBefore = Peek::WriteOffset(keeper);
  cttest::ChildOptions as_nobody;
  as_nobody.as_user = cttest::kUnprivilegedUser;
  EXPECT_EQ(cttest::RunChild("channel_writer_anywhere", {"50"}, as_nobody), 0) << "no area at all";
  EXPECT_EQ(Peek::WriteOffset(keeper), dwBefore) << "wrote into the group's area";
}

TEST(ChannelProcessesTest, ReaderGetsEveryEntryOfEveryWriterOnceInOrder) {
  cttest::TempRoot root;
  CCommonTraceDataManager keeper;  // holds the area and makes its data event
  ASSERT_TRUE(keeper.Open());
  ASSERT_TRUE(keeper.Open());
  CheckingSink sink;
  CCommonTraceDataManager reader(&sink);
  ASSERT_TRUE(reader.IsNotifying());
  reader.EnableNotification(true);

  std::vector<int> pids;
  for (int i = 0; i < kWriters; ++i) {
    pids.push_back(
        cttest::SpawnChild("channel_writer", {std::to_string(i), std::to_string(kEntriesPerWriter), "pace"}));
  }
  for (int pid : pids) EXPECT_EQ(cttest::WaitChild(pid), 0);
  const std::uint64_t nExpected = std::uint64_t{kWriters} * kEntriesPerWriter;
  EXPECT_TRUE(cttest::WaitUntil([&] { return sink.m_nTotal.load() >= nExpected; }, 60000))
      << "skipped " << reader.SkippedEntries() << " missed " << reader.MissedEntries() << " read "
      << Peek::ReadOffset(keeper) << " write " << Peek::WriteOffset(keeper);
  reader.StopNotification();

  std::lock_guard<std::mutex> lock(sink.m_mutex);
  EXPECT_EQ(sink.m_nTotal.load(), nExpected);
  EXPECT_EQ(sink.m_nOutOfOrder, 0u);
  EXPECT_EQ(sink.m_nWrongBytes, 0u);
  EXPECT_EQ(sink.m_nForeign, 0u);
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(sink.m_next[i], kEntriesPerWriter) << "writer " << i;
}

// Writers that never wait overrun a reader that is slower than they are:
// what it loses is lost whole, and what it gets is intact and in order, up
// to the newest entry.
TEST(ChannelProcessesTest, OverrunReaderGetsOnlyIntactEntriesInOrder) {
  // Holds the reader in its first entry until the writers have run over its
  // position, so that it is overrun whatever the speeds, then lets it race
  // the rest of them.
  struct HoldingSink : CheckingSink {
    HoldingSink() : CheckingSink(/*bGaps=*/true) {}
    bool OnTraceData(std::uint8_t*& pEntry, std::uint32_t dwOffset) override {
      CheckingSink::OnTraceData(pEntry, dwOffset);
      if (!m_bHeld.exchange(true)) {
        std::memcpy(&m_dwFirstSize, pEntry, 4);
        m_bHolding = true;
        while (!m_bRelease.load()) platform::SleepMs(1);
      }
      return true;
    }
    std::atomic<bool> m_bHeld{false}, m_bHolding{false}, m_bRelease{false};
    std::uint32_t m_dwFirstSize = 0;
  };
  cttest::TempRoot root;
  CCommonTraceDataManager keeper;
  ASSERT_TRUE(keeper.Open());
  ASSERT_TRUE(keeper.Open());
  HoldingSink sink;
  CCommonTraceDataManager reader(&sink);
  ASSERT_TRUE(reader.IsNotifying());
  reader.EnableNotification(true);

  // Together far more than the area holds.
  constexpr int kFloodWriters = 4;
  std::vector<int> pids;
  for (int i = 0; i < kFloodWriters; ++i) {
    pids.push_back(
        cttest::SpawnChild("channel_writer", {std::to_string(i), std::to_string(kEntriesPerWriter), "free"}));
  }
  EXPECT_TRUE(cttest::WaitUntil([&] { return sink.m_bHolding.load(); }, 60000));
  // An overrun puts the read offset back to the entry that spans it.
  const std::uint32_t dwAfterFirst = kFirstEntry + sink.m_dwFirstSize;
  EXPECT_TRUE(cttest::WaitUntil([&] { return Peek::ReadOffset(keeper) < dwAfterFirst; }, 60000));
  sink.m_bRelease = true;
  for (int pid : pids) EXPECT_EQ(cttest::WaitChild(pid), 0);
  // The last commit wakes the reader once more, and it reads up to the end.
  EXPECT_TRUE(
      cttest::WaitUntil([&] { return Peek::ReadOffset(keeper) == Peek::WriteOffset(keeper); }, 60000));
  reader.StopNotification();

  std::lock_guard<std::mutex> lock(sink.m_mutex);
  EXPECT_EQ(sink.m_nWrongBytes, 0u);
  EXPECT_EQ(sink.m_nOutOfOrder, 0u);
  EXPECT_EQ(sink.m_nForeign, 0u);
  EXPECT_LT(sink.m_nTotal.load(), std::uint64_t{kFloodWriters} * kEntriesPerWriter) << "nothing was overrun";
  // The newest entry is the last one of the writer that finished last.
  EXPECT_EQ(*std::max_element(sink.m_next, sink.m_next + kFloodWriters), kEntriesPerWriter);
}

TEST(ChannelProcessesTest, WritersWithoutReaderWrapAndALaterReaderStartsAtTheBeginning) {
  // Two writers with enough entries together to wrap the area, running at
  // once or one after the other (as a late start may make them).
  constexpr std::uint32_t kCount = 40000;
  std::uint64_t nBytes = 0;
  for (std::uint32_t seq = 0; seq < kCount; ++seq) nBytes += 2 * ExpectedEntry(0, seq).size();
  ASSERT_GT(nBytes, kDataLimit);
  for (const bool bOneAfterTheOther : {false, true}) {
    SCOPED_TRACE(bOneAfterTheOther ? "one after the other" : "at once");
    cttest::TempRoot root;
    CCommonTraceDataManager keeper;
    ASSERT_TRUE(keeper.Open());
    std::vector<int> pids;
    for (int i = 0; i < 2; ++i) {
      pids.push_back(
          cttest::SpawnChild("channel_writer", {std::to_string(i), std::to_string(kCount), "free"}));
      if (bOneAfterTheOther) {
        EXPECT_EQ(cttest::WaitChild(pids.back()), 0);
      }
    }
    if (!bOneAfterTheOther) {
      for (int pid : pids) EXPECT_EQ(cttest::WaitChild(pid), 0);
    }
    EXPECT_EQ(Peek::ReadOffset(keeper), 0u) << "writers never touch the read offset";
    const std::uint32_t dwWrite = Peek::WriteOffset(keeper);

    CollectingSink sink;
    CCommonTraceDataManager reader(&sink);
    EXPECT_EQ(Peek::ReadOffset(keeper), 8u);
    std::map<std::uint32_t, std::uint32_t> first, last;  // writer -> sequence numbers seen
    std::uint32_t dwOffset = 0, dwExpectedOffset = 8;
    while (std::uint8_t* pCopy = reader.ReadNext(dwOffset)) {
      const auto [dwWriter, dwSeq] = Identify(pCopy);
      EXPECT_EQ(dwOffset, dwExpectedOffset);
      EXPECT_TRUE(SameEntry(pCopy, ExpectedEntry(dwWriter, dwSeq)));
      if (last.count(dwWriter)) {
        EXPECT_GT(dwSeq, last[dwWriter]);
      }
      first.emplace(dwWriter, dwSeq);
      last[dwWriter] = dwSeq;
      std::uint32_t n;
      std::memcpy(&n, pCopy, 4);
      dwExpectedOffset += n;
      CCommonTraceDataManager::FreeMessage(pCopy);
    }
    EXPECT_EQ(dwExpectedOffset, dwWrite);
    ASSERT_FALSE(last.empty());
    // The newest entry is the last one of the writer that finished last; the
    // other one's may all lie in the lap before.
    std::uint32_t dwNewest = 0;
    for (auto [dwWriter, dwSeq] : last) dwNewest = std::max(dwNewest, dwSeq);
    EXPECT_EQ(dwNewest, kCount - 1);
    // Neither writer's first entry is left: the wrap overwrote them.
    for (auto [dwWriter, dwSeq] : first) EXPECT_GT(dwSeq, 0u) << dwWriter;
  }
}

// A new entry's terminator reaches past its end (4 bytes, and 4 more for
// its reserved field). A reader whose position lies there (the start of an
// unread entry of the old lap) is run over by it: the terminator clears at
// least the low half of that entry's size field. Old entries below and above
// 64 KiB, 2, 4 and 6 bytes past the new end, for the consuming reader and for
// a viewer: neither delivers a torn entry, and both count what they lost.
TEST(ChannelProcessesTest, TerminatorOverTheReadersOldEntryIsAnOverrun) {
  using trace_area::ReaderRole;
  constexpr std::uint32_t kFirst = 4000;  // the entry the reader reads first
  const std::uint32_t dwOld = kFirstEntry + kFirst;
  for (const std::uint32_t dwOldSize : {1000u, 80054u}) {
    for (const std::uint32_t dwPast : {2u, 4u, 6u}) {
      for (const ReaderRole role : {ReaderRole::kConsuming, ReaderRole::kViewer}) {
        SCOPED_TRACE(std::to_string(dwOldSize) + " at end + " + std::to_string(dwPast) +
                     (role == ReaderRole::kViewer ? ", viewer" : ", consuming"));
        cttest::TempRoot root;
        CCommonTraceDataManager keeper;
        ASSERT_TRUE(keeper.Open());
        CollectingSink sink;
        CCommonTraceDataManager reader(&sink, role);
        // The first lap: the entry the reader takes, the old entry it will
        // wait at, and more up to 3000 bytes below the limit.
        const std::string marker = root / "written";
        ASSERT_EQ(
            cttest::RunChild("sized_writer", {"1", marker, std::to_string(kFirst), std::to_string(dwOldSize),
                                              "fill:" + std::to_string(kDataLimit - 3000)}),
            0);
        const std::uint32_t dwFirstLap = static_cast<std::uint32_t>(std::stoul(cttest::ReadFile(marker)));
        std::uint32_t dwOffset = 0;
        std::uint8_t* pCopy = reader.ReadNext(dwOffset);
        ASSERT_NE(pCopy, nullptr);
        EXPECT_TRUE(SameEntry(pCopy, SizedEntry(1, 0, kFirst)));
        CCommonTraceDataManager::FreeMessage(pCopy);
        // The next entry wraps and ends dwPast bytes before the old entry.
        ASSERT_EQ(cttest::RunChild("sized_writer", {"2", marker, std::to_string(kFirst - dwPast)}), 0);
        ASSERT_EQ(Peek::WriteOffset(keeper), dwOld - dwPast);
        ASSERT_EQ(Peek::Get32(keeper, dwOld) & 0xFFFFu, 0u)
            << "the terminator cleared the old size field's low half";
        std::vector<std::vector<std::uint8_t>> got;
        auto readAll = [&] {
          while ((pCopy = reader.ReadNext(dwOffset)) != nullptr) {
            std::uint32_t n;
            std::memcpy(&n, pCopy, 4);
            got.emplace_back(pCopy, pCopy + n);
            CCommonTraceDataManager::FreeMessage(pCopy);
            ASSERT_LT(got.size(), 10u);
          }
        };
        readAll();
        // Entries after it go on in the new lap.
        ASSERT_EQ(cttest::RunChild("sized_writer", {"3", marker, "200", "300"}), 0);
        readAll();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_TRUE(SameEntry(got[0].data(), SizedEntry(2, 0, kFirst - dwPast)));
        EXPECT_TRUE(SameEntry(got[1].data(), SizedEntry(3, 0, 200)));
        EXPECT_TRUE(SameEntry(got[2].data(), SizedEntry(3, 1, 300)));
        // Everything of the first lap after the first entry was lost.
        EXPECT_EQ(reader.MissedEntries(), dwFirstLap - 1);
        EXPECT_EQ(reader.Overruns(), 1u);
      }
    }
  }
}

// A reader that has caught up waits where the next entry begins: an
// allocation there does not run it over, so writers never take the reader
// mutex for it.
TEST(ChannelProcessesTest, CaughtUpReaderIsNoOverrun) {
  cttest::TempRoot root;
  CCommonTraceDataManager keeper;
  ASSERT_TRUE(keeper.Open());
  ASSERT_TRUE(keeper.Open());
  CheckingSink sink;
  CCommonTraceDataManager reader(&sink);
  ASSERT_TRUE(reader.IsNotifying());
  reader.EnableNotification(true);
  constexpr int kPushWriters = 4;
  constexpr std::uint32_t kCount = 5000;
  std::vector<int> pids;
  for (int i = 0; i < kPushWriters; ++i) {
    pids.push_back(cttest::SpawnChild("channel_writer_no_push", {std::to_string(i), std::to_string(kCount)}));
  }
  for (int pid : pids) EXPECT_EQ(cttest::WaitChild(pid), 0) << "10 + the writer's pushes of the read offset";
  EXPECT_TRUE(cttest::WaitUntil([&] { return sink.m_nTotal.load() >= kPushWriters * kCount; }, 60000));
  reader.StopNotification();
  std::lock_guard<std::mutex> lock(sink.m_mutex);
  EXPECT_EQ(sink.m_nTotal.load(), std::uint64_t{kPushWriters} * kCount);
  EXPECT_EQ(sink.m_nWrongBytes, 0u);
  EXPECT_EQ(sink.m_nOutOfOrder, 0u);
  EXPECT_EQ(reader.MissedEntries(), 0u);
}

// args: marker file, entry count expected. A viewer following the writers:
// 0 when it got every entry of every writer once, intact and in order, and
// missed none.
CT_CHILD(following_viewer) {
  const auto nExpected = std::stoull(args.at(1));
  CheckingSink sink;
  CCommonTraceDataManager viewer(&sink, trace_area::ReaderRole::kViewer);
  if (!viewer.IsNotifying()) return 1;
  viewer.EnableNotification(true);
  cttest::WriteFile(args.at(0), "attached");
  if (!cttest::WaitUntil([&] { return sink.m_nTotal.load() >= nExpected; }, 60000)) return 2;
  platform::SleepMs(50);  // nothing more comes
  viewer.StopNotification();
  std::lock_guard<std::mutex> lock(sink.m_mutex);
  if (sink.m_nTotal.load() != nExpected) return 3;
  if (sink.m_nOutOfOrder != 0 || sink.m_nWrongBytes != 0 || sink.m_nForeign != 0) return 4;
  if (viewer.MissedEntries() != 0 || viewer.Overruns() != 0) return 5;
  return 0;
}

// Two viewers in processes of their own follow the same writers: each gets
// every entry, and neither moves the shared read offset.
TEST(ChannelProcessesTest, TwoViewersEachGetEveryEntry) {
  cttest::TempRoot root;
  CCommonTraceDataManager keeper;
  ASSERT_TRUE(keeper.Open());
  ASSERT_TRUE(keeper.Open());
  // Less than a lap in all, so that no viewer can be run over.
  constexpr int kViewWriters = 4;
  constexpr std::uint32_t kCount = 10000;
  std::uint64_t nBytes = 0;
  for (std::uint32_t seq = 0; seq < kCount; ++seq) nBytes += kViewWriters * ExpectedEntry(0, seq).size();
  ASSERT_LT(nBytes, kDataLimit - kFirstEntry);
  const std::string nTotal = std::to_string(kViewWriters * kCount);
  std::vector<int> viewers;
  for (int i = 0; i < 2; ++i) {
    const std::string marker = root / ("viewer" + std::to_string(i));
    viewers.push_back(cttest::SpawnChild("following_viewer", {marker, nTotal}));
    ASSERT_TRUE(cttest::WaitUntil([&] { return std::filesystem::exists(marker); }, 30000));
  }
  std::vector<int> writers;
  for (int i = 0; i < kViewWriters; ++i) {
    writers.push_back(
        cttest::SpawnChild("channel_writer", {std::to_string(i), std::to_string(kCount), "free"}));
  }
  for (int pid : writers) EXPECT_EQ(cttest::WaitChild(pid), 0);
  for (int pid : viewers) EXPECT_EQ(cttest::WaitChild(pid), 0) << "see following_viewer for the code";
  EXPECT_EQ(Peek::ReadOffset(keeper), 0u) << "viewers leave the shared read offset alone";
}

// A viewer that does not read while the writers go round more than once is
// run over: it goes on with the oldest entries still there and says how
// many it missed.
TEST(ChannelProcessesTest, LappedViewerCountsWhatItMissed) {
  cttest::TempRoot root;
  CCommonTraceDataManager keeper;
  ASSERT_TRUE(keeper.Open());
  ASSERT_TRUE(keeper.Open());
  CheckingSink sink(/*bGaps=*/true);
  CCommonTraceDataManager viewer(&sink, trace_area::ReaderRole::kViewer);
  ASSERT_TRUE(viewer.IsNotifying());
  constexpr std::uint32_t kCount = 150000;  // about two laps
  EXPECT_EQ(cttest::RunChild("channel_writer", {"1", std::to_string(kCount), "free"}), 0);
  viewer.EnableNotification(true);
  ASSERT_TRUE(cttest::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(sink.m_mutex);
        return sink.m_next[1] == kCount;
      },
      60000));
  viewer.StopNotification();
  std::lock_guard<std::mutex> lock(sink.m_mutex);
  EXPECT_EQ(sink.m_nWrongBytes, 0u);
  EXPECT_EQ(sink.m_nOutOfOrder, 0u);
  EXPECT_GT(viewer.MissedEntries(), 0u);
  EXPECT_EQ(sink.m_nTotal.load() + viewer.MissedEntries(), kCount);
  EXPECT_EQ(viewer.Overruns(), 1u);
  EXPECT_EQ(Peek::ReadOffset(keeper), 0u);
}

}  // namespace
