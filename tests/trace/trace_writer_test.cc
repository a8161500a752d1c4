#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "support/text.h"
#include "tests/trace/trace_test_util.h"
#include "thread/common_thread.h"
#include "thread/named_mutex.h"

namespace {

namespace fs = std::filesystem;
using tracetest::DebugCapture;
using tracetest::Matching;
using tracetest::RingReader;
using tracetest::RingRecord;

std::u16string ConnectMessage(std::uint32_t pid) {
  return support::FromUtf8(">>> Process '" + tracetest::ProcessName() + "' (" + std::to_string(pid) +
                           ") connected to Trace Engine <<<");
}

std::u16string DropMessage(int n) {
  return support::FromUtf8("Trace engine has dropped " + std::to_string(n) +
                           " message(s) due to heavy duty !!!");
}

// The ring records of this process, the engine's connect message left out.
std::vector<RingRecord> OwnRecords(const std::vector<RingRecord>& records) {
  std::vector<RingRecord> out;
  for (const RingRecord& r : records) {
    if (r.head.dwProcessId == platform::ProcessId() && r.message != ConnectMessage(platform::ProcessId())) {
      out.push_back(r);
    }
  }
  return out;
}

// Whether this process may raise a thread's priority (root with the
// capability to; containers often withhold it).
bool CanRaisePriority() {
  CCommonThread probe(0, nullptr);
  if (!probe.Start(false)) return false;
  const bool raised = probe.SetPriority(THREAD_PRIORITY_ABOVE_NORMAL);
  probe.Stop(true);
  return raised;
}

class TraceWriterImplTest : public tracetest::TraceWriterTest {
 protected:
  void TraceText(const char16_t* message, std::uint32_t level = TRACE_LEVEL_ERROR) {
    writer_->Trace(pmp_, level, 0, 1, u"f.cc", u"Fn", message);
  }
};

TEST_F(TraceWriterImplTest, ConnectMessageComesFirstInTheRingWhateverTheOutput) {
  ASSERT_EQ(config().GetOutputIndex(), 1);  // the text files, by default
  RingReader ring;
  ASSERT_TRUE(ring.WaitFor([](const auto& r) { return !r.empty(); }));
  const RingRecord& first = ring.records().front();
  EXPECT_EQ(first.message, ConnectMessage(platform::ProcessId()));
  EXPECT_EQ(first.nOffset, 8u);
  EXPECT_EQ(first.head.dwLevel, TRACE_LEVEL_ENGINE);
  EXPECT_EQ(first.head.dwSourceId, 0u);
  EXPECT_EQ(first.head.dwReserved, 0u);
  EXPECT_EQ(first.head.pObject, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(writer_.get())));
  EXPECT_EQ(first.head.nLine, 0);
  EXPECT_EQ(first.head.dwProcessId, platform::ProcessId());
  EXPECT_EQ(first.function, u"");
  EXPECT_EQ(first.file, u"");
  // A record at the text files does not reach the ring.
  TraceText(u"to the files");
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(Matching(ring.Poll(), u"to the files").empty());
  EXPECT_EQ(ring.records().size(), 1u);
}

TEST(TraceFlow, QueueLimitFigures) {
  struct Case {
    std::uint32_t pending, limit;
    bool high;
    TraceFlowDecision expected;
  };
  const Case cases[] = {
      {132, 200, false, {false, false, false}},
      {133, 200, false, {false, true, false}},
      {199, 200, false, {false, true, false}},
      {200, 200, false, {true, false, false}},
      {250, 200, true, {true, false, false}},
      {66, 200, true, {false, false, false}},
      {65, 200, true, {false, false, true}},
      {150, 200, true, {false, false, false}},  // raised already: no second raise
      {0, 0, false, {true, false, false}},      // no limit (no configuration): all dropped
      {0, 1, false, {false, true, false}},
      {0xAAAAAAAA, 0xFFFFFFFF, false, {false, true, false}},  // no overflow in 2 × L
      {0xAAAAAAA9, 0xFFFFFFFF, false, {false, false, false}},
  };
  for (const Case& c : cases) {
    const TraceFlowDecision d = DecideTraceFlow(c.pending, c.limit, c.high);
    EXPECT_EQ(d.bDrop, c.expected.bDrop) << c.pending << "/" << c.limit;
    EXPECT_EQ(d.bRaise, c.expected.bRaise) << c.pending << "/" << c.limit;
    EXPECT_EQ(d.bLower, c.expected.bLower) << c.pending << "/" << c.limit;
  }
}

TEST_F(TraceWriterImplTest, AtTheLimitCallsAreDroppedAndReportedBeforeTheNextRecord) {
  RingReader ring;
  ASSERT_TRUE(WaitIdle());
  config().SetOutputIndex(0);
  config().SetQueueLimit(200);
  DebugCapture capture(/*bHold=*/true);
  TraceText(u"held");
  ASSERT_TRUE(capture.WaitUntilHeld());
  for (int i = 1; i < 200; ++i) TraceText(u"queued");
  EXPECT_EQ(writer_->GetThread()->GetPendingCount(), 200);
  // From 133 pending on the worker runs raised, where the process has the
  // right to raise a priority.
  EXPECT_EQ(writer_->GetThread()->GetPriority(), CanRaisePriority() ? 1 : 0);
  for (int i = 0; i < 5; ++i) TraceText(u"dropped");
  EXPECT_EQ(writer_->GetThread()->GetPendingCount(), 200);

  config().SetOutputIndex(2);  // the next record goes to the ring as well
  capture.Release();
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(capture.Count(), 200u);
  TraceText(u"after");
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(writer_->GetThread()->GetPriority(), 0);  // lowered by a call that saw fewer than 66
  const std::vector<RingRecord> own = OwnRecords(ring.Poll());
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].message, DropMessage(5));
  EXPECT_EQ(own[0].head.dwLevel, TRACE_LEVEL_ENGINE);
  EXPECT_EQ(own[1].message, u"after");
  for (const std::string& text : capture.Texts()) EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST_F(TraceWriterImplTest, NullStringsAreEmptyAndTheLevelMaskIsNotLookedAt) {
  RingReader ring;
  config().SetOutputIndex(2);
  pmp_->dwLevelMask = TRACE_LEVEL_ERROR;
  writer_->Trace(pmp_, TRACE_LEVEL_DEBUG, 0x77, 12, nullptr, nullptr, u"no file");
  writer_->Trace(nullptr, TRACE_LEVEL_INFO, 0, 13, u"x.cc", u"Fn", nullptr);
  ASSERT_TRUE(ring.WaitFor([](const auto& r) { return OwnRecords(r).size() >= 2; }));
  const std::vector<RingRecord> own = OwnRecords(ring.records());
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].message, u"no file");
  EXPECT_EQ(own[0].function, u"");
  EXPECT_EQ(own[0].file, u"");
  EXPECT_EQ(own[0].nSize, 48u + 2u * (7 + 1 + 1 + 1));  // one zero unit for each empty string
  EXPECT_EQ(own[0].head.dwLevel, TRACE_LEVEL_DEBUG);
  EXPECT_EQ(own[0].head.dwSourceId, writer_->GetSourceId(pmp_));
  EXPECT_EQ(own[0].head.pObject, 0x77u);
  EXPECT_EQ(own[0].head.nLine, 12);
  EXPECT_EQ(own[1].message, u"");
  EXPECT_EQ(own[1].head.dwSourceId, 0u);
  EXPECT_EQ(own[1].nSize, 48u + 2u * (0 + 1 + 2 + 1 + 4 + 1));
}

// Synchronous: Trace returns only once the record is written. Asynchronous:
// it returns while the writer is still busy with it.
TEST_F(TraceWriterImplTest, SynchronousTraceReturnsAfterTheWrite) {
  ASSERT_TRUE(WaitIdle());
  config().SetOutputIndex(0);
  for (const bool synchronous : {true, false}) {
    SCOPED_TRACE(synchronous ? "synchronous" : "asynchronous");
    config().SetSynchronous(synchronous);
    DebugCapture capture(/*bHold=*/true);
    std::atomic<bool> returned{false};
    std::thread caller([&] {
      TraceText(u"sync?");
      returned = true;
    });
    ASSERT_TRUE(capture.WaitUntilHeld());
    if (synchronous) {
      EXPECT_FALSE(returned.load());  // the writer holds the record: the call waits
    } else {
      EXPECT_TRUE(cttest::WaitUntil([&] { return returned.load(); }));
    }
    capture.Release();
    caller.join();
    EXPECT_TRUE(returned.load());
    ASSERT_EQ(capture.Count(), 1u);
    EXPECT_NE(capture.Texts()[0].find("sync?"), std::string::npos);
    ASSERT_TRUE(WaitIdle());
  }
}

TEST_F(TraceWriterImplTest, LookupsFindSourcesAndNeverCreateThem) {
  TRACE_SOURCE* root = config().GetRootSource();
  std::uint32_t used = 0, free_slots = 0;
  ASSERT_TRUE(config().GetSourceCounts(used, free_slots));
  EXPECT_EQ(writer_->GetSource(u"PLT", nullptr), plt_);
  EXPECT_EQ(writer_->GetSource(u"PLTX", nullptr), plt_);  // the first three characters count
  EXPECT_EQ(writer_->GetSource(u"PL", nullptr), root);
  EXPECT_EQ(writer_->GetSource(u"NOP", nullptr), root);  // unknown: the parent
  EXPECT_EQ(writer_->GetSource(u"PMP", plt_), pmp_);
  EXPECT_EQ(writer_->GetSource(u"NOP", plt_), plt_);
  EXPECT_EQ(writer_->GetSource(nullptr, plt_), nullptr);
  EXPECT_EQ(writer_->GetSourceByPath(u"PLT", pmp_), pmp_);
  EXPECT_EQ(writer_->GetSourceByPath(u"/PLT/", pmp_), pmp_);
  EXPECT_EQ(writer_->GetSourceByPath(u"", plt_), plt_);
  EXPECT_EQ(writer_->GetSourceByPath(u"PLT\\NOP", pmp_), nullptr);
  EXPECT_EQ(writer_->GetSourceByPath(nullptr, pmp_), nullptr);
  EXPECT_EQ(writer_->GetSourceByPath(u"PLT", nullptr), nullptr);
  std::uint32_t used_after = 0;
  ASSERT_TRUE(config().GetSourceCounts(used_after, free_slots));
  EXPECT_EQ(used_after, used);

  EXPECT_EQ(writer_->GetSourceId(nullptr), 0u);
  EXPECT_EQ(writer_->GetSourceId(root), 0u);
  const std::uint32_t id = writer_->GetSourceId(pmp_);
  EXPECT_NE(id, 0u);
  char16_t* path = nullptr;
  writer_->GetSourcePath(id, &path);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::u16string(path), u"PLT\\PMP");
  std::free(path);  // malloc'ed: the sanitizer build checks the pairing
  char16_t untouched[] = u"keep";
  path = untouched;
  writer_->GetSourcePath(1000, &path);
  EXPECT_EQ(path, untouched);
  writer_->GetSourcePath(5000, &path);
  EXPECT_EQ(path, untouched);
}

TEST_F(TraceWriterImplTest, LevelIsEnabledWhenEveryBitIsInTheMask) {
  struct Case {
    std::uint32_t mask, level;
    bool enabled;
  };
  const Case cases[] = {
      {3, 3, true}, {1, 3, false},    {2, 3, false},     {3, 1, true},
      {0, 0, true}, {0x3F, 32, true}, {0x1F, 32, false}, {0xFFFFFFFF, 0xFFFFFFFF, true},
  };
  for (const Case& c : cases) {
    pmp_->dwLevelMask = c.mask;
    EXPECT_EQ(writer_->IsLevelEnabled(pmp_, c.level), c.enabled) << c.mask << " " << c.level;
  }
  EXPECT_FALSE(writer_->IsLevelEnabled(nullptr, 0));
  // Another output index than −1 (even one out of range) leaves the test alone.
  pmp_->dwLevelMask = 3;
  config().SetOutputIndex(7);
  EXPECT_TRUE(writer_->IsLevelEnabled(pmp_, 1));
}

// Handles that are no slot of the source table (made up, stale, pointing
// before the table or into the middle of a slot) count as no source in
// every operation, and nothing reads through them.
TEST_F(TraceWriterImplTest, HandlesThatAreNoSlotOfTheTableCountAsNoSource) {
  RingReader ring;
  config().SetOutputIndex(2);
  CCommonAllocationTable* table = config().GetSourceTable();
  ASSERT_NE(table, nullptr);
  auto* slots = reinterpret_cast<std::uint8_t*>(&table->m_aSlots[0]);
  auto* pmp = reinterpret_cast<std::uint8_t*>(pmp_);
  struct Case {
    const char* what;
    TRACE_SOURCE* handle;
  };
  const Case cases[] = {
      {"0x1234", reinterpret_cast<TRACE_SOURCE*>(std::uintptr_t{0x1234})},
      {"~0", reinterpret_cast<TRACE_SOURCE*>(~std::uintptr_t{0})},
      {"one slot before the table", reinterpret_cast<TRACE_SOURCE*>(slots - sizeof(TRACE_SOURCE))},
      {"right after the last slot", reinterpret_cast<TRACE_SOURCE*>(slots + sizeof(table->m_aSlots))},
      {"inside a slot", reinterpret_cast<TRACE_SOURCE*>(pmp + 4)},
      {"one byte into a slot", reinterpret_cast<TRACE_SOURCE*>(pmp + 1)},
  };
  pmp_->dwLevelMask = 0xFFFFFFFF;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(writer_->IsLevelEnabled(c.handle, 0));     // level 0 is on for every source
    EXPECT_EQ(writer_->GetSource(u"PLT", c.handle), plt_);  // as without a parent
    EXPECT_EQ(writer_->GetSourceByPath(u"PLT", c.handle), nullptr);
    EXPECT_EQ(writer_->GetSourceId(c.handle), 0u);
    writer_->Trace(c.handle, TRACE_LEVEL_ERROR, 0, 1, u"", u"", u"foreign");
  }
  // A slot boundary is a handle, also of a slot not in use.
  EXPECT_TRUE(writer_->IsLevelEnabled(pmp_, 0));
  EXPECT_TRUE(writer_->IsLevelEnabled(&table->m_aSlots[kTraceSourceCount - 1], 0));
  ASSERT_TRUE(
      ring.WaitFor([&](const auto& r) { return Matching(r, u"foreign").size() >= std::size(cases); }));
  for (const RingRecord& r : Matching(ring.records(), u"foreign")) EXPECT_EQ(r.head.dwSourceId, 0u);
}

// args: marker file. Holds the ring's writer mutex for good, as a process of
// another account may.
CT_CHILD(hold_ring_writer_mutex) {
  CCommonNamedMutex mutex(trace_area::kWriterMutexName, CreateSharedSecurity());
  if (!mutex.Lock()) return 1;
  cttest::WriteFile(args.at(0), "locked");
  for (;;) platform::SleepMs(1000);
}

// With the ring's writer mutex held by another account, records for the
// ring are given up after a bounded wait on the worker's side (the process
// goes on, and synchronous callers, who wait for their record, are let go
// well within their own time-out), and once the mutex is free again the
// next drop report counts them.
TEST_F(TraceWriterImplTest, RecordsLostToAHeldRingMutexAreReportedAsDropped) {
  RingReader ring;
  ASSERT_TRUE(WaitIdle());
  config().SetOutputIndex(2);
  TraceText(u"before");
  ASSERT_TRUE(ring.WaitFor([](const auto& r) { return !Matching(r, u"before").empty(); }));
  for (const bool synchronous : {false, true}) {
    SCOPED_TRACE(synchronous ? "synchronous" : "asynchronous");
    const std::string marker = root_ / (synchronous ? "locked sync" : "locked async");
    const int holder =
        cttest::SpawnChild("hold_ring_writer_mutex", {marker}, {.as_user = cttest::kUnprivilegedUser});
    ASSERT_TRUE(cttest::WaitUntil([&] { return std::filesystem::exists(marker); }, 30000));
    config().SetSynchronous(synchronous);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) TraceText(u"while held");
    if (synchronous) {
      EXPECT_LT(std::chrono::steady_clock::now() - start,
                std::chrono::milliseconds(CCommonTraceWriterImpl::kPostTimeoutMs))
          << "the callers were held for the worker's lock";
    }
    config().SetSynchronous(false);
    EXPECT_TRUE(WaitIdle(30000)) << "the worker is not held for good";
    ASSERT_TRUE(platform::KillProcess(holder, platform::kSigKill));
    cttest::WaitChild(holder);
    const std::u16string after = synchronous ? u"after sync" : u"after async";
    TraceText(after.c_str());
    ASSERT_TRUE(ring.WaitFor([&](const auto& r) { return !Matching(r, after).empty(); }));
  }
  EXPECT_TRUE(Matching(ring.records(), u"while held").empty());
  const std::vector<RingRecord> reports = Matching(ring.records(), u"Trace engine has dropped");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].message, DropMessage(5));
  // Synchronous callers each see the drop before them and ask for a
  // report, which the held ring refuses: its count is kept for the next,
  // not lost with it.
  EXPECT_EQ(reports[1].message, DropMessage(5));
}

// args: a file of the object folder. Cuts it to nothing, as any account
// that may write the shared objects can.
CT_CHILD(truncate_object_file) {
  const int fd = open(args.at(0).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 1;
  const int rc = ftruncate(fd, 0);
  close(fd);
  return rc == 0 ? 0 : 2;
}

// Another account truncates the ring's file while this process traces into
// it. The process lives on; the record that went to the lost memory is
// counted in the next drop report, and the records after it reach the
// ring's reader again (the area is opened afresh and made whole).
TEST_F(TraceWriterImplTest, RingTruncatedByAnotherAccountIsReopenedAndItsLostRecordCounted) {
  RingReader ring;
  // And a viewer, which reads along with a position of its own.
  struct : CICommonTraceDataSink {
    bool OnTraceData(std::uint8_t*& /*pEntry*/, std::uint32_t /*dwOffset*/) override { return true; }
  } unused;
  CCommonTraceDataManager viewer(&unused, trace_area::ReaderRole::kViewer);
  std::vector<std::u16string> viewed;
  auto view = [&] {
    std::uint32_t dwOffset = 0;
    while (std::uint8_t* pEntry = viewer.ReadNext(dwOffset)) {
      trace_area::TraceEntryView entry;
      if (trace_area::ParseTraceEntry(pEntry, &entry)) viewed.emplace_back(entry.strMessage);
      CCommonTraceDataManager::FreeMessage(pEntry);
    }
    return std::count(viewed.begin(), viewed.end(), u"after");
  };
  ASSERT_TRUE(WaitIdle());
  config().SetOutputIndex(2);
  TraceText(u"before");
  ASSERT_TRUE(ring.WaitFor([](const auto& r) { return !Matching(r, u"before").empty(); }));
  ASSERT_TRUE(cttest::WaitUntil(
      [&] {
        view();
        return std::count(viewed.begin(), viewed.end(), u"before") == 1;
      },
      20000));
  const std::string area = platform::ObjectPath(support::ToUtf8(trace_area::kAreaName));
  ASSERT_EQ(cttest::RunChild("truncate_object_file", {area}, {.as_user = cttest::kUnprivilegedUser}), 0);
  ASSERT_EQ(fs::file_size(area), 0u);
  EXPECT_EQ(view(), 0);  // meets the cut: its mapping is lost, and opened afresh at its next look
  TraceText(u"into the cut");
  ASSERT_TRUE(WaitIdle());
  for (int i = 0; i < 3; ++i) TraceText(u"after");
  ASSERT_TRUE(ring.WaitFor([](const auto& r) { return Matching(r, u"after").size() == 3; }));
  EXPECT_TRUE(cttest::WaitUntil([&] { return view() == 3; }, 20000)) << view();
  EXPECT_EQ(std::count(viewed.begin(), viewed.end(), u"into the cut"), 0);
  EXPECT_EQ(std::count(viewed.begin(), viewed.end(), DropMessage(1)), 1);
  EXPECT_EQ(viewer.Reopened(), 1u);
  EXPECT_EQ(fs::file_size(area), trace_area::kMappingSize) << "made whole again";
  EXPECT_TRUE(Matching(ring.records(), u"into the cut").empty());
  const std::vector<RingRecord> reports = Matching(ring.records(), u"Trace engine has dropped");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, DropMessage(1));
}

// Another account truncates the configuration area while this process
// traces. The process lives on, its levels read as off meanwhile, and once
// the worker has opened the area afresh (noticed by a level test, which
// itself makes no system call for it) the settings and the stored tree are
// back: the source handles kept from before work again, and what they let
// through reaches the ring.
TEST_F(TraceWriterImplTest, ConfigurationTruncatedByAnotherAccountIsReopenedAndLevelsFollowItAgain) {
  RingReader ring;
  ASSERT_TRUE(WaitIdle());
  tracetest::WriteSettingsFile(2, 10, 5000000, 200, false);
  config().SetOutputIndex(2);
  std::atomic_ref<std::uint32_t>(pmp_->dwLevelMask).store(0x3F);
  ASSERT_TRUE(config().Store());
  const std::uint32_t before = config().GetSourceChangeCount();
  ASSERT_TRUE(writer_->IsLevelEnabled(pmp_, TRACE_LEVEL_DEBUG));
  const std::string area = platform::ObjectPath(kConfigGlobalName);
  ASSERT_EQ(cttest::RunChild("truncate_object_file", {area}, {.as_user = cttest::kUnprivilegedUser}), 0);
  // The first test meets the zeros, and asks the worker for the reopen.
  EXPECT_FALSE(writer_->IsLevelEnabled(pmp_, TRACE_LEVEL_DEBUG));
  ASSERT_TRUE(cttest::WaitUntil([&] { return writer_->IsLevelEnabled(pmp_, TRACE_LEVEL_DEBUG); }, 20000));
  EXPECT_FALSE(config().IsAreaLost());
  EXPECT_EQ(fs::file_size(area), kConfigAreaSize) << "made whole again";
  EXPECT_EQ(config().GetOutputIndex(), 2);
  EXPECT_EQ(writer_->GetSource(u"PMP", plt_), pmp_) << "the same slots, at the same addresses";
  const std::uint32_t after = config().GetSourceChangeCount();
  EXPECT_GE(after - before, 0x10000u) << "no look-up kept from before matches the new counter";
  TraceText(u"after the configuration came back", TRACE_LEVEL_DEBUG);
  ASSERT_TRUE(
      ring.WaitFor([](const auto& r) { return !Matching(r, u"after the configuration came back").empty(); }));
}

// Lookups and level tests while another thread adds and removes sources
// (as another process may at any moment): every answer is a source of the
// table or the parent, and nothing is read that is being written without
// an atomic access (the ThreadSanitizer build checks the latter).
TEST_F(TraceWriterImplTest, LookupsWhileAnotherThreadChangesTheTree) {
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; i < 2000 && !stop.load(); ++i) {
      TRACE_SOURCE* source = config().FindSource(plt_, u"TMP", u"Temporary", true);
      if (source != nullptr && source != plt_) {
        std::atomic_ref<std::uint32_t>(source->dwLevelMask).store(0x3F, std::memory_order_relaxed);
        config().RemoveSource(source);
      }
    }
  });
  int found = 0;
  for (int i = 0; i < 20000; ++i) {
    TRACE_SOURCE* source = writer_->GetSource(u"TMP", plt_);
    ASSERT_NE(source, nullptr);
    if (source != plt_) {
      ++found;
      EXPECT_EQ(writer_->AsSource(source), source);
    }
    writer_->IsLevelEnabled(source, TRACE_LEVEL_DEBUG);
    writer_->GetSourceId(source);
  }
  stop = true;
  changer.join();
  EXPECT_EQ(writer_->GetSource(u"TMP", plt_), plt_);
  static_cast<void>(found);  // how often the lookup met the source depends on the timing
}

// Engine messages are never refused by the queue limit: neither with the
// worker held up at the limit nor at a limit of 0 (as without a
// configuration area) with a free worker, where a burst outruns the worker.
// Only a flood far beyond any burst is bounded, and counted as dropped.
TEST_F(TraceWriterImplTest, EngineMessagesPassTheQueueLimitAndOnlyAFloodIsBounded) {
  RingReader ring;
  ASSERT_TRUE(WaitIdle());
  config().SetOutputIndex(0);
  struct Case {
    std::uint32_t limit;
    bool held;
    int messages;
  };
  const Case cases[] = {{200, true, 1000}, {0, false, 100}, {40, false, 5000}};
  for (const Case& c : cases) {
    const std::u16string text = support::FromUtf8("engine message at limit " + std::to_string(c.limit) + ";");
    config().SetQueueLimit(c.limit);
    DebugCapture capture(c.held);
    if (c.held) {
      TraceText(u"held");
      ASSERT_TRUE(capture.WaitUntilHeld());
    }
    for (int i = 0; i < c.messages; ++i) writer_->TraceEngineMessage(text.c_str());
    capture.Release();
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Matching(ring.Poll(), text).size(), static_cast<std::size_t>(c.messages)) << c.limit;
  }
  EXPECT_TRUE(Matching(ring.records(), u"Trace engine has dropped").empty());

  // A flood while the worker is held: bounded at kEngineBound pending (the
  // held record and the messages), the rest counted in the next report.
  constexpr int kBeyond = 100;
  const auto bound = static_cast<int>(CCommonTraceWriterImpl::kEngineBound);
  config().SetQueueLimit(200);
  DebugCapture capture(/*bHold=*/true);
  TraceText(u"held");
  ASSERT_TRUE(capture.WaitUntilHeld());
  for (int i = 0; i < bound - 1 + kBeyond; ++i) writer_->TraceEngineMessage(u"flood");
  EXPECT_EQ(writer_->GetThread()->GetPendingCount(), bound);
  capture.Release();
  ASSERT_TRUE(WaitIdle(60000));
  config().SetOutputIndex(2);
  TraceText(u"after the flood");
  ASSERT_TRUE(ring.WaitFor([](const auto& r) { return !Matching(r, u"after the flood").empty(); }));
  const std::vector<RingRecord> reports = Matching(ring.records(), u"Trace engine has dropped");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, DropMessage(kBeyond));
}

// Under load the worker is raised once and lowered once: neither the
// records it runs raised nor the calls that find it raised ask the system
// for anything, and a process that may not raise it asks once.
TEST_F(TraceWriterImplTest, AnOverloadedWorkerCostsNoPriorityCallPerRecord) {
  ASSERT_TRUE(WaitIdle());
  config().SetOutputIndex(0);
  config().SetQueueLimit(30);
  const std::uint64_t before = platform::PriorityRequestCount();
  for (int round = 0; round < 3; ++round) {
    DebugCapture capture(/*bHold=*/true);
    TraceText(u"held");
    ASSERT_TRUE(capture.WaitUntilHeld());
    for (int i = 0; i < 40; ++i) TraceText(u"queued or dropped");  // raised from 20 pending on
    capture.Release();
    ASSERT_TRUE(WaitIdle());
    TraceText(u"lowers");  // sees fewer than 10 pending
    ASSERT_TRUE(WaitIdle());
  }
  const std::uint64_t requests = platform::PriorityRequestCount() - before;
  if (CanRaisePriority()) {
    EXPECT_EQ(requests, 6u) << "one raise and one lowering per round";
  } else {
    EXPECT_LE(requests, 1u) << "one refused raise, then no more asking";
  }
}

// The same overload in a process that may not raise a priority: the raise
// is asked for once, not per call. Exit 0 when so; 3 when more was asked.
CT_CHILD(overload_without_the_right_to_raise) {
  CCommonTraceWriterImpl writer;
  if (!writer.IsConnected()) return 2;
  CCommonThread* worker = writer.GetThread();
  auto idle = [&] { return cttest::WaitUntil([&] { return !worker->HasPending(); }); };
  if (!idle()) return 2;
  writer.GetConfig().SetOutputIndex(0);
  writer.GetConfig().SetQueueLimit(30);
  const std::uint64_t before = platform::PriorityRequestCount();
  for (int round = 0; round < 3; ++round) {
    DebugCapture capture(/*bHold=*/true);
    writer.Trace(nullptr, TRACE_LEVEL_ERROR, 0, 1, u"", u"", u"held");
    if (!capture.WaitUntilHeld()) return 2;
    for (int i = 0; i < 40; ++i) writer.Trace(nullptr, TRACE_LEVEL_ERROR, 0, 1, u"", u"", u"queued");
    if (worker->GetPriority() != THREAD_PRIORITY_NORMAL) return 4;  // raised after all
    capture.Release();
    if (!idle()) return 2;
  }
  return platform::PriorityRequestCount() - before <= 1 ? 0 : 3;
}

TEST_F(TraceWriterImplTest, AProcessThatMayNotRaiseThePriorityAsksOnce) {
  if (!platform::IsRoot()) GTEST_SKIP() << "needs root to run the child as an unprivileged user";
  writer_.reset();  // the child makes the areas its own way
  for (const std::string& folder : {platform::ObjectFolder(), tracetest::AppFolder()}) {
    fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
  }
  cttest::ChildOptions options;
  options.as_user = cttest::kUnprivilegedUser;
  EXPECT_EQ(cttest::RunChild("overload_without_the_right_to_raise", {}, options), 0);
}

TEST_F(TraceWriterImplTest, AfterShutDownNothingIsTracedButLookupsAnswer) {
  RingReader ring;
  config().SetOutputIndex(2);
  writer_->ShutDown();
  EXPECT_FALSE(writer_->IsConnected());
  EXPECT_EQ(writer_->GetThread(), nullptr);
  TraceText(u"after shutdown");
  writer_->TraceEngineMessage(u"engine after shutdown");
  EXPECT_EQ(writer_->GetSource(u"PLT", nullptr), plt_);
  EXPECT_TRUE(writer_->IsLevelEnabled(pmp_, TRACE_LEVEL_ERROR));
  writer_->ShutDown();  // a second time does nothing
  ring.Poll();
  EXPECT_TRUE(Matching(ring.records(), u"after shutdown").empty());
  EXPECT_EQ(ring.records().size(), 1u);  // the connect message only
}

// A worker stuck inside a command does not make the shut-down wait for it.
TEST_F(TraceWriterImplTest, ShutDownDoesNotWaitForAStuckWorker) {
  ASSERT_TRUE(WaitIdle());
  config().SetOutputIndex(0);
  DebugCapture capture(/*bHold=*/true);
  TraceText(u"stuck");
  TraceText(u"queued behind it");
  ASSERT_TRUE(capture.WaitUntilHeld());
  CCommonThread* worker = writer_->GetThread();
  writer_->ShutDown(/*nDrainSteps=*/2);  // 200 ms instead of the usual 5 s
  EXPECT_FALSE(writer_->IsConnected());
  EXPECT_EQ(writer_->GetThread(), nullptr);
  EXPECT_TRUE(worker->HasPending());
  // Left to itself, the worker finishes its batch and ends.
  capture.Release();
  ASSERT_TRUE(cttest::WaitUntil([&] { return !worker->HasPending(); }));
  EXPECT_EQ(capture.Count(), 2u);
  delete worker;  // what the abandoned worker leaves behind, released here for the leak check
}

// Many threads at the queue limit: nothing crashes, every record that gets
// through is whole, and the drop reports add up to what was dropped.
TEST_F(TraceWriterImplTest, ManyThreadsAtTheQueueLimit) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 1500;
  RingReader ring;
  ASSERT_TRUE(WaitIdle());
  config().SetOutputIndex(2);
  config().SetQueueLimit(40);
  // The ring's writer mutex held: the worker stops at its first record, so
  // the queue certainly fills up.
  platform::NamedMutex ring_mutex;
  ASSERT_TRUE(ring_mutex.Open("Global\\KELD_TRACE_WRITER_MUTEX"));
  ASSERT_NE(ring_mutex.Lock(), platform::NamedMutex::LockResult::kFailed);
  std::atomic<int> calls_made{0};
  std::vector<std::uint32_t> thread_ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      thread_ids[t] = platform::ThreadId();
      for (int i = 0; i < kCalls; ++i) {
        const std::u16string message = support::FromUtf8("t" + std::to_string(t) + " n" + std::to_string(i));
        writer_->Trace(pmp_, TRACE_LEVEL_INFO, static_cast<std::uintptr_t>(t), i, u"stress.cc", u"Stress",
                       message.c_str());
        ++calls_made;
      }
    });
  }
  ASSERT_TRUE(cttest::WaitUntil([&] { return calls_made.load() >= kThreads * 100; }));
  ring_mutex.Unlock();
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(WaitIdle());
  TraceText(u"last");  // reports what is still counted
  ASSERT_TRUE(ring.WaitFor([](const auto& r) { return !Matching(r, u"last").empty(); }));

  int reported = 0, records = 0;
  std::vector<int> next(kThreads, 0);  // per thread, records arrive in calling order
  for (const RingRecord& r : OwnRecords(ring.records())) {
    if (r.head.dwLevel == TRACE_LEVEL_ENGINE) {
      int n = 0;
      ASSERT_EQ(sscanf(support::ToUtf8(r.message).c_str(), "Trace engine has dropped %d message(s)", &n), 1)
          << support::ToUtf8(r.message);
      EXPECT_GT(n, 0);
      reported += n;
      continue;
    }
    if (r.message == u"last") continue;
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(support::ToUtf8(r.message).c_str(), "t%d n%d", &t, &i), 2) << support::ToUtf8(r.message);
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(r.message, support::FromUtf8("t" + std::to_string(t) + " n" + std::to_string(i)));
    EXPECT_EQ(r.head.pObject, static_cast<std::uint32_t>(t));
    EXPECT_EQ(r.head.nLine, i);
    EXPECT_EQ(r.head.dwThreadId, thread_ids[t]);
    EXPECT_EQ(r.head.dwLevel, TRACE_LEVEL_INFO);
    EXPECT_EQ(r.function, u"Stress");
    EXPECT_EQ(r.file, u"stress.cc");
    EXPECT_GE(i, next[t]);
    next[t] = i + 1;
    ++records;
  }
  EXPECT_GT(reported, 0);
  EXPECT_EQ(records + reported, kThreads * kCalls);
}

// Many threads against the limit while the worker is held: the queue takes
// exactly the limit (also where the count takes other threads' posts a step
// at a time), and every call is a record or a reported drop.
TEST_F(TraceWriterImplTest, ManyThreadsFillTheQueueExactlyToTheLimit) {
  struct Case {
    std::uint32_t limit;
    int threads, calls;
  };
  const Case cases[] = {{200, 8, 200}, {6400, 8, 1600}, {64000, 48, 2000}};
  RingReader ring;
  ASSERT_TRUE(WaitIdle());
  for (const Case& c : cases) {
    config().SetOutputIndex(0);
    config().SetQueueLimit(c.limit);
    const std::size_t seen = ring.Poll().size();
    std::size_t records = 0;
    {
      DebugCapture capture(/*bHold=*/true);
      TraceText(u"held");
      ASSERT_TRUE(capture.WaitUntilHeld());
      std::vector<std::thread> threads;
      for (int t = 0; t < c.threads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < c.calls; ++i) {
            const std::u16string message =
                support::FromUtf8("t" + std::to_string(t) + " n" + std::to_string(i));
            writer_->Trace(pmp_, TRACE_LEVEL_INFO, 0, i, u"stress.cc", u"Stress", message.c_str());
          }
        });
      }
      for (std::thread& t : threads) t.join();
      // A drop report that an admitted call posts goes past the limit.
      EXPECT_GE(writer_->GetThread()->GetPendingCount(), static_cast<std::int32_t>(c.limit)) << c.limit;
      capture.Release();
      ASSERT_TRUE(WaitIdle(60000));
      for (const std::string& text : capture.Texts()) records += text.find("Stress") != std::string::npos;
    }
    config().SetOutputIndex(2);
    const std::u16string last = support::FromUtf8("last at " + std::to_string(c.limit));
    TraceText(last.c_str());
    ASSERT_TRUE(ring.WaitFor([&](const auto& r) { return !Matching(r, last).empty(); }));
    int reported = 0;
    for (std::size_t i = seen; i < ring.records().size(); ++i) {
      const RingRecord& r = ring.records()[i];
      int n = 0;
      if (r.head.dwProcessId == platform::ProcessId() && r.head.dwLevel == TRACE_LEVEL_ENGINE &&
          sscanf(support::ToUtf8(r.message).c_str(), "Trace engine has dropped %d message(s)", &n) == 1) {
        reported += n;
      }
    }
    EXPECT_EQ(records, c.limit - 1) << c.limit;  // the held record and these fill the queue
    EXPECT_EQ(static_cast<int>(records) + reported, c.threads * c.calls) << c.limit;
  }
}

// Records that two threads make in turn while the worker is held come out in
// the order they were made, not one thread's after the other's.
TEST_F(TraceWriterImplTest, RecordsOfTwoThreadsComeOutInTheOrderTheyWereMade) {
  constexpr int kTurns = 200;
  RingReader ring;
  ASSERT_TRUE(WaitIdle());
  config().SetOutputIndex(2);
  platform::NamedMutex ring_mutex;
  ASSERT_TRUE(ring_mutex.Open("Global\\KELD_TRACE_WRITER_MUTEX"));
  ASSERT_NE(ring_mutex.Lock(), platform::NamedMutex::LockResult::kFailed);
  std::atomic<int> turn{0};
  auto take_turns = [&](int parity, const char* name) {
    for (int i = parity; i < kTurns; i += 2) {
      while (turn.load() != i) std::this_thread::yield();
      const std::u16string message = support::FromUtf8(std::string("turn ") + name + std::to_string(i));
      writer_->Trace(pmp_, TRACE_LEVEL_INFO, 0, i, u"turns.cc", u"Turns", message.c_str());
      turn.store(i + 1);
    }
  };
  std::thread a(take_turns, 0, "a");
  std::thread b(take_turns, 1, "b");
  a.join();
  b.join();
  ring_mutex.Unlock();
  ASSERT_TRUE(WaitIdle());
  TraceText(u"last");
  ASSERT_TRUE(ring.WaitFor([](const auto& r) { return !Matching(r, u"last").empty(); }));
  std::vector<std::int32_t> order;
  for (const RingRecord& r : OwnRecords(ring.records())) {
    if (r.message.rfind(u"turn ", 0) == 0) order.push_back(r.head.nLine);
  }
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kTurns));
  for (int i = 0; i < kTurns; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i) << "record " << i;
}

// Concurrent first calls in a fresh process: one writer, one connect message.
CT_CHILD(first_calls) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<CCommonTraceWriterImpl*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) {
      }
      seen[t] = GetTraceWriterInstance();
    });
  }
  for (std::thread& t : threads) t.join();
  for (CCommonTraceWriterImpl* p : seen) {
    if (p == nullptr || p != seen[0]) return 3;
  }
  return 0;
}

class TraceProcessTest : public cttest::RootedTest {
 protected:
  void SetUp() override { tracetest::PrepareMachine(); }
};

TEST_F(TraceProcessTest, ConcurrentFirstCallsGetOneWriterAndOneConnectMessage) {
  RingReader ring;
  const int pid = cttest::SpawnChild("first_calls");
  ASSERT_EQ(cttest::WaitChild(pid), 0);
  ring.Poll();
  int connects = 0;
  for (const RingRecord& r : ring.records()) {
    if (r.head.dwProcessId == static_cast<std::uint32_t>(pid)) {
      EXPECT_EQ(r.message, ConnectMessage(pid));
      ++connects;
    }
  }
  EXPECT_EQ(connects, 1);
}

// A client that exits normally right after tracing: what it queued is
// written during the exit.
CT_CHILD(trace_and_exit) {
  CCommonTraceWriterImpl* writer = GetTraceWriterInstance();
  TRACE_SOURCE* source = writer->GetSource(u"PLT", nullptr);
  for (int i = 1; i <= 1000; ++i) {
    const std::u16string message = support::FromUtf8("record " + std::to_string(i));
    writer->Trace(source, TRACE_LEVEL_ERROR, 0, i, u"exit.cc", u"Main", message.c_str());
  }
  return 0;
}

TEST_F(TraceProcessTest, RecordsQueuedBeforeANormalExitAreWritten) {
  tracetest::WriteSettingsFile(1, 10, 50000000, 2000, false);
  ASSERT_EQ(cttest::RunChild("trace_and_exit"), 0);
  const std::string text = cttest::ReadFile(tracetest::LogFile(tracetest::ProcessName(), 0));
  int lines = 0;
  std::size_t pos = 0;
  while ((pos = text.find("\r\n", pos)) != std::string::npos) {
    ++lines;
    pos += 2;
  }
  EXPECT_EQ(lines, 1000);
  EXPECT_NE(text.find("\"record 1\"\r\n"), std::string::npos);
  EXPECT_NE(text.find("   1000; "), std::string::npos);
  EXPECT_NE(text.find("\"record 1000\"\r\n"), std::string::npos);
}

// A trace call of its own thread, with when it returned and how many
// commands the worker had finished by then.
struct TimedCall {
  std::thread thread;
  std::atomic<bool> returned{false};
  std::atomic<std::uint64_t> completed_at_return{0};
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point end;

  void Start(CCommonTraceWriterImpl& writer, const char16_t* message) {
    start = std::chrono::steady_clock::now();
    thread = std::thread([this, &writer, message] {
      writer.Trace(nullptr, TRACE_LEVEL_ERROR, 0, 1, u"sync.cc", u"Call", message);
      completed_at_return = writer.GetThread()->GetCompletedCount();
      end = std::chrono::steady_clock::now();
      returned = true;
    });
  }
  long long Milliseconds() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  }
};

// args: the debug output FIFO (nobody has opened it yet), a folder for the
// markers. Synchronous calls A, B and C while the worker is held inside A
// (its open of the FIFO waits for a reader); "held" once all three have
// waited past any short bound, and a report of what went wrong.
CT_CHILD(synchronous_calls_behind_a_held_fifo) {
  const std::string folder = args.at(1);
  std::string report;
  auto fail = [&](const std::string& what) { report += what + "\n"; };
  CCommonTraceWriterImpl writer;
  if (!writer.IsConnected()) return 2;
  CCommonThread* worker = writer.GetThread();
  if (!cttest::WaitUntil([&] { return !worker->HasPending(); })) return 2;  // the connect message
  writer.GetConfig().SetOutputIndex(0);
  writer.GetConfig().SetSynchronous(true);
  const std::uint64_t base = worker->GetCompletedCount();

  TimedCall calls[3];
  const char16_t* const messages[3] = {u"record A", u"record B", u"record C"};
  // A past short bound: the time-out this front end once gave up at, and some.
  constexpr unsigned kPastShortBoundMs = 3000;
  for (int i = 0; i < 3; ++i) {
    calls[i].Start(writer, messages[i]);
    // Queued behind the ones before it (the count includes it once posted).
    if (!cttest::WaitUntil([&] { return worker->GetPendingCount() == i + 1; }, 20000)) {
      fail("call " + std::to_string(i) + " was not queued");
    }
    // B is given the time to run out a short bound; C must wait as well.
    const unsigned wait_ms = i == 1 ? kPastShortBoundMs : 200;
    if (cttest::WaitUntil([&] { return calls[i].returned.load(); }, wait_ms)) {
      fail(support::ToUtf8(messages[i]) + " returned after " + std::to_string(calls[i].Milliseconds()) +
           " ms while the worker was held");
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (calls[i].returned.load()) fail(support::ToUtf8(messages[i]) + " had returned before the release");
  }
  cttest::WriteFile(folder + "/held", "held");

  for (int i = 0; i < 3; ++i) {
    calls[i].thread.join();
    // Returned only once its own record (and every one before it) was written.
    if (calls[i].completed_at_return.load() < base + i + 1) {
      fail(support::ToUtf8(messages[i]) + " returned with " +
           std::to_string(calls[i].completed_at_return.load() - base) + " record(s) written");
    }
  }
  // No record was given up: nothing is reported as dropped.
  RingReader ring;
  writer.GetConfig().SetSynchronous(false);
  writer.GetConfig().SetOutputIndex(2);
  writer.Trace(nullptr, TRACE_LEVEL_ERROR, 0, 1, u"", u"", u"after");
  if (!ring.WaitFor([](const auto& r) { return !Matching(r, u"after").empty(); })) fail("no record after");
  for (const RingRecord& r : Matching(ring.records(), u"Trace engine has dropped")) {
    fail("reported: " + support::ToUtf8(r.message));
  }
  cttest::WriteFile(folder + "/report", report);
  return report.empty() ? 0 : 3;
}

// A synchronous call waits for its record however long the worker is held
// (up to the post time-out), and a record that waited is never withdrawn:
// once the debug output's FIFO is opened it receives every record, in order.
TEST_F(TraceProcessTest, SynchronousCallsWaitForAHeldWorkerAndLoseNoRecord) {
  const std::string fifo = root_ / "debug.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  cttest::ChildOptions options;
  options.extra_env.push_back("COMMONTRACER_DEBUG_OUTPUT=" + fifo);
  const int pid = cttest::SpawnChild("synchronous_calls_behind_a_held_fifo", {fifo, root_.path()}, options);
  const bool held = cttest::WaitUntil([&] { return fs::exists(root_ / "held"); }, 60000);
  // Opened whatever happened, so that the worker is let go.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int status = cttest::WaitChild(pid, 60000);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(reader);
  EXPECT_TRUE(held);
  EXPECT_EQ(status, 0) << cttest::ReadFile(root_ / "report");
  std::vector<std::string> lines;
  for (std::size_t pos = 0, next; (next = text.find('\n', pos)) != std::string::npos; pos = next + 1) {
    lines.push_back(text.substr(pos, next - pos));
  }
  ASSERT_EQ(lines.size(), 3u) << text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(std::string("record ") + static_cast<char>('A' + i)), std::string::npos)
        << lines[i];
  }
}

// A client that exits while another of its threads is still inside a trace
// call: the shut-down at exit must not free what that call goes on to use.
// (Unlike a Windows process exit, an exit here leaves the other threads
// running until the very end.)
std::atomic<bool> g_bCalling{false};
std::atomic<bool> g_bReturned{false};

// Made before the trace writer, so destroyed after it has been shut down
// and released: the exit then waits for the call to come to its end.
struct CallerWait {
  ~CallerWait() {
    cttest::WaitUntil([] { return g_bReturned.load(); });
  }
};

CT_CHILD(exit_during_a_call) {
  static CallerWait wait;
  CCommonTraceWriterImpl* writer = GetTraceWriterInstance();
  // With the connect message written, the exit has nothing to drain and
  // goes straight on to ending the worker.
  if (!cttest::WaitUntil([&] { return !writer->GetThread()->HasPending(); })) return 2;
  std::thread([writer] {
    // Copying a long message keeps the call busy until well after the
    // worker has been ended.
    const std::u16string message(std::size_t{16} << 20, u'x');
    g_bCalling = true;
    writer->Trace(nullptr, TRACE_LEVEL_ERROR, 0, 1, u"", u"", message.c_str());
    g_bReturned = true;
  }).detach();
  while (!g_bCalling.load()) {
  }
  return 0;
}

TEST_F(TraceProcessTest, ExitWhileAnotherThreadIsInsideATraceCall) {
  tracetest::WriteSettingsFile(2, 10, 5000000, 200, false);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cttest::RunChild("exit_during_a_call"), 0) << "run " << i;
}

// Client code that traces after the library has released the writer finds
// an object that does nothing. The library releases it from its ELF
// destructor, after every exit handler and static destructor; this one,
// of a lower priority, runs after that (in the child only).
std::atomic<bool> g_bLateCalls{false};

__attribute__((destructor(101))) void CallAfterTheRelease() {
  if (!g_bLateCalls.load()) return;
  CCommonTraceWriterImpl* writer = GetTraceWriterInstance();
  writer->Trace(writer->GetSource(u"PLT", nullptr), TRACE_LEVEL_ERROR, 0, 1, u"", u"", u"late");
  writer->TraceEngineMessage(u"late engine");
  const bool enabled = writer->IsLevelEnabled(writer->GetSource(u"PLT", nullptr), 0);
  char16_t* path = nullptr;
  writer->GetSourcePath(0, &path);
  // Exit status tells the parent what the late calls saw.
  std::_Exit(enabled || path != nullptr || writer->IsConnected() ? 4 : 0);
}

CT_CHILD(late_calls) {
  g_bLateCalls = true;
  GetTraceWriterInstance()->Trace(nullptr, TRACE_LEVEL_ERROR, 0, 1, u"", u"", u"early");
  return 5;  // the late destructor's _Exit replaces this
}

TEST_F(TraceProcessTest, CallsAfterTheExitTeardownAreHarmless) {
  EXPECT_EQ(cttest::RunChild("late_calls"), 0);
}

}  // namespace

namespace {

// The lines of the text files: "<number>; ...; <message>" up to CR LF.
std::vector<std::string> LogLines() {
  const std::string text = cttest::ReadFile(tracetest::LogFile(tracetest::ProcessName(), 0));
  std::vector<std::string> lines;
  for (std::size_t pos = 0, end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    lines.push_back(text.substr(pos, end - pos));
  }
  return lines;
}

// Text files: the lines are in the file by the time their records count as
// done: for records queued from several threads at once, when the worker
// has nothing pending, each thread's lines in calling order; in synchronous
// mode, when each call returns.
TEST_F(TraceWriterImplTest, TextFileLinesAreInTheFileWhenTheirRecordsCountAsDone) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 3000;
  ASSERT_TRUE(WaitIdle());
  config().SetOutputIndex(1);
  config().SetQueueLimit(kThreads * kCalls + 100);
  config().SetMaxFileSize(100000000);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::u16string message = support::FromUtf8("t" + std::to_string(t) + " n" + std::to_string(i));
        writer_->Trace(pmp_, TRACE_LEVEL_INFO, 0, i, u"f.cc", u"Fn", message.c_str());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(WaitIdle());
  const std::vector<std::string> lines = LogLines();  // read at once: nothing is waited for
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kCalls));
  std::vector<int> next(kThreads, 0);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    EXPECT_EQ(std::stoul(lines[k]), k + 1) << lines[k];
    int t = -1, i = -1;
    const std::size_t quote = lines[k].rfind("; \"");
    ASSERT_NE(quote, std::string::npos) << lines[k];
    ASSERT_EQ(sscanf(lines[k].c_str() + quote, "; \"t%d n%d\"", &t, &i), 2) << lines[k];
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order or missing";
    next[t] = i + 1;
  }

  config().SetSynchronous(true);
  for (int i = 0; i < 50; ++i) {
    const std::u16string message = support::FromUtf8("sync " + std::to_string(i));
    writer_->Trace(pmp_, TRACE_LEVEL_INFO, 0, i, u"f.cc", u"Fn", message.c_str());
    const std::vector<std::string> now = LogLines();
    ASSERT_EQ(now.size(), static_cast<std::size_t>(kThreads * kCalls + i + 1));
    EXPECT_NE(now.back().find("\"sync " + std::to_string(i) + "\""), std::string::npos) << now.back();
  }
  config().SetSynchronous(false);
}

}  // namespace
