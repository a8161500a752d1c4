#include "trace/trace_writer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/paths.h"
#include "platform/thread.h"
#include "support/text.h"
#include "thread/common_thread.h"
#include "trace/debug_string_writer.h"
#include "trace/mem_writer.h"
#include "trace/text_file_writer.h"
#include "trace/trace_command.h"

namespace {
constexpr std::uint32_t kComModeMultithreaded = 2;
constexpr std::size_t kNameBuffer = 260;
}  // namespace

TraceFlowDecision DecideTraceFlow(std::uint32_t nPending, std::uint32_t nLimit, bool bHighPriority) {
  TraceFlowDecision decision;
  if (nPending >= nLimit) {
    decision.bDrop = true;
    return decision;
  }
  // 64-bit product: a limit near 2^32 must not wrap to a tiny threshold.
  const std::uint64_t nRaiseAt = (2ull * nLimit) / 3;
  if (!bHighPriority) {
    decision.bRaise = nPending >= nRaiseAt;
  } else {
    decision.bLower = nPending < nLimit / 3;
  }
  return decision;
}

CCommonTraceWriterImpl::CCommonTraceWriterImpl() : m_config(/*bOnline=*/true, /*bInitialize=*/true) {
  try {
    m_pThreadObject = std::make_unique<CCommonThread>(kComModeMultithreaded, u"");
  } catch (const std::bad_alloc&) {
    return;
  }
  if (!m_pThreadObject->IsValid()) {  // without its events the worker could never run
    m_pThreadObject.reset();
    return;
  }
  m_pThreadObject->Start(/*bSuspended=*/true);
  m_pThreadObject->Resume();
  m_pThread.store(m_pThreadObject.get(), std::memory_order_release);
  if (!CreateWriters()) return;
  m_bConnected.store(true, std::memory_order_release);

  char16_t szName[kNameBuffer] = {};
  CCommonTracerConfigEx::GetProcessName(szName, kNameBuffer);
  const std::u16string strMessage =
      support::FormatW(u">>> Process '%s' (%d) connected to Trace Engine <<<", szName,
                       static_cast<int>(platform::ProcessId()));
  TraceEngineMessage(strMessage.c_str());
}

CCommonTraceWriterImpl::~CCommonTraceWriterImpl() { Release(); }

bool CCommonTraceWriterImpl::CreateWriters() {
  // Each writer registers itself; one that could not be registered is not
  // owned by anybody and goes again.
  try {
    auto* pDebug = new CCommonDebugStringWriter(this);
    if (m_apWriters[kDebugStringWriterIndex].get() != pDebug) {
      delete pDebug;
      return false;
    }
    auto* pText = new CCommonTextFileWriter(this, &m_config);
    if (m_apWriters[kTextFileWriterIndex].get() != pText) {
      delete pText;
      return false;
    }
    auto* pMem = new CCommonMemWriter(this);
    if (m_apWriters[kMemWriterIndex].get() != pMem) {
      delete pMem;
      return false;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void CCommonTraceWriterImpl::RegisterWriter(CICommonWriter* pWriter, int nIndex) {
  if (pWriter == nullptr || nIndex < 0 || nIndex >= kWriterCount) return;
  if (m_apWriters[nIndex] != nullptr) return;
  m_apWriters[nIndex].reset(pWriter);
}

CICommonWriter* CCommonTraceWriterImpl::GetWriter(int nIndex) const {
  if (nIndex < 0 || nIndex >= kWriterCount) return nullptr;
  return m_apWriters[nIndex].get();
}

TRACE_SOURCE* CCommonTraceWriterImpl::GetSource(const char16_t* pszKey, TRACE_SOURCE* pParent) {
  if (pszKey == nullptr) return nullptr;
  return m_config.FindSource(pParent, pszKey, nullptr, /*bCreate=*/false);
}

TRACE_SOURCE* CCommonTraceWriterImpl::GetSourceByPath(const char16_t* pszPath, TRACE_SOURCE* pSource) {
  if (pszPath == nullptr || pSource == nullptr) return nullptr;
  return m_config.FindSourceByPath(pszPath, pSource);
}

bool CCommonTraceWriterImpl::IsLevelEnabled(TRACE_SOURCE* pSource, std::uint32_t dwLevel) {
  if (pSource == nullptr || m_config.GetOutputIndex() == -1) return false;
  return (pSource->dwLevelMask & dwLevel) == dwLevel;
}

std::uint32_t CCommonTraceWriterImpl::GetSourceId(TRACE_SOURCE* pSource) {
  return pSource != nullptr ? GetSourceIndex(pSource) : 0;
}

void CCommonTraceWriterImpl::GetSourcePath(std::uint32_t dwId, char16_t** ppszPath) {
  if (ppszPath == nullptr) return;
  const TRACE_SOURCE* pSource = m_config.GetSourceById(dwId);
  if (pSource == nullptr) return;
  std::u16string strPath;
  pSource->BuildKeyPath(strPath);
  // malloc, so that the caller, in whatever module, releases it with free.
  const std::size_t nBytes = (strPath.size() + 1) * sizeof(char16_t);
  auto* pszCopy = static_cast<char16_t*>(std::malloc(nBytes));
  if (pszCopy == nullptr) return;
  std::memcpy(pszCopy, strPath.c_str(), nBytes);
  *ppszPath = pszCopy;
}

void CCommonTraceWriterImpl::AdjustPriority(CCommonThread* pThread, std::uint32_t nPending,
                                            std::uint32_t nLimit) {
  const bool bHigh = m_lHighPriority.load(std::memory_order_relaxed) != 0;
  const TraceFlowDecision decision = DecideTraceFlow(nPending, nLimit, bHigh);
  if (decision.bRaise) {
    if (pThread->SetPriority(THREAD_PRIORITY_ABOVE_NORMAL)) m_lHighPriority.exchange(1);
  } else if (decision.bLower) {
    if (pThread->SetPriority(THREAD_PRIORITY_NORMAL)) m_lHighPriority.exchange(0);
  }
}

void CCommonTraceWriterImpl::Trace(TRACE_SOURCE* pSource, std::uint32_t dwLevel,
                                   std::uintptr_t object, std::int32_t nLine,
                                   const char16_t* pszFile, const char16_t* pszFunction,
                                   const char16_t* pszMessage) {
  if (!IsConnected()) return;
  CCommonThread* const pThread = GetThread();
  if (pThread == nullptr) return;

  const std::uint32_t nLimit = m_config.GetQueueLimit();
  const auto nPending = static_cast<std::uint32_t>(pThread->GetPendingCount());
  if (nPending >= nLimit) {
    m_lDroppedMessages.fetch_add(1);
    return;
  }
  AdjustPriority(pThread, nPending, nLimit);

  // A plain read decides, so that an ordinary call writes nothing shared;
  // taking the count and clearing it in one step then reports every drop
  // exactly once, also when several threads report at the same moment.
  const std::int32_t nDropped =
      m_lDroppedMessages.load(std::memory_order_relaxed) != 0 ? m_lDroppedMessages.exchange(0) : 0;
  if (nDropped != 0) {
    const std::u16string strReport = support::FormatW(
        u"Trace engine has dropped %d message(s) due to heavy duty !!!", static_cast<int>(nDropped));
    TraceEngineMessage(strReport.c_str());
  }

  const std::int32_t nIndex = m_config.GetOutputIndex();
  const bool bSynchronous = m_config.IsSynchronous();
  if (nIndex < 0 || nIndex >= kWriterCount) return;

  CCommonTraceCmd* pCommand = nullptr;
  try {
    pCommand = new CCommonTraceCmd(m_apWriters[nIndex].get(), pSource, dwLevel, object, nLine,
                                   pszFile, pszFunction, pszMessage);
  } catch (const std::bad_alloc&) {
    return;  // no memory for the record: it is lost
  }
  const bool bPosted = pThread->PostCommand(pCommand, bSynchronous, kPostTimeoutMs);
  if (!bSynchronous) {
    if (!bPosted) delete pCommand;  // refused: never queued, still ours
  } else if (bPosted) {
    delete pCommand;  // executed in time: ours again
  }
  // A synchronous post that failed has left the command to the worker (or
  // already released it): it must not be touched here.
}

void CCommonTraceWriterImpl::TraceEngineMessage(const char16_t* pszMessage) {
  if (!IsConnected()) return;
  CCommonThread* const pThread = GetThread();
  if (pThread == nullptr) return;
  CCommonTraceCmd* pCommand = nullptr;
  try {
    pCommand = new CCommonTraceCmd(m_apWriters[kMemWriterIndex].get(), nullptr, kTraceEngineLevel,
                                   reinterpret_cast<std::uintptr_t>(this), 0, u"", u"", pszMessage);
  } catch (const std::bad_alloc&) {
    return;
  }
  if (!pThread->PostCommand(pCommand, /*bSynchronous=*/false, kPostTimeoutMs)) delete pCommand;
}

void CCommonTraceWriterImpl::ShutDown(int nDrainSteps) {
  m_bConnected.store(false, std::memory_order_release);
  CCommonThread* const pThread = GetThread();
  if (pThread == nullptr) return;
  for (int i = 0; i < nDrainSteps && pThread->HasPending(); ++i) platform::SleepMs(kDrainStepMs);
  pThread->Stop(/*bWait=*/false);
  m_pThread.store(nullptr, std::memory_order_release);
  if (pThread->HasPending()) {
    // Still busy after the drain: the worker may be stuck inside a command
    // (a lock another process holds, a stalled disk). Waiting could hang the
    // exit or the unload, and ending it by force could leave its locks
    // held; it is asked to stop and left to finish on its own, with the
    // thread object and the writers it uses kept alive.
    static_cast<void>(m_pThreadObject.release());
    m_bWorkerAbandoned = true;
    return;
  }
  // An idle worker sees the stop event at once. Its object stays (see
  // m_pThreadObject).
  pThread->WaitForExit(kWorkerExitTimeoutMs);
}

void CCommonTraceWriterImpl::Release() {
  if (m_bReleased) return;
  m_bReleased = true;
  ShutDown();
  if (m_bWorkerAbandoned) return;
  for (auto& pWriter : m_apWriters) pWriter.reset();
  // What destroying the configuration does; the object stays usable and
  // answers as one without an area.
  m_config.StoreSettingsInRegistry();
  // At exit the client's other threads still run (they may be inside
  // IsLevelEnabled with a source of the area): their reads must not fault.
  m_config.CloseLeavingZeros();
}
