// Another account may cut the ring's files short or plant something else
// under their names while processes hold them: processes started
// afterwards still trace into the same ring as the holders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "channel/trace_data_manager.h"
#include "channel_test_util.h"
#include "common/test_util.h"
#include "platform/file.h"
#include "platform/file_mapping.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/text.h"

namespace {

using namespace chtest;

constexpr int kClientRecords = 10;

std::string PathOf(const char16_t* name) { return platform::ObjectPath(support::ToUtf8(name)); }

// args: path, length or "link". What the other account does.
CT_CHILD(spoil_ring_file) {
  const std::string& path = args.at(0);
  if (args.at(1) == "link") {
    return symlink("/nonexistent", path.c_str()) == 0 ? 0 : 3;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW);
  if (fd < 0 || ftruncate(fd, std::stol(args.at(1))) != 0) return 4;
  close(fd);
  return 0;
}

// A client started after the damage: writes kClientRecords records as
// writer 2, and a viewer of its own reads the ring. Exit code: how many of
// them the viewer saw (kClientRecords: all).
CT_CHILD(late_client) {
  CCommonTraceDataManager writer;
  for (int i = 0; i < kClientRecords; ++i) WriteEntry(writer, 2, static_cast<std::uint32_t>(i));
  CollectingSink sink;
  CCommonTraceDataManager viewer(&sink, trace_area::ReaderRole::kViewer);
  int seen = 0;
  std::uint32_t dwOffset = 0;
  while (std::uint8_t* pCopy = viewer.ReadNext(dwOffset)) {
    if (Identify(pCopy).first == 2) ++seen;
    CCommonTraceDataManager::FreeMessage(pCopy);
  }
  return seen;
}

struct Damage {
  const char16_t* object;
  const char* how;  // a length to cut to, or "link"
};

class CutRingFileTest : public cttest::RootedTest, public ::testing::WithParamInterface<Damage> {};

// A holder that traces rarely has the area and both mutexes open; the
// other account cuts one of them (even the reader mutex, which writers
// touch only on an overrun) or, the holder's objects released, plants a
// link under a mutex's name.
TEST_P(CutRingFileTest, LateClientTracesIntoTheHoldersRing) {
  if (!platform::IsRoot()) GTEST_SKIP() << "needs a second account";
  const Damage damage = GetParam();
  const bool link = std::string(damage.how) == "link";
  // A link is planted before any process made the object (the other
  // account cannot remove root's file).
  std::unique_ptr<CCommonTraceDataManager> holder;
  struct stat before = {};
  if (link) {
    // The object folder as a machine has it (a fresh root has none yet).
    const std::string folder = platform::ObjectFolder();
    ASSERT_TRUE(platform::MakeDirectories(folder));
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
  } else {
    holder = std::make_unique<CCommonTraceDataManager>();
    ASSERT_TRUE(WriteEntry(*holder, 1, 0));
    ASSERT_EQ(stat(PathOf(damage.object).c_str(), &before), 0);
  }
  ASSERT_EQ(cttest::RunChild("spoil_ring_file", {PathOf(damage.object), damage.how},
                             {.as_user = cttest::kUnprivilegedUser}),
            0);

  EXPECT_EQ(cttest::WaitChild(cttest::SpawnChild("late_client"), 60000), kClientRecords)
      << "records of the late client that a viewer saw";

  if (!holder) holder = std::make_unique<CCommonTraceDataManager>();
  EXPECT_TRUE(WriteEntry(*holder, 1, 1)) << "the holder traces on";
  CollectingSink sink;
  CCommonTraceDataManager viewer(&sink, trace_area::ReaderRole::kViewer);
  int fromHolder = 0, fromClient = 0;
  std::uint32_t dwOffset = 0;
  while (std::uint8_t* pCopy = viewer.ReadNext(dwOffset)) {
    const auto id = Identify(pCopy);
    if (id == std::make_pair(1u, 1u)) ++fromHolder;
    if (id.first == 2) ++fromClient;
    CCommonTraceDataManager::FreeMessage(pCopy);
  }
  EXPECT_EQ(fromHolder, 1) << "the holder's record reaches new viewers";
  // Without a holder the ring went away with the late client.
  EXPECT_EQ(fromClient, link ? 0 : kClientRecords) << "one ring for the holder and the late client";
  struct stat after;
  ASSERT_EQ(lstat(PathOf(damage.object).c_str(), &after), 0);
  EXPECT_TRUE(S_ISREG(after.st_mode));
  if (!link) {
    EXPECT_EQ(after.st_ino, before.st_ino) << "made whole where it is, not replaced";
  }
  EXPECT_EQ(platform::SharedObjectProblem(support::ToUtf8(damage.object)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Damages, CutRingFileTest,
    ::testing::Values(Damage{trace_area::kAreaName, "0"}, Damage{trace_area::kAreaName, "7"},
                      Damage{trace_area::kWriterMutexName, "0"}, Damage{trace_area::kWriterMutexName, "7"},
                      Damage{trace_area::kReaderMutexName, "0"}, Damage{trace_area::kReaderMutexName, "7"},
                      Damage{trace_area::kWriterMutexName, "link"},
                      Damage{trace_area::kReaderMutexName, "link"}),
    [](const auto& info) {
      // KELD_TRACE_WRITER_MUTEX cut to 0: WRITER_MUTEX_0
      std::string name = support::ToUtf8(info.param.object);
      return name.substr(name.find("TRACE_") + 6) + "_" + info.param.how;
    });

}  // namespace
