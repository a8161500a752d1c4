/*
 * Sets up the folders and settings the trace tests start from, then lets a test watch what the
 * trace writer puts out at two ends: the shared ring and the debug output channel. Ring entries
 * are pulled and copied into a growing list by the polling test itself. Debug texts are pushed in
 * by a hook on the writing thread, which can be blocked there so that the queue behind it fills
 * up. The fixture prepares the folders before it builds a writer and looks up its sources.
 */
#include "tests/trace/trace_test_util.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/test_util.h"
#include "config/tracer_config.h"
#include "platform/debug_output.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "support/text.h"
#include "thread/common_thread.h"

namespace tracetest {

std::string AppFolder() { return platform::UnderRoot("/var/lib/Vandrel/Automation"); }

void PrepareMachine() {
  std::filesystem::create_directories(AppFolder());
  std::filesystem::create_directories(platform::ObjectFolder());
}

void WriteSettingsFile(std::int32_t nOutput, std::uint32_t nFileCount, std::uint32_t nMaxSize,
                       std::uint32_t nQueueLimit, bool bSynchronous) {
  TRACE_CONFIG_SETTINGS settings{
      nOutput, nFileCount, nMaxSize, nQueueLimit, static_cast<std::uint8_t>(bSynchronous ? 1 : 0), {0, 0, 0}};
  // The explicit length keeps the zero bytes inside the block; a construction from the pointer
  // alone would stop at the first one.
  const std::string strBytes(reinterpret_cast<const char*>(&settings), sizeof settings);
  cttest::WriteFile(support::ToUtf8(CCommonTracerConfigEx::GetSettingsFilePath()),
                    platform::ToTextMode(strBytes));
}

std::string TraceFolder(const std::string& strProcess) {
  return AppFolder() + "/Logs/" + strProcess + "/trace";
}

std::string LogFile(const std::string& strProcess, std::uint32_t nIndex) {
  char szIndex[16];
  // Pads to four digits, so index 0 of process "app" gives "app_0000.log"; the buffer also has
  // room for all ten digits of a larger index.
  snprintf(szIndex, sizeof szIndex, "%04u", nIndex);
  return TraceFolder(strProcess) + "/" + strProcess + "_" + szIndex + ".log";
}

std::string ProcessName() { return std::filesystem::path(platform::ExecutablePath()).stem().string(); }

// Drains the ring until ReadNext has no more, and returns the same growing list each time. A
// caller that wants only new records must remember the earlier size.
const std::vector<RingRecord>& RingReader::Poll() {
  for (;;) {
    std::uint32_t dwOffset = 0;
    std::uint8_t* pEntry = m_manager.ReadNext(dwOffset);
    if (pEntry == nullptr) break;
    trace_area::TraceEntryView view;
    if (trace_area::ParseTraceEntry(pEntry, &view)) {
      RingRecord record;
      record.nOffset = dwOffset;
      record.nSize = view.dwSize;
      record.head = view.data;
      // The texts are copied here because the entry they were parsed from is freed below, whether
      // or not it could be parsed.
      record.message.assign(view.strMessage);
      record.function.assign(view.strFunction);
      record.file.assign(view.strFile);
      m_records.push_back(std::move(record));
    }
    CCommonTraceDataManager::FreeMessage(pEntry);
  }
  return m_records;
}

bool RingReader::WaitFor(const std::function<bool(const std::vector<RingRecord>&)>& pred,
                         unsigned nTimeoutMs) {
  return cttest::WaitUntil([&] { return pred(Poll()); }, nTimeoutMs);
}

std::vector<RingRecord> Matching(const std::vector<RingRecord>& records, const std::u16string& text) {
  std::vector<RingRecord> out;
  for (const RingRecord& r : records) {
    // The ring is shared between processes, so the text alone would not tell whose record it is.
    if (r.head.dwProcessId == platform::ProcessId() && r.message.find(text) != std::u16string::npos) {
      out.push_back(r);
    }
  }
  return out;
}

DebugCapture::DebugCapture(bool bHold) : m_bHold(bHold) {
  platform::SetDebugOutputHook([this](std::string_view text) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Stored before any hold, so a held text already counts in Count and Texts.
    m_texts.emplace_back(text);
    m_cv.notify_all();
    if (m_bHold) {
      m_bWaiting = true;
      m_cv.notify_all();
      // Waiting gives up the mutex, which lets Release and the counting methods run while the
      // writer is held.
      m_cv.wait(lock, [this] { return !m_bHold; });
      m_bWaiting = false;
    }
  });
}

DebugCapture::~DebugCapture() {
  // Without this, a writer still held in the hook would have nothing left to wake it.
  Release();
  platform::SetDebugOutputHook({});
}

std::vector<std::string> DebugCapture::Texts() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_texts;
}

std::size_t DebugCapture::Count() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_texts.size();
}

bool DebugCapture::WaitForCount(std::size_t n, unsigned nTimeoutMs) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] { return m_texts.size() >= n; });
}

bool DebugCapture::WaitUntilHeld(unsigned nTimeoutMs) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] { return m_bWaiting; });
}

void DebugCapture::Release() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bHold = false;
  m_cv.notify_all();
}

TRACE_DATA MakeHead(std::uint32_t nSourceId, std::uint32_t nLevel, std::uint32_t nObject,
                    std::uint32_t nThreadId, std::int32_t nLine, double dtTime, std::uint32_t nProcessId) {
  TRACE_DATA head{};
  head.dwSourceId = nSourceId;
  head.dtTime = dtTime;
  head.dwProcessId = nProcessId;
  head.dwLevel = nLevel;
  head.pObject = nObject;
  head.dwThreadId = nThreadId;
  head.nLine = nLine;
  return head;
}

void TraceWriterTest::SetUp() {
  PrepareMachine();
  NewWriter();
}

void TraceWriterTest::NewWriter() {
  // Destroys the old writer before the new one is built; assignment alone would have both alive
  // for a while.
  writer_.reset();
  writer_ = std::make_unique<CCommonTraceWriterImpl>();
  ASSERT_TRUE(writer_->IsConnected());
  plt_ = config().FindSource(nullptr, u"PLT", u"Plant", true);
  pmp_ = config().FindSource(plt_, u"PMP", u"Pump", true);
  ASSERT_NE(plt_, nullptr);
  ASSERT_NE(pmp_, nullptr);
  ASSERT_NE(plt_, pmp_);
}

bool TraceWriterTest::WaitIdle(unsigned nTimeoutMs) {
  // A record still being written counts as pending too. Not for use after ShutDown, when GetThread
  // returns null.
  return cttest::WaitUntil([&] { return !writer_->GetThread()->HasPending(); }, nTimeoutMs);
}

}  // namespace tracetest
