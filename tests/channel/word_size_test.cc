// One ring for both word sizes: a 32-bit writer with a 64-bit reader and the
// reverse. The 32-bit build runs this against the 64-bit build's program,
// which runs the other side as a child.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "channel/trace_data_manager.h"
#include "channel_test_util.h"
#include "common/test_util.h"
#include "platform/event.h"
#include "platform/thread.h"

namespace {

using namespace chtest;

constexpr std::uint32_t kEntries = 3000;
constexpr char kReaderReady[] = "Global\\ct_word_size_reader_ready";

// Counts entries of writer 0 that arrive in order with the bytes they must have.
class InOrderSink : public CICommonTraceDataSink {
 public:
  bool OnTraceData(std::uint8_t*& pEntry, std::uint32_t) override {
    const auto [dwWriter, dwSeq] = Identify(pEntry);
    if (dwWriter == 0 && dwSeq == m_nNext.load() && SameEntry(pEntry, ExpectedEntry(0, dwSeq))) {
      m_nNext.fetch_add(1);
    } else {
      m_nBad.fetch_add(1);
    }
    return true;
  }
  std::atomic<std::uint32_t> m_nNext{0};
  std::atomic<std::uint32_t> m_nBad{0};
};

// Writes entries, never more than a lap ahead of an attached reader.
bool WriteEntries(std::uint32_t dwCount) {
  CCommonTraceDataManager writer;
  if (!writer.Open()) return false;
  for (std::uint32_t seq = 0; seq < dwCount; ++seq) {
    if (!WriteEntry(writer, 0, seq)) return false;
  }
  return true;
}

CT_CHILD(word_size_writer) {
  return WriteEntries(static_cast<std::uint32_t>(std::stoul(args.at(0)))) ? 0 : 1;
}

// Exit code 0 when every entry arrived in order and intact.
CT_CHILD(word_size_reader) {
  const auto dwCount = static_cast<std::uint32_t>(std::stoul(args.at(0)));
  auto ready = platform::Event::OpenNamed(kReaderReady);
  if (!ready) return 2;
  InOrderSink sink;
  CCommonTraceDataManager reader(&sink);
  if (!reader.IsNotifying()) return 3;
  reader.EnableNotification(true);
  ready->Set();
  cttest::WaitUntil([&] { return sink.m_nNext.load() >= dwCount || sink.m_nBad.load() > 0; }, 60000);
  reader.StopNotification();
  if (sink.m_nBad.load() > 0) return 4;
  return sink.m_nNext.load() == dwCount ? 0 : 5;
}

// The program of the other word size, or empty (the test is then skipped).
std::string Peer() {
#ifdef CT_WORD_SIZE_PEER
  const std::string peer = CT_WORD_SIZE_PEER;
  std::ifstream elf(peer, std::ios::binary);
  char ident[5] = {};
  // EI_CLASS: 1 for 32-bit, 2 for 64-bit programs.
  const char other = sizeof(void*) == 4 ? 2 : 1;
  if (elf.read(ident, sizeof ident) &&
      std::memcmp(ident,
                  "\x7f"
                  "ELF",
                  4) == 0 &&
      ident[4] == other)
    return peer;
  return {};
#else
  return {};
#endif
}

class WordSizeTest : public cttest::RootedTest {
 protected:
  void SetUp() override {
    peer_.program = Peer();
#ifdef CT_WORD_SIZE_PEER
    // CI builds both: a missing partner there is a fault, not a reason to skip.
    if (peer_.program.empty() && std::getenv("CI") != nullptr) {
      FAIL() << "no program of the other word size at " << CT_WORD_SIZE_PEER;
    }
#endif
    if (peer_.program.empty()) GTEST_SKIP() << "no build of the other word size to run against";
  }
  cttest::ChildOptions peer_;
};

TEST_F(WordSizeTest, ThisReaderGetsEveryEntryOfAWriterOfTheOtherWordSize) {
  CCommonTraceDataManager keeper;
  ASSERT_TRUE(keeper.Open());
  InOrderSink sink;
  CCommonTraceDataManager reader(&sink);
  ASSERT_TRUE(reader.IsNotifying());
  reader.EnableNotification(true);
  EXPECT_EQ(cttest::RunChild("word_size_writer", {std::to_string(kEntries)}, peer_), 0) << peer_.program;
  EXPECT_TRUE(
      cttest::WaitUntil([&] { return sink.m_nNext.load() >= kEntries || sink.m_nBad.load() > 0; }, 60000));
  reader.StopNotification();
  EXPECT_EQ(sink.m_nNext.load(), kEntries);
  EXPECT_EQ(sink.m_nBad.load(), 0u);
}

TEST_F(WordSizeTest, AReaderOfTheOtherWordSizeGetsEveryEntryOfThisWriter) {
  CCommonTraceDataManager keeper;
  ASSERT_TRUE(keeper.Open());
  auto ready = platform::Event::CreateNamed(kReaderReady, true, false);
  ASSERT_TRUE(ready);
  const int pid = cttest::SpawnChild("word_size_reader", {std::to_string(kEntries)}, peer_);
  ASSERT_EQ(ready->Wait(30000), 0) << "the reader of " << peer_.program << " did not attach";
  EXPECT_TRUE(WriteEntries(kEntries));
  EXPECT_EQ(cttest::WaitChild(pid), 0);
}

}  // namespace
