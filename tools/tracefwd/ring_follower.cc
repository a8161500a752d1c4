#include "tools/tracefwd/ring_follower.h"

#include "support/text.h"

namespace tracefwd {

class RingFollower::Adapter : public CICommonTraceDataSink {
 public:
  explicit Adapter(EntrySink* pSink) : m_pSink(pSink) {}
  bool OnTraceData(std::uint8_t*& pEntry, std::uint32_t) override {
    Deliver(pEntry);
    return true;
  }
  void Deliver(const std::uint8_t* pEntry) {
    trace_area::TraceEntryView entry;
    if (trace_area::ParseTraceEntry(pEntry, &entry)) m_pSink->OnEntry(entry);
  }

 private:
  EntrySink* m_pSink;
};

RingFollower::RingFollower(EntrySink* pSink) : m_pSink(pSink) {}

RingFollower::~RingFollower() { Stop(); }

bool RingFollower::Start(std::string* pError) {
  m_pAdapter = std::make_unique<Adapter>(m_pSink);
  m_pReader = std::make_unique<CCommonTraceDataManager>(m_pAdapter.get());
  if (!m_pReader->Open()) {
    *pError = "cannot open or create the shared trace data area " + support::ToUtf8(trace_area::kAreaName) +
              " or its mutexes";
    m_pReader.reset();
    return false;
  }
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
    if (trace_area::ParseTraceEntry(pEntry, &entry)) {
      nBytes += entry.dwSize;
      m_pSink->OnEntry(entry);
    } else {
      nBytes += trace_area::kMinEntrySize;
    }
    CCommonTraceDataManager::FreeMessage(pEntry);
  }
  m_pReader.reset();
}

}  // namespace tracefwd
