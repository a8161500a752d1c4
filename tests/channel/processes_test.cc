// Writers and the reader in separate processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "channel/trace_data_manager.h"
#include "channel_test_util.h"
#include "common/test_util.h"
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
  PeekManager writer;
  if (!writer.Open()) return 1;
  for (std::uint32_t seq = 0; seq < dwCount; ++seq) {
    while (bPace && writer.ReadOffset() != 0 && Lead(writer.WriteOffset(), writer.ReadOffset()) > kMaxLead) {
      platform::SleepMs(1);
    }
    if (!WriteEntry(writer, dwWriter, seq)) return 2;
  }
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

TEST(ChannelProcessesTest, ReaderGetsEveryEntryOfEveryWriterOnceInOrder) {
  cttest::TempRoot root;
  PeekManager keeper;  // holds the area and makes its data event
  ASSERT_TRUE(keeper.Open());
  ASSERT_TRUE(keeper.Open());
  CheckingSink sink;
  CCommonTraceDataManager reader(&sink);
  ASSERT_TRUE(reader.IsNotifying());
  reader.EnableNotification(true);

  std::vector<int> pids;
  for (int i = 0; i < kWriters; ++i) {
    pids.push_back(cttest::SpawnChild("channel_writer", {std::to_string(i), std::to_string(kEntriesPerWriter), "pace"}));
  }
  for (int pid : pids) EXPECT_EQ(cttest::WaitChild(pid), 0);
  const std::uint64_t nExpected = std::uint64_t{kWriters} * kEntriesPerWriter;
  EXPECT_TRUE(cttest::WaitUntil([&] { return sink.m_nTotal.load() >= nExpected; }, 60000));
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
  PeekManager keeper;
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
    pids.push_back(cttest::SpawnChild("channel_writer", {std::to_string(i), std::to_string(kEntriesPerWriter), "free"}));
  }
  EXPECT_TRUE(cttest::WaitUntil([&] { return sink.m_bHolding.load(); }, 60000));
  // An overrun puts the read offset back to the entry that spans it.
  const std::uint32_t dwAfterFirst = kFirstEntry + sink.m_dwFirstSize;
  EXPECT_TRUE(cttest::WaitUntil([&] { return keeper.ReadOffset() < dwAfterFirst; }, 60000));
  sink.m_bRelease = true;
  for (int pid : pids) EXPECT_EQ(cttest::WaitChild(pid), 0);
  // The last commit wakes the reader once more, and it reads up to the end.
  EXPECT_TRUE(cttest::WaitUntil([&] { return keeper.ReadOffset() == keeper.WriteOffset(); }, 60000));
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
    PeekManager keeper;
    ASSERT_TRUE(keeper.Open());
    std::vector<int> pids;
    for (int i = 0; i < 2; ++i) {
      pids.push_back(cttest::SpawnChild("channel_writer", {std::to_string(i), std::to_string(kCount), "free"}));
      if (bOneAfterTheOther) {
        EXPECT_EQ(cttest::WaitChild(pids.back()), 0);
      }
    }
    if (!bOneAfterTheOther) {
      for (int pid : pids) EXPECT_EQ(cttest::WaitChild(pid), 0);
    }
    EXPECT_EQ(keeper.ReadOffset(), 0u) << "writers never touch the read offset";
    const std::uint32_t dwWrite = keeper.WriteOffset();

    CollectingSink sink;
    CCommonTraceDataManager reader(&sink);
    EXPECT_EQ(keeper.ReadOffset(), 8u);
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

}  // namespace
