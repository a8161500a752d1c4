// Layout of the shared trace data area and the ring protocol within one
// process: allocation, commit, wrap, overrun and the reader's steps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channel/trace_data_manager.h"
#include "channel_test_util.h"
#include "common/test_util.h"
#include "platform/thread.h"

namespace {

using namespace chtest;

class AreaTest : public cttest::RootedTest {
 protected:
  // Reads the next entry; empty when there is none.
  static std::vector<std::uint8_t> Next(CCommonTraceDataManager& reader, std::uint32_t* pOffset = nullptr) {
    std::uint32_t dwOffset = 0xDEADBEEF;
    std::uint8_t* pCopy = reader.ReadNext(dwOffset);
    if (!pCopy) return {};
    std::uint32_t n;
    std::memcpy(&n, pCopy, 4);
    std::vector<std::uint8_t> bytes(pCopy, pCopy + n);
    CCommonTraceDataManager::FreeMessage(pCopy);
    EXPECT_EQ(pCopy, nullptr);
    if (pOffset) *pOffset = dwOffset;
    return bytes;
  }

  // Writes entries of one writer until the write offset is at least dwUntil
  // (without wrapping); returns the sequence numbers written.
  static std::uint32_t FillTo(CCommonTraceDataManager& writer, CCommonTraceDataManager& peek,
                              std::uint32_t dwWriter, std::uint32_t dwFirstSeq, std::uint32_t dwUntil) {
    std::uint32_t dwSeq = dwFirstSeq;
    while (Peek::WriteOffset(peek) < dwUntil) EXPECT_TRUE(WriteEntry(writer, dwWriter, dwSeq++));
    return dwSeq;
  }

  TRACE_DATA head_ = MakeHead(1, 7);
};

TEST_F(AreaTest, NewAreaHeaderAndEntryLayout) {
  CCommonTraceDataManager writer;
  ASSERT_TRUE(writer.Open());
  EXPECT_EQ(Peek::WriteOffset(writer), 8u);
  EXPECT_EQ(Peek::ReadOffset(writer), 0u);
  EXPECT_EQ(Peek::Get32(writer, 8), 0u);

  // Three empty strings: 48 bytes of head and three zero code units.
  ASSERT_TRUE(writer.Write(&head_, u"", u"", u""));
  EXPECT_EQ(Peek::Get32(writer, 8), 54u);
  EXPECT_EQ(Peek::WriteOffset(writer), 62u);
  EXPECT_EQ(Peek::Get32(writer, 62), 0u);
  EXPECT_EQ(std::memcmp(Peek::View(writer) + 16, &head_, 40), 0);
  for (int i = 56; i < 62; ++i) EXPECT_EQ(Peek::View(writer)[i], 0) << i;

  // Message, function, file in that order, each with its zero; the write
  // call takes them as file, function, message.
  const std::u16string strFile = u"C:\\src\\pump.src", strFunction = u"Run",
                       strMessage = u"hello\u00E9\U0001F600";
  ASSERT_TRUE(writer.Write(&head_, strFile, strFunction, strMessage));
  const auto expected = ExpectedEntry(head_, strFile, strFunction, strMessage);
  EXPECT_EQ(expected.size(), 48u + 2 * (9 + 4 + 16));
  EXPECT_EQ(Peek::Get32(writer, 62), expected.size());
  EXPECT_TRUE(SameEntry(Peek::View(writer) + 62, expected));
  EXPECT_EQ(Peek::WriteOffset(writer), 62 + expected.size());
  EXPECT_EQ(Peek::Get32(writer, Peek::WriteOffset(writer)), 0u);
  // No reader yet: the read offset is untouched.
  EXPECT_EQ(Peek::ReadOffset(writer), 0u);
}

TEST_F(AreaTest, ReaderStepsThroughEntriesInOrderWithTheirOffsets) {
  CCommonTraceDataManager writer;
  ASSERT_TRUE(writer.Open());
  CollectingSink sink;
  CCommonTraceDataManager reader(&sink);
  EXPECT_EQ(Peek::ReadOffset(reader), 8u) << "attaching puts the reader at the start";

  std::vector<std::uint32_t> offsets;
  for (std::uint32_t seq = 0; seq < 20; ++seq) {
    offsets.push_back(Peek::WriteOffset(writer));
    ASSERT_TRUE(WriteEntry(writer, 3, seq));
    // The terminator after every entry is 0, and so is the size of what follows.
    EXPECT_EQ(Peek::Get32(writer, Peek::WriteOffset(writer)), 0u);
  }
  for (std::uint32_t seq = 0; seq < 20; ++seq) {
    std::uint32_t dwOffset = 0;
    const auto bytes = Next(reader, &dwOffset);
    ASSERT_FALSE(bytes.empty()) << seq;
    EXPECT_EQ(dwOffset, offsets[seq]);
    EXPECT_TRUE(SameEntry(bytes.data(), ExpectedEntry(3, seq))) << seq;
  }
  EXPECT_EQ(offsets[0], 8u);
  // Caught up: nothing, and the read offset stays at the write offset.
  const std::uint32_t dwRead = Peek::ReadOffset(reader);
  EXPECT_EQ(dwRead, Peek::WriteOffset(writer));
  EXPECT_TRUE(Next(reader).empty());
  EXPECT_EQ(Peek::ReadOffset(reader), dwRead);
}

TEST_F(AreaTest, ParsedCopyGivesHeadAndStrings) {
  CCommonTraceDataManager writer;
  ASSERT_TRUE(writer.Open());
  CollectingSink sink;
  CCommonTraceDataManager reader(&sink);
  ASSERT_TRUE(writer.Write(&head_, u"a/b.cc", u"Fn", u"text"));
  ASSERT_TRUE(writer.Write(&head_, u"", u"", u""));
  std::uint32_t dwOffset = 0;
  for (auto [file, function, message] : {std::tuple{u"a/b.cc", u"Fn", u"text"}, std::tuple{u"", u"", u""}}) {
    std::uint8_t* pCopy = reader.ReadNext(dwOffset);
    ASSERT_NE(pCopy, nullptr);
    trace_area::TraceEntryView view;
    ASSERT_TRUE(trace_area::ParseTraceEntry(pCopy, &view));
    EXPECT_EQ(std::memcmp(&view.data, &head_, sizeof head_), 0);
    EXPECT_EQ(view.strFile, file);
    EXPECT_EQ(view.strFunction, function);
    EXPECT_EQ(view.strMessage, message);
    CCommonTraceDataManager::FreeMessage(pCopy);
  }
}

TEST_F(AreaTest, WritersWithoutReaderWrapAndNeverTouchTheReadOffset) {
  CCommonTraceDataManager writer;
  ASSERT_TRUE(writer.Open());
  const std::u16string strMessage(4000, u'm');
  std::uint32_t dwLast = Peek::WriteOffset(writer);
  int nWraps = 0;
  for (int i = 0; i < 6000 && nWraps < 2; ++i) {
    ASSERT_TRUE(writer.Write(&head_, u"f.cc", u"F", strMessage));
    ASSERT_EQ(Peek::ReadOffset(writer), 0u);
    if (Peek::WriteOffset(writer) < dwLast) ++nWraps;
    dwLast = Peek::WriteOffset(writer);
    ASSERT_LT(dwLast, kDataLimit);
  }
  EXPECT_EQ(nWraps, 2);
}

// An entry of n bytes is placed at the write offset w while w + n stays
// below the limit, and at offset 8 once w + n reaches it.
TEST_F(AreaTest, EntryThatReachesTheLimitIsPlacedAtTheStart) {
  CCommonTraceDataManager writer;
  ASSERT_TRUE(writer.Open());
  const std::u16string strMessage(100, u'x');
  const std::uint32_t n = 48 + 2 * (100 + 1 + 1 + 1);
  struct Case {
    std::uint32_t dwWrite;
    std::uint32_t dwExpectedAt;
  } cases[] = {
      {kDataLimit - n - 2, kDataLimit - n - 2},
      {kDataLimit - n, kFirstEntry},
      {kDataLimit - n + 2, kFirstEntry},
      {kDataLimit - 2, kFirstEntry},
  };
  for (const Case& c : cases) {
    Peek::Put32(writer, 0, c.dwWrite);
    Peek::Put32(writer, c.dwWrite, 0);
    ASSERT_TRUE(writer.Write(&head_, u"", u"", strMessage));
    EXPECT_EQ(Peek::Get32(writer, c.dwExpectedAt), n) << c.dwWrite;
    EXPECT_EQ(Peek::WriteOffset(writer), c.dwExpectedAt + n) << c.dwWrite;
    EXPECT_EQ(Peek::Get32(writer, c.dwExpectedAt + n), 0u) << c.dwWrite;
  }
}

TEST_F(AreaTest, EntriesThatCannotFitAreRefused) {
  CCommonTraceDataManager writer;
  ASSERT_TRUE(writer.Open());
  ASSERT_TRUE(WriteEntry(writer, 1, 0));
  // Sizes 48 + 2 * (units + 3): the largest entry that ends below the limit
  // when placed at 8 is 9999990 bytes.
  struct Case {
    std::size_t nUnits;
    bool bStored;
  } cases[] = {{(9999992 - 48) / 2 - 3, false},
               {6000000, false},
               {(9999990 - 48) / 2 - 3, true},
               {(9999992 - 48) / 2 - 3, false}};
  for (const Case& c : cases) {
    const std::uint32_t dwWrite = Peek::WriteOffset(writer);
    const std::u16string strMessage(c.nUnits, u'z');
    EXPECT_EQ(writer.Write(&head_, u"", u"", strMessage), c.bStored) << c.nUnits;
    if (c.bStored) {
      EXPECT_EQ(Peek::Get32(writer, 8), 9999990u);
      EXPECT_EQ(Peek::WriteOffset(writer), 9999998u);
      EXPECT_EQ(Peek::Get32(writer, 9999998), 0u);
    } else {
      EXPECT_EQ(Peek::WriteOffset(writer), dwWrite) << "a refused entry changes nothing";
    }
  }
  // The next ordinary entry wraps to the start.
  ASSERT_TRUE(WriteEntry(writer, 1, 1));
  EXPECT_EQ(Peek::Get32(writer, 8), ExpectedEntry(1, 1).size());
  EXPECT_EQ(Peek::ReadOffset(writer), 0u);
}

TEST_F(AreaTest, ReaderBeyondWrappedWritersReadsOldEntriesThenGoesOnAtTheStart) {
  CCommonTraceDataManager writer;
  ASSERT_TRUE(writer.Open());
  CollectingSink sink;
  CCommonTraceDataManager reader(&sink);
  // Fill almost to the limit and read the first half.
  const std::uint32_t dwEnd = FillTo(writer, writer, 1, 0, kDataLimit - 2000);
  std::uint32_t dwSeq = 0;
  for (; dwSeq < dwEnd / 2; ++dwSeq) ASSERT_TRUE(SameEntry(Next(reader).data(), ExpectedEntry(1, dwSeq)));
  // The writers wrap (an entry longer than the 2000 bytes left) and write a
  // few entries that stay far below the reader.
  const std::u16string strNew(1200, u'n');
  const std::uint32_t dwNew = 3;
  for (std::uint32_t i = 0; i < dwNew; ++i) ASSERT_TRUE(writer.Write(&head_, u"", u"", strNew));
  ASSERT_LT(Peek::WriteOffset(writer), Peek::ReadOffset(reader));
  // The rest of the old lap, in order, then the new entries from offset 8.
  for (; dwSeq < dwEnd; ++dwSeq) {
    const auto bytes = Next(reader);
    ASSERT_FALSE(bytes.empty()) << dwSeq;
    ASSERT_TRUE(SameEntry(bytes.data(), ExpectedEntry(1, dwSeq))) << dwSeq;
  }
  std::uint32_t dwOffset = 0;
  for (std::uint32_t i = 0; i < dwNew; ++i) {
    const auto bytes = Next(reader, &dwOffset);
    ASSERT_FALSE(bytes.empty()) << i;
    if (i == 0) {
      EXPECT_EQ(dwOffset, kFirstEntry);
    }
    EXPECT_TRUE(SameEntry(bytes.data(), ExpectedEntry(head_, u"", u"", strNew)));
  }
  EXPECT_TRUE(Next(reader).empty());
}

TEST_F(AreaTest, AllocationOverTheReaderMovesItToTheNewEntry) {
  CCommonTraceDataManager writer;
  ASSERT_TRUE(writer.Open());
  CollectingSink sink;
  CCommonTraceDataManager reader(&sink);
  const std::uint32_t dwEnd = FillTo(writer, writer, 1, 0, kDataLimit - 2000);
  for (std::uint32_t i = 0; i < 10; ++i) ASSERT_FALSE(Next(reader).empty());
  const std::uint32_t dwRead = Peek::ReadOffset(reader);
  // Wrap, then write until an allocation spans the reader's position.
  std::uint32_t dwSeq = dwEnd;
  std::uint32_t dwSpanning = 0;
  for (;;) {
    const std::uint32_t dwBefore = Peek::WriteOffset(writer);
    ASSERT_TRUE(WriteEntry(writer, 2, dwSeq));
    const std::uint32_t dwAt = Peek::WriteOffset(writer) < dwBefore ? kFirstEntry : dwBefore;
    if (dwAt <= dwRead && dwRead <= Peek::WriteOffset(writer)) {
      dwSpanning = dwAt;
      break;
    }
    ASSERT_EQ(Peek::ReadOffset(reader), dwRead) << "moved before any allocation spanned it";
    ++dwSeq;
  }
  EXPECT_EQ(Peek::ReadOffset(reader), dwSpanning);
  std::uint32_t dwOffset = 0;
  const auto bytes = Next(reader, &dwOffset);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(dwOffset, dwSpanning);
  EXPECT_TRUE(SameEntry(bytes.data(), ExpectedEntry(2, dwSeq)));
  EXPECT_TRUE(Next(reader).empty());
}

TEST_F(AreaTest, UncommittedEntryHoldsTheReaderUntilCommitted) {
  CCommonTraceDataManager writer;
  ASSERT_TRUE(writer.Open());
  CollectingSink sink;
  CCommonTraceDataManager reader(&sink);
  ASSERT_TRUE(WriteEntry(writer, 1, 0));
  const std::uint32_t dwEntry = Peek::AllocateEntry(writer, 60);
  ASSERT_EQ(dwEntry, 8 + ExpectedEntry(1, 0).size());
  ASSERT_TRUE(WriteEntry(writer, 1, 2));
  ASSERT_FALSE(Next(reader).empty());
  const std::uint32_t dwRead = Peek::ReadOffset(reader);
  EXPECT_EQ(dwRead, dwEntry);
  EXPECT_TRUE(Next(reader).empty());
  EXPECT_EQ(Peek::ReadOffset(reader), dwRead);
  // Commit by hand: the reader takes it and the one after it.
  std::vector<std::uint8_t> entry = ExpectedEntry(head_, u"", u"", u"abc");
  ASSERT_EQ(entry.size(), 60u);
  std::memcpy(Peek::View(writer) + dwEntry + 8, entry.data() + 8, 52);
  Peek::Put32(writer, dwEntry, 60);
  EXPECT_TRUE(SameEntry(Next(reader).data(), entry));
  EXPECT_TRUE(SameEntry(Next(reader).data(), ExpectedEntry(1, 2)));
}

// Past the write offset, an entry that is allocated but not committed yet
// (its writer was slow while others finished the lap and wrapped) is no
// terminator: the reader waits for it instead of leaving the rest of the old
// lap behind, for both kinds of reader.
TEST_F(AreaTest, UncommittedEntryOfTheOldLapIsNoTerminator) {
  for (const trace_area::ReaderRole role :
       {trace_area::ReaderRole::kConsuming, trace_area::ReaderRole::kViewer}) {
    SCOPED_TRACE(role == trace_area::ReaderRole::kViewer ? "viewer" : "consuming");
    cttest::TempRoot root;
    CCommonTraceDataManager writer;
    ASSERT_TRUE(writer.Open());
    CollectingSink sink;
    CCommonTraceDataManager reader(&sink, role);
    const std::uint32_t dwSeq = FillTo(writer, writer, 1, 0, kDataLimit - 20000);
    for (std::uint32_t i = 0; i < dwSeq; ++i) ASSERT_FALSE(Next(reader).empty()) << i;
    // The slow writer's entry, then two more of others up to the lap's end.
    std::uint32_t dwSlowSeq = 0;
    const std::uint32_t dwSlow = Peek::AllocateEntry(writer, 60, &dwSlowSeq);
    ASSERT_NE(dwSlow, 0u);
    ASSERT_TRUE(WriteEntry(writer, 2, 0));
    ASSERT_TRUE(WriteEntry(writer, 2, 1));
    const std::u16string strWrap(12000, u'w');
    ASSERT_TRUE(writer.Write(&head_, u"", u"", strWrap));  // wraps
    ASSERT_LT(Peek::WriteOffset(writer), dwSlow);
    EXPECT_TRUE(Next(reader).empty()) << "the reader waits at the uncommitted entry";
    // Its writer commits it: it and the rest of the old lap come, then the new lap.
    std::vector<std::uint8_t> entry = ExpectedEntry(head_, u"", u"", u"abc");
    std::memcpy(Peek::View(writer) + dwSlow + 8, entry.data() + 8, 52);
    Peek::Put32(writer, dwSlow + 4, dwSlowSeq);
    Peek::Put32(writer, dwSlow, 60);
    EXPECT_TRUE(SameEntry(Next(reader).data(), entry));
    EXPECT_TRUE(SameEntry(Next(reader).data(), ExpectedEntry(2, 0)));
    EXPECT_TRUE(SameEntry(Next(reader).data(), ExpectedEntry(2, 1)));
    EXPECT_TRUE(SameEntry(Next(reader).data(), ExpectedEntry(head_, u"", u"", strWrap)));
    EXPECT_EQ(reader.MissedEntries(), 0u);
  }
}

// The grace time of an uncommitted entry starts when the reader first finds
// it: one it waited for before at the same place and of the same size (a
// lap earlier) gives a new one no head start.
TEST_F(AreaTest, GraceTimeStartsAgainForEachUncommittedEntry) {
  CCommonTraceDataManager writer;
  ASSERT_TRUE(writer.Open());
  CollectingSink sink;
  CCommonTraceDataManager reader(&sink);
  std::vector<std::uint8_t> entry = ExpectedEntry(head_, u"", u"", u"abc");
  auto allocate = [&] {
    std::uint32_t dwSeq = 0;
    const std::uint32_t dwAt = Peek::AllocateEntry(writer, 60, &dwSeq);
    EXPECT_EQ(dwAt, kFirstEntry);
    return dwSeq;
  };
  const std::uint32_t dwSeq = allocate();
  ASSERT_TRUE(WriteEntry(writer, 1, 0));
  EXPECT_TRUE(Next(reader).empty()) << "waits for the uncommitted entry";
  std::memcpy(Peek::View(writer) + kFirstEntry + 8, entry.data() + 8, 52);
  Peek::Put32(writer, kFirstEntry + 4, dwSeq);
  Peek::Put32(writer, kFirstEntry, 60);
  EXPECT_TRUE(SameEntry(Next(reader).data(), entry));
  EXPECT_TRUE(SameEntry(Next(reader).data(), ExpectedEntry(1, 0)));
  // Longer than the grace time later, the same place holds a new
  // uncommitted entry of the same size.
  platform::SleepMs(static_cast<std::uint32_t>(trace_area::kUncommittedGrace.count()) + 100);
  reader.Restart();
  allocate();
  ASSERT_TRUE(WriteEntry(writer, 1, 1));
  EXPECT_TRUE(Next(reader).empty()) << "passed without its grace time";
  EXPECT_EQ(reader.SkippedEntries(), 0u);
}

TEST_F(AreaTest, RestartDropsWhatIsUnread) {
  CCommonTraceDataManager writer;
  ASSERT_TRUE(writer.Open());
  CollectingSink sink;
  CCommonTraceDataManager reader(&sink);
  for (std::uint32_t seq = 0; seq < 5; ++seq) ASSERT_TRUE(WriteEntry(writer, 1, seq));
  ASSERT_FALSE(Next(reader).empty());
  reader.Restart();
  EXPECT_EQ(Peek::WriteOffset(writer), 8u);
  EXPECT_EQ(Peek::ReadOffset(writer), 8u);
  EXPECT_TRUE(Next(reader).empty());
  ASSERT_TRUE(WriteEntry(writer, 1, 9));
  std::uint32_t dwOffset = 0;
  EXPECT_TRUE(SameEntry(Next(reader, &dwOffset).data(), ExpectedEntry(1, 9)));
  EXPECT_EQ(dwOffset, 8u);
}

}  // namespace
