// Readers against a writer made from the ring's plain layout, which leaves
// the entries' reserved fields as it finds them.
#include "tests/channel/plain_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

#include "channel/trace_data_manager.h"
#include "channel_test_util.h"
#include "common/test_util.h"

namespace {

using namespace chtest;

CT_CHILD(mixed_writer) { return RunMixedWriter(args); }

// Every entry of both writers, each writer's in order and with its bytes.
class MixedSink : public CICommonTraceDataSink {
 public:
  bool OnTraceData(std::uint8_t*& pEntry, std::uint32_t) override {
    const auto [dwWriter, dwSeq] = Identify(pEntry);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (dwWriter != kLibraryWriter && dwWriter != kPlainWriter) {
      ++m_nBad;
    } else {
      if (dwSeq != m_next[dwWriter] || !SameEntry(pEntry, ExpectedEntry(dwWriter, dwSeq))) ++m_nBad;
      m_next[dwWriter] = dwSeq + 1;
    }
    m_nTotal.fetch_add(1);
    return true;
  }
  std::atomic<std::uint64_t> m_nTotal{0};
  std::mutex m_mutex;
  std::uint32_t m_next[3] = {};
  std::uint64_t m_nBad = 0;
};

// A lap and a half of the library's entries, then three laps of a plain
// writer's, then the library's again; the readers keep up (the writer waits
// for them after each batch, less than half a lap), so nothing is lost. The
// plain entries' reserved fields hold whatever the earlier laps left there:
// neither the consuming reader nor a viewer may take that for a sequence
// number and count entries as missed, or report an overrun.
TEST(PlainWriterTest, ReservedFieldLeftAsFoundCountsNoLoss) {
  cttest::TempRoot root;
  CCommonTraceDataManager keeper;  // holds the area and makes its data event
  ASSERT_TRUE(keeper.Open());
  ASSERT_TRUE(keeper.Open());
  MixedSink consumed, viewed;
  CCommonTraceDataManager consumer(&consumed);
  CCommonTraceDataManager viewer(&viewed, trace_area::ReaderRole::kViewer);
  ASSERT_TRUE(consumer.IsNotifying());
  ASSERT_TRUE(viewer.IsNotifying());
  consumer.EnableNotification(true);
  viewer.EnableNotification(true);

  // Entries of about 200 bytes: some 50 000 to a lap.
  constexpr std::uint32_t kLibrary = 75000, kPlain = 150000, kLibraryAgain = 5000;
  const int pid = cttest::SpawnChild(
      "mixed_writer", {root.path(), "lib:" + std::to_string(kLibrary), "plain:" + std::to_string(kPlain),
                       "lib:" + std::to_string(kLibraryAgain), "20000"});
  std::uint64_t nWritten = 0;
  for (int nBatch = 0; nWritten < kLibrary + kPlain + kLibraryAgain; ++nBatch) {
    const std::string name = std::to_string(nBatch);
    const std::string batch = root / ("batch" + name);
    ASSERT_TRUE(cttest::WaitUntil([&] { return std::filesystem::exists(batch); }, 120000)) << batch;
    nWritten = std::stoull(cttest::ReadFile(batch));
    ASSERT_TRUE(cttest::WaitUntil(
        [&] { return consumed.m_nTotal.load() >= nWritten && viewed.m_nTotal.load() >= nWritten; }, 120000))
        << "after " << nWritten << ": consumed " << consumed.m_nTotal.load() << ", viewed "
        << viewed.m_nTotal.load();
    cttest::WriteFile(root / ("go" + name), "");
  }
  EXPECT_EQ(cttest::WaitChild(pid), 0);
  consumer.StopNotification();
  viewer.StopNotification();
  for (auto* pReader : {&consumer, &viewer}) {
    SCOPED_TRACE(pReader == &viewer ? "viewer" : "consuming");
    MixedSink& sink = pReader == &viewer ? viewed : consumed;
    std::lock_guard<std::mutex> lock(sink.m_mutex);
    EXPECT_EQ(sink.m_nTotal.load(), nWritten);
    EXPECT_EQ(sink.m_nBad, 0u);
    EXPECT_EQ(sink.m_next[kLibraryWriter], kLibrary + kLibraryAgain);
    EXPECT_EQ(sink.m_next[kPlainWriter], kPlain);
    EXPECT_EQ(pReader->MissedEntries(), 0u);
    EXPECT_EQ(pReader->Overruns(), 0u);
    EXPECT_EQ(pReader->SkippedEntries(), 0u);
  }
}

}  // namespace
