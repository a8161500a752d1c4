#include "tools/tracefwd/ring_follower.h"

#include "support/text.h"

namespace tracefwd {

class RingFollower::Adapter final : public CICommonTraceDataSink {
 public:
  explicit Adapter(EntrySink* pSink) : m_pSink(pSink) {}
  void SetReader(const CCommonTraceDataManager* pReader) { m_pReader = pReader; }
  bool OnTraceData(std::uint8_t*& pEntry, std::uint32_t) override {
    Deliver(pEntry);
    return true;
  }
  // Entries the reader had to let go (run over by the writers, or never
  // committed) are reported at their place, before the next one delivered.
  void Deliver(const std::uint8_t* pEntry) {
    ReportMissed();
    trace_area::TraceEntryView entry;
    if (trace_area::ParseTraceEntry(pEntry, &entry)) m_pSink->OnEntry(entry);
  }
  void ReportMissed() {
    const std::uint64_t n = Missed();
    if (n > m_nReported) m_pSink->OnMissed(n - m_nReported);
    m_nReported = n;
  }
  // What was missed so far counts as reported (the backlog left out).
  void Forget() { m_nReported = Missed(); }

 private:
  std::uint64_t Missed() const { return m_pReader->MissedEntries() + m_pReader->SkippedEntries(); }
  EntrySink* m_pSink;
  const CCommonTraceDataManager* m_pReader = nullptr;
  std::uint64_t m_nReported = 0;
};

RingFollower::RingFollower(EntrySink* pSink) : m_pSink(pSink) {}

RingFollower::~RingFollower() { Stop(); }

bool RingFollower::Start(bool bBacklog, std::string* pError) {
  m_pAdapter = std::make_unique<Adapter>(m_pSink);
  m_pReader = std::make_unique<CCommonTraceDataManager>(m_pAdapter.get(), trace_area::ReaderRole::kViewer);
  m_pAdapter->SetReader(m_pReader.get());
  if (!m_pReader->Open()) {
    *pError = "cannot open or create the shared trace data area " + support::ToUtf8(trace_area::kAreaName) +
              " or its mutexes";
    m_pReader.reset();
    return false;
  }
  // Read while the loop's gate is still closed: one ring's worth at most,
  // since writers that keep going would keep this going.
  std::uint32_t dwOffset = 0;
  for (std::uint64_t nBytes = 0; nBytes < trace_area::kDataLimit;) {
    std::uint8_t* pEntry = m_pReader->ReadNext(dwOffset);
    if (pEntry == nullptr) break;
    trace_area::TraceEntryView entry;
    nBytes += trace_area::ParseTraceEntry(pEntry, &entry) ? entry.dwSize : trace_area::kMinEntrySize;
    if (bBacklog) m_pAdapter->Deliver(pEntry);
    CCommonTraceDataManager::FreeMessage(pEntry);
  }
  if (!bBacklog) m_pAdapter->Forget();
  // A reader that created the area itself has no loop yet: its Open made
  // the data event, so the loop can start now.
  if (!m_pReader->IsNotifying()) m_pReader->StartNotification();
  if (!m_pReader->IsNotifying()) {
    *pError = "cannot wait for new entries (data event " + support::ToUtf8(trace_area::kDataEventName) + ")";
    m_pReader.reset();
    return false;
  }
  m_pReader->EnableNotification(true);
  return true;
}

std::uint64_t RingFollower::Missed() const { return m_pReader ? m_pReader->MissedEntries() : m_nMissed; }
std::uint64_t RingFollower::Passed() const { return m_pReader ? m_pReader->SkippedEntries() : m_nPassed; }

void RingFollower::Stop() {
  if (!m_pReader) return;
  m_pReader->StopNotification();
  // What was committed before the stop still goes out; at most one ring's
  // worth, since writers that keep going would keep this going.
  std::uint32_t dwOffset = 0;
  std::uint64_t nBytes = 0;
  while (nBytes < trace_area::kDataLimit) {
    std::uint8_t* pEntry = m_pReader->ReadNext(dwOffset);
    if (pEntry == nullptr) break;
    trace_area::TraceEntryView entry;
    nBytes += trace_area::ParseTraceEntry(pEntry, &entry) ? entry.dwSize : trace_area::kMinEntrySize;
    m_pAdapter->Deliver(pEntry);
    CCommonTraceDataManager::FreeMessage(pEntry);
  }
  m_pAdapter->ReportMissed();
  m_nMissed = m_pReader->MissedEntries();
  m_nPassed = m_pReader->SkippedEntries();
  m_pReader.reset();
}

}  // namespace tracefwd
