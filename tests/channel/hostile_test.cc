// Every process on the machine may write the area and may die at any
// moment: no content of the area may make a writer or the reader leave the
// area, loop without end or crash, and a dead process stops nobody.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "channel/trace_data_manager.h"
#include "channel_test_util.h"
#include "common/test_util.h"
#include "platform/file_mapping.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "support/text.h"

namespace {

using namespace chtest;

class HostileTest : public cttest::RootedTest {
 protected:
  void SetUp() override { ASSERT_TRUE(writer_.Open()); }

  void PutEntry(std::uint32_t dwPos, const std::vector<std::uint8_t>& bytes) {
    std::memcpy(Peek::View(writer_) + dwPos, bytes.data(), bytes.size());
  }

  // The next entry's (writer, sequence), or (0, 0) when there is none.
  std::pair<std::uint32_t, std::uint32_t> Next(CCommonTraceDataManager& reader,
                                               std::uint32_t* pOffset = nullptr) {
    std::uint32_t dwOffset = 0;
    std::uint8_t* pCopy = reader.ReadNext(dwOffset);
    if (!pCopy) return {0, 0};
    auto id = Identify(pCopy);
    EXPECT_TRUE(SameEntry(pCopy, ExpectedEntry(id.first, id.second)));
    CCommonTraceDataManager::FreeMessage(pCopy);
    if (pOffset) *pOffset = dwOffset;
    return id;
  }

  CCommonTraceDataManager writer_;
};

using Id = std::pair<std::uint32_t, std::uint32_t>;

TEST_F(HostileTest, BadWriteOffsetCountsAsWrapped) {
  const std::uint32_t bad[] = {0,          2,          6,         7, 9, 1001, kDataLimit, kDataLimit + 2,
                               0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF};
  for (std::uint32_t dwBad : bad) {
    Peek::Put32(writer_, 0, dwBad);
    ASSERT_TRUE(WriteEntry(writer_, 1, 5)) << dwBad;
    const std::uint32_t n = static_cast<std::uint32_t>(ExpectedEntry(1, 5).size());
    EXPECT_EQ(Peek::Get32(writer_, 8), n) << dwBad;
    EXPECT_EQ(Peek::WriteOffset(writer_), 8 + n) << dwBad;
    EXPECT_EQ(Peek::Get32(writer_, 8 + n), 0u) << dwBad;
  }
  EXPECT_EQ(Peek::ReadOffset(writer_), 0u);
}

TEST_F(HostileTest, BadReadOffsetSendsTheReaderToTheStart) {
  for (std::uint32_t seq = 0; seq < 3; ++seq) ASSERT_TRUE(WriteEntry(writer_, 1, seq));
  CollectingSink sink;
  CCommonTraceDataManager reader(&sink);
  const std::uint32_t bad[] = {0, 1, 4, 7, 9, 101, kDataLimit, kDataLimit + 1, 0xFFFFFFFF};
  for (std::uint32_t dwBad : bad) {
    Peek::Put32(writer_, 4, dwBad);
    std::uint32_t dwOffset = 0;
    EXPECT_EQ(Next(reader, &dwOffset), Id(1, 0)) << dwBad;
    EXPECT_EQ(dwOffset, 8u);
    EXPECT_EQ(Next(reader), Id(1, 1)) << dwBad;
  }
}

// A corrupt size field before the write offset leaves no way to find the
// next entry: the reading ends there and goes on where the writers write.
TEST_F(HostileTest, CorruptEntryEndsTheReadingAndTheReaderGoesOnAtTheWriteOffset) {
  CollectingSink sink;
  CCommonTraceDataManager reader(&sink);
  for (std::uint32_t seq = 0; seq < 3; ++seq) ASSERT_TRUE(WriteEntry(writer_, 1, seq));
  const std::uint32_t dwSecond = 8 + static_cast<std::uint32_t>(ExpectedEntry(1, 0).size());
  ASSERT_EQ(Next(reader), Id(1, 0));
  constexpr std::uint32_t kAcrossWriteOffset = 1;  // worked out at the time
  const std::uint32_t bad[] = {
      2,
      53,
      55,
      57,
      0xFFFFFFFF,
      0x80000000,
      kDataLimit - dwSecond,      // ends at the limit
      kDataLimit - dwSecond + 2,  // past it
      kAcrossWriteOffset,
  };
  std::uint32_t dwSeq = 3;
  for (std::uint32_t dwBad : bad) {
    if (dwBad == kAcrossWriteOffset) dwBad = Peek::WriteOffset(writer_) - dwSecond + 2;
    Peek::Put32(writer_, 4, dwSecond);
    Peek::Put32(writer_, dwSecond, dwBad);
    EXPECT_EQ(Next(reader), Id(0, 0)) << dwBad;
    EXPECT_EQ(Peek::ReadOffset(writer_), Peek::WriteOffset(writer_)) << dwBad;
    ASSERT_TRUE(WriteEntry(writer_, 1, dwSeq));
    EXPECT_EQ(Next(reader), Id(1, dwSeq)) << dwBad;
    ++dwSeq;
  }
}

// Past the write offset (the writers' previous lap) a corrupt entry ends
// the lap like its terminator: the reader goes on at offset 8.
TEST_F(HostileTest, CorruptOldLapEntrySendsTheReaderToTheStart) {
  CollectingSink sink;
  CCommonTraceDataManager reader(&sink);
  // New lap: one entry at 8. Old lap: three entries from offset 5000.
  const auto current = ExpectedEntry(2, 0);
  PutEntry(8, current);
  Peek::Put32(writer_, 0, 8 + static_cast<std::uint32_t>(current.size()));
  std::uint32_t dwPos = 5000;
  std::vector<std::uint32_t> positions;
  for (std::uint32_t seq = 0; seq < 3; ++seq) {
    positions.push_back(dwPos);
    const auto old = ExpectedEntry(1, seq);
    PutEntry(dwPos, old);
    dwPos += static_cast<std::uint32_t>(old.size());
  }
  for (std::uint32_t dwBad : {2u, 55u, 0xFFFFFFF0u, kDataLimit}) {
    Peek::Put32(writer_, positions[1], dwBad);
    Peek::Put32(writer_, 4, positions[0]);
    EXPECT_EQ(Next(reader), Id(1, 0)) << dwBad;
    EXPECT_EQ(Next(reader), Id(2, 0)) << dwBad;
    EXPECT_EQ(Next(reader), Id(0, 0)) << dwBad;
  }
}

// An entry whose three strings do not end exactly at its size is not as
// writers make it (a torn or overwritten size field gives such a copy): the
// reader does not deliver it. Parsing such bytes still stays inside them.
TEST_F(HostileTest, EntryWhoseStringsDoNotEndAtItsSizeIsNotDelivered) {
  CollectingSink sink;
  CCommonTraceDataManager reader(&sink);
  struct Case {
    std::u16string units;  // everything after the head, as stored
    std::u16string_view message, function, file;
    bool bDelivered;
  } cases[] = {
      {std::u16string(u"abcd", 4), u"abcd", u"", u"", false},
      {std::u16string(u"ab\0cd", 5), u"ab", u"cd", u"", false},
      {std::u16string(u"a\0b\0cd", 6), u"a", u"b", u"cd", false},
      {std::u16string(u"a\0b\0c\0junk", 10), u"a", u"b", u"c", false},
      {std::u16string(u"a\0b\0c\0\0", 7), u"a", u"b", u"c", false},
      {std::u16string(u"\0\0\0", 3), u"", u"", u"", true},
      {std::u16string(u"msg\0fn\0file\0", 12), u"msg", u"fn", u"file", true},
  };
  const TRACE_DATA head = MakeHead(4, 4);
  for (const Case& c : cases) {
    const std::uint32_t n = 48 + 2 * static_cast<std::uint32_t>(c.units.size());
    std::vector<std::uint8_t> bytes(n, 0);
    std::memcpy(bytes.data(), &n, 4);
    std::memcpy(bytes.data() + 8, &head, 40);
    std::memcpy(bytes.data() + 48, c.units.data(), c.units.size() * 2);
    trace_area::TraceEntryView view;
    ASSERT_TRUE(trace_area::ParseTraceEntry(bytes.data(), &view));
    EXPECT_EQ(view.strMessage, c.message);
    EXPECT_EQ(view.strFunction, c.function);
    EXPECT_EQ(view.strFile, c.file);
    // Every view lies inside the bytes.
    for (std::u16string_view s : {view.strMessage, view.strFunction, view.strFile}) {
      EXPECT_GE(reinterpret_cast<const std::uint8_t*>(s.data()), bytes.data() + 48);
      EXPECT_LE(reinterpret_cast<const std::uint8_t*>(s.data() + s.size()), bytes.data() + n);
    }
    EXPECT_EQ(trace_area::StringsEndAtSize(bytes.data(), n), c.bDelivered);

    const std::uint32_t dwAt = Peek::WriteOffset(writer_);
    PutEntry(dwAt, bytes);
    Peek::Put32(writer_, dwAt + n, 0);
    Peek::Put32(writer_, 0, dwAt + n);
    std::uint32_t dwOffset = 0;
    std::uint8_t* pCopy = reader.ReadNext(dwOffset);
    EXPECT_EQ(pCopy != nullptr, c.bDelivered) << support::ToUtf8(c.units);
    if (pCopy) {
      EXPECT_EQ(dwOffset, dwAt);
      EXPECT_EQ(std::memcmp(pCopy, bytes.data(), n), 0);
    }
    CCommonTraceDataManager::FreeMessage(pCopy);
    // Either way the reader goes on with the next entry written.
    ASSERT_TRUE(WriteEntry(writer_, 1, 3));
    EXPECT_EQ(Next(reader), Id(1, 3));
  }
}

// Random headers and entries, near the start and near the end of the area:
// every read ends, every copy is a sane entry inside the area, every write
// lands inside it.
TEST_F(HostileTest, RandomContentsNeverLeadOutsideTheAreaOrIntoEndlessReading) {
  CollectingSink sink;
  CCommonTraceDataManager reader(&sink);
  std::mt19937 rng(20240101);
  auto pick = [&](std::initializer_list<std::uint32_t> values) {
    return *(values.begin() + std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(rng));
  };
  const std::uint32_t kWindow = 16384;
  const std::uint32_t windows[] = {0, kDataLimit - kWindow};
  auto randomPos = [&]() -> std::uint32_t {
    const std::uint32_t base = windows[rng() % 2];
    std::uint32_t pos = base + rng() % kWindow;
    if (rng() % 4) pos &= ~1u;  // mostly even
    return pos;
  };
  for (int iter = 0; iter < 1500; ++iter) {
    std::memset(Peek::View(writer_), 0, kWindow);
    std::memset(Peek::View(writer_) + kDataLimit - kWindow, 0, kWindow + 8);
    const int nEntries = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < nEntries; ++i) {
      const std::uint32_t pos = std::max<std::uint32_t>(8, randomPos()) & ~1u;
      if (pos + 4 > kDataLimit) continue;
      const std::uint32_t size =
          pick({0u, 2u, 53u, 54u, 55u, 56u, 60u, 200u, 0xFFFFFFFFu, static_cast<std::uint32_t>(rng() % 400),
                kDataLimit - pos, kDataLimit - pos - 2, static_cast<std::uint32_t>(rng())});
      Peek::Put32(writer_, pos, size);
      // Random string bytes behind it, zeros or none.
      for (std::uint32_t b = pos + 48; b < std::min<std::uint32_t>(pos + 48 + rng() % 120, kDataLimit); ++b) {
        Peek::View(writer_)[b] = (rng() % 3 == 0) ? 0 : static_cast<std::uint8_t>(rng());
      }
    }
    Peek::Put32(writer_, 0, rng() % 3 ? randomPos() : pick({0u, 1u, kDataLimit, 0xFFFFFFFFu}));
    Peek::Put32(writer_, 4, rng() % 3 ? randomPos() : pick({0u, 3u, kDataLimit - 1, 0xFFFFFFFFu}));

    int nRead = 0;
    std::uint32_t dwOffset = 0;
    while (std::uint8_t* pCopy = reader.ReadNext(dwOffset)) {
      ASSERT_LT(++nRead, 2000) << "reading does not end, iteration " << iter;
      std::uint32_t n;
      std::memcpy(&n, pCopy, 4);
      EXPECT_GE(n, kMinEntrySize);
      EXPECT_EQ(n % 2, 0u);
      EXPECT_GE(dwOffset, kFirstEntry);
      EXPECT_LT(static_cast<std::uint64_t>(dwOffset) + n, kDataLimit);
      trace_area::TraceEntryView view;
      EXPECT_TRUE(trace_area::ParseTraceEntry(pCopy, &view));
      EXPECT_LE(view.strMessage.size() + view.strFunction.size() + view.strFile.size(), (n - 48) / 2);
      CCommonTraceDataManager::FreeMessage(pCopy);
    }
    ASSERT_TRUE(WriteEntry(writer_, 1, static_cast<std::uint32_t>(iter)));
    const std::uint32_t dwWrite = Peek::WriteOffset(writer_);
    EXPECT_GE(dwWrite, kFirstEntry + kMinEntrySize);
    EXPECT_LT(dwWrite, kDataLimit);
    EXPECT_EQ(Peek::Get32(writer_, dwWrite), 0u);
  }
}

// --- Processes that die at the worst moment -------------------------------

void WaitForFile(const std::string& path) {
  ASSERT_TRUE(cttest::WaitUntil([&] { return std::filesystem::exists(path); }, 30000)) << path;
}

[[noreturn]] void HangForever() {
  for (;;) platform::SleepMs(1000);
}

CT_CHILD(allocate_and_hang) {
  CCommonTraceDataManager writer;
  if (!writer.Open()) return 1;
  if (Peek::AllocateEntry(writer, static_cast<std::uint32_t>(std::stoul(args.at(1)))) == 0) return 2;
  cttest::WriteFile(args.at(0), "ready");
  HangForever();
}

CT_CHILD(lock_and_hang) {
  CCommonTraceDataManager writer;
  CCommonNamedMutex& mutex = args.at(1) == "writer" ? Peek::WriterMutex(writer) : Peek::ReaderMutex(writer);
  if (!mutex.Lock()) return 1;
  cttest::WriteFile(args.at(0), "ready");
  HangForever();
}

// Writes one entry and reads it back as the reader: 0 when that worked.
CT_CHILD(write_and_read) {
  CollectingSink sink;
  CCommonTraceDataManager writer;
  if (!writer.Open()) return 1;
  CCommonTraceDataManager reader(&sink);
  if (!WriteEntry(writer, 7, 1)) return 2;
  std::uint32_t dwOffset = 0;
  std::uint8_t* pCopy = reader.ReadNext(dwOffset);
  if (!pCopy) return 3;
  const bool bSame = SameEntry(pCopy, ExpectedEntry(7, 1));
  CCommonTraceDataManager::FreeMessage(pCopy);
  return bSame ? 0 : 4;
}

// A writer killed between allocation and commit leaves an entry that is
// never committed. A following reader, consuming or viewing, passes it once
// later entries are committed and it has had its grace time, counts it, and
// gets everything after it.
class KilledWriterTest : public HostileTest, public ::testing::WithParamInterface<trace_area::ReaderRole> {};

TEST_P(KilledWriterTest, FollowingReaderPassesTheDeadWritersEntry) {
  CollectingSink sink;
  CCommonTraceDataManager reader(&sink, GetParam());
  ASSERT_TRUE(reader.IsNotifying());
  reader.EnableNotification(true);
  ASSERT_TRUE(WriteEntry(writer_, 1, 0));
  ASSERT_TRUE(cttest::WaitUntil([&] { return sink.Count() == 1; }));
  const std::uint32_t dwStuck = Peek::WriteOffset(writer_);

  const std::string marker = root_ / "allocated";
  const int pid = cttest::SpawnChild("allocate_and_hang", {marker, "100"});
  WaitForFile(marker);
  ASSERT_TRUE(platform::KillProcess(pid, platform::kSigKill));
  EXPECT_EQ(cttest::WaitChild(pid), 128 + platform::kSigKill);
  ASSERT_EQ(Peek::Get32(writer_, dwStuck), 0u) << "the dead writer's entry stays uncommitted";
  EXPECT_EQ(Peek::Get32(writer_, dwStuck + 4), 100u) << "its allocation says how far it reaches";

  // A second writer process; nothing more is written after its entries, so
  // the reader must pass the dead entry without further wake-ups.
  constexpr std::uint32_t kCount = 100;
  EXPECT_EQ(cttest::RunChild("channel_writer", {"2", std::to_string(kCount), "free"}), 0);
  ASSERT_TRUE(cttest::WaitUntil([&] { return sink.Count() == 1 + kCount; }, 30000))
      << sink.Count() << " entries delivered";
  reader.StopNotification();
  const auto entries = sink.Entries();
  EXPECT_EQ(entries[1].dwOffset, dwStuck + 100);
  for (std::uint32_t seq = 0; seq < kCount; ++seq) {
    EXPECT_TRUE(SameEntry(entries[1 + seq].bytes.data(), ExpectedEntry(2, seq))) << seq;
  }
  EXPECT_EQ(reader.SkippedEntries(), 1u);
  EXPECT_EQ(reader.MissedEntries(), 0u) << "a passed entry is not counted as overwritten too";
}

INSTANTIATE_TEST_SUITE_P(Roles, KilledWriterTest,
                         ::testing::Values(trace_area::ReaderRole::kConsuming,
                                           trace_area::ReaderRole::kViewer),
                         [](const auto& info) {
                           return info.param == trace_area::ReaderRole::kViewer ? "Viewer" : "Consuming";
                         });

class KilledHolderTest : public HostileTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(KilledHolderTest, AbandonedMutexIsRecoveredByTheNextProcess) {
  const std::string marker = root_ / "locked";
  const int pid = cttest::SpawnChild("lock_and_hang", {marker, GetParam()});
  WaitForFile(marker);
  ASSERT_TRUE(platform::KillProcess(pid, platform::kSigKill));
  EXPECT_EQ(cttest::WaitChild(pid), 128 + platform::kSigKill);
  // In a child of its own, so that a mutex never recovered fails the test
  // by a time-out instead of hanging it.
  EXPECT_EQ(cttest::WaitChild(cttest::SpawnChild("write_and_read"), 60000), 0);
}

INSTANTIATE_TEST_SUITE_P(Mutexes, KilledHolderTest, ::testing::Values("writer", "reader"));

// Without its mutexes the channel stores and delivers nothing rather than
// run without mutual exclusion.
class MissingMutexTest : public cttest::RootedTest, public ::testing::WithParamInterface<const char16_t*> {};

TEST_P(MissingMutexTest, WriteAndReadNextFail) {
  // A folder where the mutex's object would be: it can be neither created nor opened.
  const std::string path = platform::ObjectPath(support::ToUtf8(GetParam()));
  ASSERT_TRUE(std::filesystem::create_directories(path)) << path;
  CollectingSink sink;
  CCommonTraceDataManager writer;
  CCommonTraceDataManager reader(&sink);
  const TRACE_DATA head = MakeHead(1, 1);
  EXPECT_FALSE(writer.Write(&head, u"f", u"g", u"h"));
  std::uint32_t dwOffset = 0;
  EXPECT_EQ(reader.ReadNext(dwOffset), nullptr);
  // Nor does the area count as usable, for either side.
  EXPECT_FALSE(writer.Open());
  EXPECT_FALSE(reader.Open());
  EXPECT_FALSE(reader.IsNotifying());
  EXPECT_FALSE(std::filesystem::exists(platform::ObjectPath(support::ToUtf8(trace_area::kAreaName))))
      << "nothing was stored";
}

INSTANTIATE_TEST_SUITE_P(Mutexes, MissingMutexTest,
                         ::testing::Values(trace_area::kWriterMutexName, trace_area::kReaderMutexName));

// With the writer mutex held by a process of another account for good,
// every wait for it ends: a writer gives its records up and counts them
// (the bound is paid once, not per record), readers of both kinds find
// nothing, and a following reader still stops.
CT_CHILD(use_while_held) {
  CCommonTraceDataManager writer;
  if (!writer.Open()) return 1;
  const TRACE_DATA head = MakeHead(1, 1);
  for (int i = 0; i < 20; ++i) {
    if (writer.Write(&head, u"f", u"g", u"h")) return 2;
  }
  if (writer.LostRecords() != 20) return 3;
  for (const trace_area::ReaderRole role :
       {trace_area::ReaderRole::kConsuming, trace_area::ReaderRole::kViewer}) {
    CollectingSink sink;
    CCommonTraceDataManager reader(&sink, role);
    std::uint32_t dwOffset = 0;
    if (reader.ReadNext(dwOffset) != nullptr) return 4;
    if (reader.RetryDelayMs() == platform::kInfinite) return 5;  // it looks again by itself
    if (!reader.IsNotifying()) return 6;
    reader.EnableNotification(true);
    platform::SleepMs(300);
    reader.StopNotification();
  }
  return 0;
}

TEST_F(HostileTest, WriterMutexHeldByAnotherAccountBlocksNobody) {
  // The area exists already, as it does while processes trace.
  ASSERT_TRUE(WriteEntry(writer_, 1, 0));
  const std::string marker = root_ / "locked";
  const int pid =
      cttest::SpawnChild("lock_and_hang", {marker, "writer"}, {.as_user = cttest::kUnprivilegedUser});
  WaitForFile(marker);
  ASSERT_FALSE(Peek::WriterMutex(writer_).TryLock()) << "the other account holds it";
  // In a child of its own, so that a wait without end fails the test by a
  // time-out instead of hanging it.
  EXPECT_EQ(cttest::WaitChild(cttest::SpawnChild("use_while_held"), 60000), 0)
      << "see use_while_held for the code";
  ASSERT_TRUE(platform::KillProcess(pid, platform::kSigKill));
  EXPECT_EQ(cttest::WaitChild(pid), 128 + platform::kSigKill);
  // Once the holder is gone, writing and reading work again.
  CollectingSink sink;
  CCommonTraceDataManager reader(&sink, trace_area::ReaderRole::kViewer);
  EXPECT_TRUE(WriteEntry(writer_, 1, 1));
  EXPECT_EQ(Next(reader), Id(1, 0));
  EXPECT_EQ(Next(reader), Id(1, 1));
}

}  // namespace
