// Helpers of the trace front end's tests: a machine prepared under the
// test's root, a reader of the shared trace data area, a capture of the
// debug output channel, and record heads built by hand.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "channel/trace_data_manager.h"
#include "common/test_util.h"
#include "trace/trace_writer.h"

namespace tracetest {

// The application folder under the root (it must exist for the text files,
// whose log folder is made inside it) and the files the machine starts with.
std::string AppFolder();
void PrepareMachine();
// The settings block every process finds when it creates the configuration
// area: "Settings.dat" in the settings folder.
void WriteSettingsFile(std::int32_t nOutput, std::uint32_t nFileCount, std::uint32_t nMaxSize,
                       std::uint32_t nQueueLimit, bool bSynchronous);
// The trace folder of a process name and its log file of an index.
std::string TraceFolder(const std::string& strProcess);
std::string LogFile(const std::string& strProcess, std::uint32_t nIndex);
// The name of this test program, as the library sees it.
std::string ProcessName();

struct RingRecord {
  std::uint32_t nOffset = 0;
  std::uint32_t nSize = 0;  // the entry's size field
  TRACE_DATA head{};
  std::u16string message;
  std::u16string function;
  std::u16string file;
};

// The reader side of the shared trace data area; it starts at the first
// entry. Reading is done by the test itself (the notification gate stays
// closed).
class RingReader final : private CICommonTraceDataSink {
 public:
  RingReader() : m_manager(this) {}
  // Takes every committed entry not read yet; all entries read so far.
  const std::vector<RingRecord>& Poll();
  // Polls until pred holds (true) or the time-out passed (false).
  bool WaitFor(const std::function<bool(const std::vector<RingRecord>&)>& pred, unsigned nTimeoutMs = 20000);
  const std::vector<RingRecord>& records() const { return m_records; }

 private:
  bool OnTraceData(std::uint8_t*& /*pEntry*/, std::uint32_t /*dwOffset*/) override { return true; }
  CCommonTraceDataManager m_manager;
  std::vector<RingRecord> m_records;
};

// Records of this process in the ring whose message contains the text.
std::vector<RingRecord> Matching(const std::vector<RingRecord>& records, const std::u16string& text);

// Captures the debug output channel of this process; optionally holds every
// writer of it until Release (so that the worker thread stays busy).
class DebugCapture {
 public:
  explicit DebugCapture(bool bHold = false);
  ~DebugCapture();
  std::vector<std::string> Texts() const;
  std::size_t Count() const;
  bool WaitForCount(std::size_t n, unsigned nTimeoutMs = 20000) const;
  // Whether a writer is waiting in the hook (held).
  bool WaitUntilHeld(unsigned nTimeoutMs = 20000) const;
  void Release();

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  std::vector<std::string> m_texts;
  bool m_bHold;
  bool m_bWaiting = false;
};

// A record head as the trace command builds it, with chosen values.
TRACE_DATA MakeHead(std::uint32_t nSourceId, std::uint32_t nLevel, std::uint32_t nObject,
                    std::uint32_t nThreadId, std::int32_t nLine, double dtTime = 45292.5,
                    std::uint32_t nProcessId = 1234);

// A trace writer of its own (not the process's singleton) on a fresh machine
// under the test's root, with the sources PLT (Plant) and PLT\PMP (Pump).
class TraceWriterTest : public cttest::RootedTest {
 protected:
  void SetUp() override;
  void TearDown() override { writer_.reset(); }
  // Replaces the trace writer by a new one (as a new process would start),
  // with the two sources.
  void NewWriter();
  CCommonTracerConfigEx& config() { return writer_->GetConfig(); }
  // Waits until the worker has nothing pending.
  bool WaitIdle(unsigned nTimeoutMs = 20000);

  std::unique_ptr<CCommonTraceWriterImpl> writer_;
  TRACE_SOURCE* plt_ = nullptr;
  TRACE_SOURCE* pmp_ = nullptr;
};

}  // namespace tracetest
