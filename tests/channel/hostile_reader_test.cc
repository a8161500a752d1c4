// What another process may do to the area while a reader reads it: change
// any header field or entry between the reader's two looks, or leave a
// header that contradicts the entries. No reader may leave the area, and
// none may stay stuck for longer than an uncommitted entry's grace time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "channel/held_mutex.h"
#include "channel/trace_data_manager.h"
#include "channel_test_util.h"
#include "common/test_util.h"

namespace {

using namespace chtest;
using trace_area::ReaderRole;

const char* RoleName(ReaderRole role) { return role == ReaderRole::kViewer ? "Viewer" : "Consuming"; }

class HostileReaderTest : public cttest::RootedTest, public ::testing::WithParamInterface<ReaderRole> {
 protected:
  void SetUp() override { ASSERT_TRUE(writer_.Open()); }
  std::uint8_t* View() { return Peek::View(writer_); }
  CCommonTraceDataManager writer_;
};

// Seeded, so that a failure comes back. Each round fills the start of the
// area with the library's entries and some that are not (strings that run
// past their size, random size fields), and between every copy and its
// second look another "process" writes random values into the header and
// into size fields: the one moment where the reader holds no mutex.
TEST_P(HostileReaderTest, AreaChangedBetweenCopyAndSecondLookNeverLeadsOutsideIt) {
  CollectingSink sink;
  CCommonTraceDataManager reader(&sink, GetParam());
  std::mt19937 rng(GetParam() == ReaderRole::kViewer ? 1326292937u : 20240607u);
  constexpr std::uint32_t kWindow = 16384;
  auto garbage = [&]() -> std::uint32_t {
    const std::uint32_t values[] = {0u,          1u,          7u,          kDataLimit, kDataLimit + 2,
                                    1326292937u, 0x7FFFFFFEu, 0xFFFFFFFEu, 0xFFFFFFFFu};
    return values[rng() % std::size(values)];
  };
  auto nearPos = [&]() -> std::uint32_t { return (8 + rng() % kWindow) & ~1u; };
  Peek::AfterCopy(reader, [&] {
    for (int n = static_cast<int>(rng() % 4); n > 0; --n) {
      switch (rng() % 5) {
        case 0: Peek::Put32(writer_, 0, rng() % 2 ? garbage() : nearPos()); break;
        case 1: Peek::Put32(writer_, 4, rng() % 2 ? garbage() : nearPos()); break;
        case 2:
          trace_area::Store16(View(), trace_area::kLapCountPos, static_cast<std::uint16_t>(rng()));
          break;
        case 3: Peek::Put32(writer_, trace_area::kSequencePos, static_cast<std::uint32_t>(rng())); break;
        default: Peek::Put32(writer_, nearPos(), rng() % 2 ? garbage() : rng() % 400); break;
      }
    }
  });
  for (int iter = 0; iter < 5000; ++iter) {
    std::memset(View(), 0, kWindow + 64);
    Peek::Put32(writer_, 0, 8);
    const int nEntries = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < nEntries; ++i) {
      ASSERT_TRUE(WriteEntry(writer_, 1, static_cast<std::uint32_t>(iter * 8 + i)));
      // Some entries' strings run on past their size: not as writers make them.
      if (rng() % 3 == 0) {
        const std::uint32_t dwEnd = Peek::WriteOffset(writer_);
        View()[dwEnd - 2] = static_cast<std::uint8_t>(1 + rng() % 255);
      }
    }
    if (rng() % 2) Peek::Put32(writer_, 4, rng() % 2 ? garbage() : nearPos());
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
      EXPECT_TRUE(trace_area::StringsEndAtSize(pCopy, n));
      CCommonTraceDataManager::FreeMessage(pCopy);
    }
  }
  // Left alone again, with a sane header, the reader goes on with the
  // entries written: after a grace time at most, where the fuzzing left it
  // waiting at a position that seemed allocated.
  Peek::AfterCopy(reader, {});
  std::memset(View(), 0, kWindow + 64);
  Peek::Put32(writer_, 0, 8);
  std::uint32_t dwSeq = 0;
  bool bFound = false;
  ASSERT_TRUE(cttest::WaitUntil([&] {
    if (!WriteEntry(writer_, 2, dwSeq++)) return false;
    std::uint32_t dwOffset = 0;
    while (std::uint8_t* pCopy = reader.ReadNext(dwOffset)) {
      bFound = bFound ||
               (Identify(pCopy).first == 2 && SameEntry(pCopy, ExpectedEntry(2, Identify(pCopy).second)));
      CCommonTraceDataManager::FreeMessage(pCopy);
    }
    return bFound;
  }));
  EXPECT_TRUE(bFound);
}

// Headers that no writer of the library leaves but a file cut short and
// grown again does (the writers' offset survives, the entries before it
// read as zeros), or another process writes: the size field at the
// reader's position empty with nothing allocated there, or an allocation
// that runs across the write offset. A following reader waits no longer
// than for an uncommitted entry, goes on where the writers write, counts
// the loss, and gets every entry written from there.
struct Contradiction {
  const char* name;
  // Makes the header contradict the entries; the writers go on at the
  // write offset it leaves.
  void (*make)(CCommonTraceDataManager& writer);
};

const Contradiction kContradictions[] = {
    {"EmptyAreaBeforeFarWriteOffset",
     [](CCommonTraceDataManager& writer) {
       std::memset(Peek::View(writer), 0, 400000);
       trace_area::Store16(Peek::View(writer), trace_area::kLapCountPos, 0);
       Peek::Put32(writer, 0, 382000);
     }},
    {"AllocationAcrossTheWriteOffset",
     [](CCommonTraceDataManager& writer) {
       // Whatever the reader's position: every size field from 8 on
       // uncommitted, each allocation reaching past the write offset.
       for (std::uint32_t dwPos = 8; dwPos < 400000; dwPos += 8) {
         Peek::Put32(writer, dwPos, 0);
         Peek::Put32(writer, dwPos + 4, 382000 + 100000 - dwPos);
       }
       Peek::Put32(writer, 0, 382000);
       Peek::Put32(writer, 382000, 0);
       Peek::Put32(writer, 382004, 0);
     }},
};

class ContradictingHeaderTest : public HostileReaderTest {};

TEST_P(ContradictingHeaderTest, FollowingReaderGoesOnWhereTheWritersWrite) {
  for (const Contradiction& c : kContradictions) {
    SCOPED_TRACE(c.name);
    // A lap count that the emptied header loses, as a cut file does.
    trace_area::Store16(View(), trace_area::kLapCountPos, 3);
    CollectingSink sink;
    CCommonTraceDataManager reader(&sink, GetParam());
    ASSERT_TRUE(reader.IsNotifying());
    reader.EnableNotification(true);
    for (std::uint32_t seq = 0; seq < 3; ++seq) ASSERT_TRUE(WriteEntry(writer_, 1, seq));
    ASSERT_TRUE(cttest::WaitUntil([&] { return sink.Count() == 3; }));
    {
      trace_area::HeldMutex lock(Peek::WriterMutex(writer_));
      ASSERT_TRUE(lock);
      c.make(writer_);
    }
    // Writers go on, one entry at a time until the reader delivers again
    // (entries written before it looks are lost with the gap), then a few
    // more that it must all get.
    std::uint32_t dwSeq = 3;
    bool bResumed = false;
    for (int nTry = 0; nTry < 500 && !bResumed; ++nTry) {
      ASSERT_TRUE(WriteEntry(writer_, 1, dwSeq++));
      bResumed = cttest::WaitUntil([&] { return sink.Count() > 3; }, 20);
    }
    ASSERT_TRUE(bResumed) << "nothing delivered after the contradiction, " << dwSeq - 3 << " entries written";
    for (int n = 0; n < 5; ++n) ASSERT_TRUE(WriteEntry(writer_, 1, dwSeq++));
    EXPECT_TRUE(cttest::WaitUntil([&] {
      return Identify(sink.Entries().back().bytes.data()).second == dwSeq - 1;
    })) << "the last entry written is delivered";
    reader.StopNotification();
    // The first three, then consecutive entries up to the last one.
    const auto entries = sink.Entries();
    ASSERT_GT(entries.size(), 3u + 5u);
    const std::uint32_t dwFirst = Identify(entries[3].bytes.data()).second;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto dwExpected = static_cast<std::uint32_t>(i < 3 ? i : dwFirst + (i - 3));
      EXPECT_TRUE(SameEntry(entries[i].bytes.data(), ExpectedEntry(1, dwExpected))) << i;
    }
    EXPECT_EQ(dwFirst + (entries.size() - 3), dwSeq);
    EXPECT_GE(reader.Overruns(), 1u) << "the gap counts as a loss";
    EXPECT_EQ(reader.SkippedEntries(), 0u);
    // The next case starts from an area of the library's own.
    trace_area::HeldMutex lock(Peek::WriterMutex(writer_));
    std::memset(View(), 0, 400008);
    Peek::Put32(writer_, 0, 8);
  }
}

INSTANTIATE_TEST_SUITE_P(Roles, HostileReaderTest,
                         ::testing::Values(ReaderRole::kConsuming, ReaderRole::kViewer),
                         [](const auto& info) { return RoleName(info.param); });
INSTANTIATE_TEST_SUITE_P(Roles, ContradictingHeaderTest,
                         ::testing::Values(ReaderRole::kConsuming, ReaderRole::kViewer),
                         [](const auto& info) { return RoleName(info.param); });

}  // namespace
