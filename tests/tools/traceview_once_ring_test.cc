// traceview --once on a ring whose header contradicts its entries, as
// another account leaves it by cutting the file and growing it again: the
// entries from offset 8 read as zeros while the write offset lies far
// beyond. The listing goes on where the writers write, shows the entries
// that follow and says what it passed over, instead of showing nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

constexpr std::uint32_t kFarWriteOffset = 382000;

// Empties the area from offset 8 up to a write offset far beyond, the lap
// count left as it is: what a cut file grown again shows.
CT_CHILD(contradict_ring) {
  platform::FileMapping area;
  if (!area.Open(support::ToUtf8(kAreaName), kMappingSize)) return 1;
  auto* pView = static_cast<std::uint8_t*>(area.data());
  std::memset(pView + kFirstEntry, 0, kFarWriteOffset + 64 - kFirstEntry);
  Store32(pView, kWriteOffsetPos, kFarWriteOffset);
  return 0;
}

class TraceviewOnceRingTest : public cttest::RootedTest {};

TEST_F(TraceviewOnceRingTest, ListingGoesOnWhereTheWritersWriteAfterAContradictingHeader) {
  CCommonTraceDataManager writer;
  ASSERT_TRUE(writer.Open());
  TRACE_DATA head{};
  head.dwProcessId = 77;
  head.dwLevel = 4;
  head.dtTime = 45292.5;
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(writer.Write(&head, u"f.cc", u"Func", u"before"));
  ASSERT_EQ(cttest::RunChild("contradict_ring", {}, {.as_user = cttest::kUnprivilegedUser}), 0);

  // A client goes on writing while the listing runs, as they do.
  std::atomic<bool> bStop{false};
  std::thread client([&] {
    for (std::uint32_t n = 0; !bStop.load(); ++n) {
      writer.Write(&head, u"f.cc", u"Func", u"after " + support::FromUtf8(std::to_string(n)));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const int pid = StartTool("traceview", root_ / "once.out", root_ / "once.err", {"--once"});
  ASSERT_GT(pid, 0);
  const int nExit = cttest::WaitChild(pid, 60000);
  bStop = true;
  client.join();

  const std::string strOut = cttest::ReadFile(root_ / "once.out");
  const std::string strErr = cttest::ReadFile(root_ / "once.err");
  EXPECT_EQ(nExit, 0) << strErr;
  EXPECT_NE(strOut.find(" after "), std::string::npos) << "entries written after the header was emptied\n"
                                                       << strErr;
  EXPECT_EQ(strOut.find(" before "), std::string::npos) << "the emptied entries are gone";
  EXPECT_EQ(strErr.find(" 0 entries shown"), std::string::npos) << strErr;
  // What was passed over is said as it happens and in the summary.
  // At least the emptied bytes from 8 to the write offset the child left.
  const auto said = strErr.find(" bytes passed over: the area's header did not match its entries");
  ASSERT_NE(said, std::string::npos) << strErr;
  const auto begin = strErr.rfind(' ', said - 1) + 1;
  EXPECT_GE(std::stoull(strErr.substr(begin, said - begin)), kFarWriteOffset - kFirstEntry) << strErr;
  const auto summary = strErr.find(" entries shown");
  ASSERT_NE(summary, std::string::npos) << strErr;
  EXPECT_NE(strErr.find(" bytes passed over", summary), std::string::npos) << strErr;
}

}  // namespace
