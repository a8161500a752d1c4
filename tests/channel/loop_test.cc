// The reader's notification loop: delivery through the gate, keeping or
// freeing copies, stopping and restarting.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "channel/trace_data_manager.h"
#include "channel_test_util.h"
#include "common/test_util.h"
#include "platform/paths.h"
#include "platform/thread.h"

namespace {

using namespace chtest;

class LoopTest : public cttest::RootedTest {
 protected:
  // A writer whose area and data event exist, so that a reader made now
  // gets its loop.
  void SetUp() override {
    ASSERT_TRUE(writer_.Open());
    ASSERT_TRUE(writer_.Open());
  }

  // No delivery may happen while the gate is closed; there is nothing to
  // wait for, so this gives the loop a moment in which it could go wrong.
  static void Linger() { platform::SleepMs(50); }

  CCommonTraceDataManager writer_;
};

TEST_F(LoopTest, WaitingEntriesAreDeliveredWhenTheGateOpensAndNotBefore) {
  for (std::uint32_t seq = 0; seq < 3; ++seq) ASSERT_TRUE(WriteEntry(writer_, 1, seq));
  CollectingSink sink;
  CCommonTraceDataManager reader(&sink);
  ASSERT_TRUE(reader.IsNotifying());
  Linger();
  EXPECT_EQ(sink.Count(), 0u);
  EXPECT_EQ(Peek::ReadOffset(writer_), 8u) << "a closed gate leaves the entries in the area";

  reader.EnableNotification(true);
  ASSERT_TRUE(cttest::WaitUntil([&] { return sink.Count() == 3; }));
  const auto entries = sink.Entries();
  std::uint32_t dwOffset = 8;
  for (std::uint32_t seq = 0; seq < 3; ++seq) {
    EXPECT_TRUE(SameEntry(entries[seq].bytes.data(), ExpectedEntry(1, seq)));
    EXPECT_EQ(entries[seq].dwOffset, dwOffset);
    dwOffset += static_cast<std::uint32_t>(entries[seq].bytes.size());
  }

  // Closed again: new entries wait in the area until it reopens.
  reader.EnableNotification(false);
  // An entry that may already have been taken in the moment before the
  // gate closed is allowed; everything after it waits.
  ASSERT_TRUE(WriteEntry(writer_, 1, 3));
  Linger();
  const std::size_t nBefore = sink.Count();
  const std::uint32_t dwRead = Peek::ReadOffset(writer_);
  for (std::uint32_t seq = 4; seq < 8; ++seq) ASSERT_TRUE(WriteEntry(writer_, 1, seq));
  Linger();
  EXPECT_EQ(sink.Count(), nBefore);
  EXPECT_EQ(Peek::ReadOffset(writer_), dwRead);
  reader.EnableNotification(true);
  ASSERT_TRUE(cttest::WaitUntil([&] { return sink.Count() == 8; }));
  const auto all = sink.Entries();
  for (std::uint32_t seq = 0; seq < 8; ++seq)
    EXPECT_EQ(Identify(all[seq].bytes.data()), std::make_pair(1u, seq));
}

// A listener that takes some copies keeps them intact; the loop frees the
// others (the sanitizer build shows a leak or a double free otherwise).
TEST_F(LoopTest, ListenerMayKeepTheCopy) {
  struct KeepingSink : CICommonTraceDataSink {
    bool OnTraceData(std::uint8_t*& pEntry, std::uint32_t) override {
      if (Identify(pEntry).second % 2 == 0) {
        kept.push_back(pEntry);
        pEntry = nullptr;
      }
      thread_ids.push_back(platform::ThreadId());
      count.fetch_add(1);
      return true;
    }
    std::vector<std::uint8_t*> kept;
    std::vector<std::uint32_t> thread_ids;
    std::atomic<int> count{0};
  } sink;
  {
    CCommonTraceDataManager reader(&sink);
    reader.EnableNotification(true);
    for (std::uint32_t seq = 0; seq < 10; ++seq) ASSERT_TRUE(WriteEntry(writer_, 2, seq));
    ASSERT_TRUE(cttest::WaitUntil([&] { return sink.count.load() == 10; }));
  }
  ASSERT_EQ(sink.kept.size(), 5u);
  for (std::size_t i = 0; i < sink.kept.size(); ++i) {
    EXPECT_TRUE(SameEntry(sink.kept[i], ExpectedEntry(2, static_cast<std::uint32_t>(2 * i))));
    CCommonTraceDataManager::FreeMessage(sink.kept[i]);
  }
  // Delivered on the loop's own thread.
  for (std::uint32_t tid : sink.thread_ids) EXPECT_NE(tid, platform::ThreadId());
}

TEST_F(LoopTest, StopWithClosedGateEndsTheLoopAndLaterEnableDoesNothing) {
  CollectingSink sink;
  CCommonTraceDataManager reader(&sink);
  ASSERT_TRUE(reader.IsNotifying());
  reader.StopNotification();
  EXPECT_FALSE(reader.IsNotifying());
  reader.StopNotification();  // nothing started: returns at once
  reader.EnableNotification(true);
  ASSERT_TRUE(WriteEntry(writer_, 1, 0));
  Linger();
  EXPECT_EQ(sink.Count(), 0u);
  EXPECT_EQ(Peek::ReadOffset(writer_), 8u);
  // Direct reading still works.
  std::uint32_t dwOffset = 0;
  std::uint8_t* pCopy = reader.ReadNext(dwOffset);
  ASSERT_NE(pCopy, nullptr);
  CCommonTraceDataManager::FreeMessage(pCopy);
}

TEST_F(LoopTest, StopEndsTheLoopWhileWritersNeverPause) {
  CollectingSink sink;
  CCommonTraceDataManager reader(&sink);
  reader.EnableNotification(true);
  std::atomic<bool> bStop{false};
  std::thread flood([&] {
    CCommonTraceDataManager writer;
    for (std::uint32_t seq = 0; !bStop.load(); ++seq) WriteEntry(writer, 3, seq);
  });
  ASSERT_TRUE(cttest::WaitUntil([&] { return sink.Count() > 1000; }));
  reader.StopNotification();
  EXPECT_FALSE(reader.IsNotifying());
  const std::size_t nAfterStop = sink.Count();
  Linger();
  EXPECT_EQ(sink.Count(), nAfterStop);
  bStop = true;
  flood.join();
}

// A reader that created the area itself has no data event yet, so it starts
// without a loop; Restart makes the event and starts one.
TEST(LoopStartTest, ReaderThatCreatedTheAreaGetsItsLoopOnRestart) {
  cttest::TempRoot root;
  CollectingSink sink;
  CCommonTraceDataManager reader(&sink);
  EXPECT_FALSE(reader.IsNotifying());
  reader.StopNotification();  // no loop: returns at once
  reader.Restart();
  ASSERT_TRUE(reader.IsNotifying());
  reader.EnableNotification(true);
  CCommonTraceDataManager writer;
  for (std::uint32_t seq = 0; seq < 4; ++seq) ASSERT_TRUE(WriteEntry(writer, 5, seq));
  ASSERT_TRUE(cttest::WaitUntil([&] { return sink.Count() == 4; }));
}

TEST_F(LoopTest, RestartGivesANewClosedGateAndDropsTheUnread) {
  CollectingSink sink;
  CCommonTraceDataManager reader(&sink);
  reader.EnableNotification(true);
  ASSERT_TRUE(WriteEntry(writer_, 1, 0));
  ASSERT_TRUE(cttest::WaitUntil([&] { return sink.Count() == 1; }));
  reader.EnableNotification(false);
  ASSERT_TRUE(WriteEntry(writer_, 1, 1));
  Linger();
  reader.Restart();
  ASSERT_TRUE(reader.IsNotifying());
  ASSERT_TRUE(WriteEntry(writer_, 1, 2));
  Linger();
  const std::size_t nBefore = sink.Count();
  EXPECT_LE(nBefore, 2u);
  reader.EnableNotification(true);
  ASSERT_TRUE(cttest::WaitUntil([&] { return sink.Count() == nBefore + 1; }));
  const auto entries = sink.Entries();
  EXPECT_EQ(Identify(entries.back().bytes.data()), std::make_pair(1u, 2u));
  EXPECT_EQ(entries.back().dwOffset, 8u);
}

}  // namespace
