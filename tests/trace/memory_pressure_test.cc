// The record path when the heap has nothing left: no exception escapes a
// trace call, and every call is a record or a counted drop.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "support/text.h"
#include "tests/trace/trace_test_util.h"
#include "thread/common_thread.h"

namespace {

using tracetest::DebugCapture;
using tracetest::Matching;
using tracetest::RingReader;
using tracetest::RingRecord;

// Holds every block the heap still gives, down to the smallest, linked
// through their first words (so that holding them needs nothing more).
class HeapFiller {
 public:
  HeapFiller() {
    for (std::size_t bytes : {std::size_t{1} << 20, std::size_t{1} << 16, std::size_t{1} << 10,
                              std::size_t{64}, std::size_t{16}}) {
      while (void* p = std::malloc(bytes)) {
        *static_cast<void**>(p) = head_;
        head_ = p;
      }
    }
  }
  ~HeapFiller() {
    while (head_ != nullptr) {
      void* const next = *static_cast<void**>(head_);
      std::free(head_);
      head_ = next;
    }
  }

 private:
  void* head_ = nullptr;
};

// The process's mapped bytes now.
std::size_t MappedBytes() {
  unsigned long pages = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
  std::fclose(f);
  return pages * 4096;
}

constexpr int kDroppedAtLimit = 10;
constexpr int kCallsWithoutMemory = 2000;

// Traces while the address space is used up: first calls dropped at the
// queue limit, then calls whose records (larger than the pool's blocks)
// need the heap, as does their drop report. Exit 0 when no call threw and
// the records written and the drops reported add up to the calls made; 3
// when calls threw, 4 when calls were lost without a count.
CT_CHILD(trace_without_memory) {
  CCommonTraceWriterImpl writer;
  if (!writer.IsConnected()) return 2;
  CCommonThread* worker = writer.GetThread();
  if (!cttest::WaitUntil([&] { return !worker->HasPending(); })) return 2;
  RingReader ring;
  writer.GetConfig().SetOutputIndex(0);
  int written = 0;
  int escaped = 0;
  int calls = 0;
  {
    DebugCapture capture(/*bHold=*/true);
    writer.Trace(nullptr, TRACE_LEVEL_ERROR, 0, 1, u"", u"", u"held");
    ++calls;
    if (!capture.WaitUntilHeld()) return 2;
    const std::u16string big(4000, u'x');
    rlimit old{};
    if (getrlimit(RLIMIT_AS, &old) != 0) return 2;
    rlimit limited = old;
    limited.rlim_cur = MappedBytes() + (std::size_t{32} << 20);
    if (setrlimit(RLIMIT_AS, &limited) != 0) return 2;
    {
      HeapFiller filler;
      auto call = [&](const char16_t* message) {
        ++calls;
        try {
          writer.Trace(nullptr, TRACE_LEVEL_ERROR, 0, 2, u"memory.cc", u"Fill", message);
        } catch (const std::bad_alloc&) {
          ++escaped;
        }
      };
      writer.GetConfig().SetQueueLimit(1);  // the held record fills the queue
      for (int i = 0; i < kDroppedAtLimit; ++i) call(u"dropped at the limit");
      writer.GetConfig().SetQueueLimit(1000000);
      for (int i = 0; i < kCallsWithoutMemory; ++i) call(big.c_str());
    }
    setrlimit(RLIMIT_AS, &old);
    capture.Release();
    if (!cttest::WaitUntil([&] { return !worker->HasPending(); })) return 2;
    written = static_cast<int>(capture.Count());
  }
  writer.GetConfig().SetOutputIndex(2);
  writer.Trace(nullptr, TRACE_LEVEL_ERROR, 0, 3, u"", u"", u"memory again");
  if (!ring.WaitFor([](const auto& r) { return !Matching(r, u"memory again").empty(); })) return 2;
  int reported = 0;
  for (const RingRecord& r : Matching(ring.records(), u"Trace engine has dropped")) {
    int n = 0;
    if (std::sscanf(support::ToUtf8(r.message).c_str(), "Trace engine has dropped %d", &n) == 1)
      reported += n;
  }
  std::fprintf(stderr, "calls %d: written %d, reported %d, lost %d; %d threw\n", calls, written, reported,
               calls - written - reported, escaped);
  if (escaped != 0) return 3;
  return written + reported == calls ? 0 : 4;
}

class MemoryPressureTest : public cttest::RootedTest {
 protected:
  void SetUp() override { tracetest::PrepareMachine(); }
};

TEST_F(MemoryPressureTest, NoCallThrowsAndEveryLostRecordIsCounted) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
#endif
  EXPECT_EQ(cttest::RunChild("trace_without_memory"), 0);
}

}  // namespace
