#include "channel/trace_data_loop.h"

#include <cstdlib>
#include <utility>

#include "channel/ring_format.h"
#include "platform/event.h"
#include "support/text.h"
#include "thread/common_thread.h"

namespace {
constexpr std::uint32_t kPostTimeoutMs = 30000;
}

CCommonTraceDataLoop::CCommonTraceDataLoop(CICommonTraceDataSource* pManager,
                                           CICommonTraceDataSink* pListener, std::function<void()> onEnded)
    : m_pManager(pManager),
      m_pListener(pListener),
      m_onEnded(std::move(onEnded)),
      m_pStartedEvent(platform::Event::CreateUnnamed(false, false)),
      m_pStopEvent(platform::Event::CreateUnnamed(false, false)),
      m_pGate(platform::Event::CreateUnnamed(true, false)) {}

CCommonTraceDataLoop::~CCommonTraceDataLoop() {
  m_pStartedEvent.reset();
  m_pStopEvent.reset();
  m_pDataEvent.reset();
  m_pGate.reset();
  m_waitSet[0] = m_waitSet[1] = nullptr;
  m_pManager = nullptr;
  m_pListener = nullptr;
  std::function<void()> onEnded = std::move(m_onEnded);
  // Last: the manager may be destroyed as soon as it has been told.
  if (onEnded) onEnded();
}

bool CCommonTraceDataLoop::OpenDataEvent() {
  if (m_pDataEvent) return true;
  for (const char16_t* wszName : {trace_area::kDataEventName, trace_area::kDataEventLocalName}) {
    m_pDataEvent = platform::Event::OpenNamed(support::ToUtf8(wszName));
    if (m_pDataEvent) return true;
  }
  return false;
}

std::shared_ptr<platform::Event> CCommonTraceDataLoop::Start(std::shared_ptr<platform::Event>& pGate) {
  pGate.reset();
  // Everything Execute needs is checked here, so that an accepted loop
  // always sets its started event and runs until it is stopped.
  if (!m_pManager || !m_pListener || !m_pStartedEvent || !m_pStopEvent || !m_pGate || !OpenDataEvent()) {
    return nullptr;
  }
  m_waitSet[0] = m_pStopEvent.get();
  m_waitSet[1] = m_pDataEvent.get();
  // The data event is auto-reset: each set wakes one waiter. A viewer that
  // waited for it would take wake-ups meant for the consuming reader (and
  // other viewers would take its own), so viewers look now and then instead.
  m_nWaitCount = m_pManager->Role() == trace_area::ReaderRole::kViewer ? 1 : 2;
  if (m_bStarted) return m_pStopEvent;

  auto* pThread = new CCommonThread(0, u"trace data notification thread");
  // A thread object that was made but whose thread did not start is freed here.
  if (!pThread->IsValid() || !pThread->Start(false)) {
    delete pThread;
    return nullptr;
  }
  // Taken before the post: from its acceptance on the loop is the worker's,
  // and this thread only uses its own references.
  std::shared_ptr<platform::Event> pStarted = m_pStartedEvent;
  std::shared_ptr<platform::Event> pStop = m_pStopEvent;
  std::shared_ptr<platform::Event> pLoopGate = m_pGate;
  m_bStarted = true;
  if (!pThread->PostCommand(this, false, kPostTimeoutMs)) {
    m_bStarted = false;
    delete pThread;
    return nullptr;
  }
  pStarted->Wait(platform::kInfinite);
  // The thread ends, and destroys its object, as soon as the loop returns.
  pThread->SetAutoDelete(true);
  pThread->Stop(false);
  pGate = pLoopGate;
  return pStop;
}

void CCommonTraceDataLoop::Execute() {
  if (!m_pManager || !m_pListener || !m_pDataEvent) return;
  if (m_pStartedEvent) m_pStartedEvent->Set();
  // Entries already waiting are read as soon as the gate opens.
  m_pDataEvent->Set();
  for (;;) {
    // Without a wake-up of its own when the last read has to be tried again
    // later (an entry whose writer may have died, a mutex held elsewhere).
    const int nIndex = platform::Event::WaitAny(m_waitSet, m_nWaitCount, m_pManager->RetryDelayMs());
    // After every wake-up, the stop included: a paused reader gets nothing.
    if (m_pGate && m_pGate->Wait(platform::kInfinite) != 0) break;
    if (nIndex == 0 || nIndex == platform::Event::kFailed) break;
    if (nIndex == 1 || nIndex == platform::Event::kTimeout) ReadAll();
  }
}

void CCommonTraceDataLoop::ReadAll() {
  if (!m_pManager || !m_pListener) return;
  std::uint32_t dwOffset = 0;
  while (std::uint8_t* pEntry = m_pManager->ReadNext(dwOffset)) {
    m_pListener->OnTraceData(pEntry, dwOffset);
    if (pEntry) std::free(pEntry);
    // Writers that never pause must not keep a stop from taking effect. The
    // poll consumes the auto-reset stop event, so it is set again for the
    // loop to see.
    if (m_pStopEvent && m_pStopEvent->Wait(0) == 0) {
      m_pStopEvent->Set();
      return;
    }
  }
}
