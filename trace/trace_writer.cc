#include "trace/trace_writer.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>

#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "support/datetime.h"
#include "support/text.h"
#include "thread/common_thread.h"
#include "trace/debug_string_writer.h"
#include "trace/drop_report.h"
#include "trace/mem_writer.h"
#include "trace/record_pool.h"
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

namespace {

// Taken by a child's first trace call while it makes its own worker, and
// around every fork, so that a fork never copies it held.
std::mutex& ForkLock() {
  static std::mutex m;
  return m;
}
void LockForFork() { ForkLock().lock(); }
void UnlockAfterFork() { ForkLock().unlock(); }

// An address inside this library, for keeping its code loaded.
const char kModuleAnchor = 0;

// Read in place of a handle that is no source of the table: every level off.
TRACE_SOURCE g_noSource{};

}  // namespace

CCommonTraceWriterImpl::CCommonTraceWriterImpl() : m_config(/*bOnline=*/true, /*bInitialize=*/true) {
  static const bool bForkHandlers =
      platform::RegisterForkHandlers(&LockForFork, &UnlockAfterFork, &UnlockAfterFork);
  static_cast<void>(bForkHandlers);
  if (!StartWorker()) return;
  if (!CreateWriters()) return;
  m_bConnected.store(true, std::memory_order_release);

  PostConnectMessage(GetThread());
}

void CCommonTraceWriterImpl::PostConnectMessage(CCommonThread* pThread) {
  try {
    char16_t szName[kNameBuffer] = {};
    CCommonTracerConfigEx::GetProcessName(szName, kNameBuffer);
    const std::u16string strMessage = support::FormatW(u">>> Process '%s' (%d) connected to Trace Engine <<<",
                                                       szName, static_cast<int>(platform::ProcessId()));
    PostEngineMessage(pThread, strMessage.c_str());
  } catch (const std::bad_alloc&) {
    m_lDroppedMessages.fetch_add(1);  // no memory for its text: reported with the drops
  }
}

CCommonTraceWriterImpl::~CCommonTraceWriterImpl() {
  Release();
  // An object that is destroyed (not the process's own, which never is)
  // frees its writers also when Release left them to an abandoned worker.
  for (auto& pWriter : m_apWriters) delete pWriter.exchange(nullptr, std::memory_order_acq_rel);
}

void CCommonTraceWriterImpl::OnWorkerBatch(void* pContext, CCommonThread::BatchEvent event) {
  auto* const pSelf = static_cast<CCommonTraceWriterImpl*>(pContext);
  if (event == CCommonThread::BatchEvent::kIdle) {
    // After a burst the blocks that no caller has taken back go, and with
    // them the slabs they held.
    tracepool::TrimReturned();
    // Records that the pool's caches could not keep went back to the heap:
    // that memory goes back to the system as well.
    const std::uint64_t nReleased = tracepool::HeapReleasedBytes();
    if (nReleased - pSelf->m_nTrimmedAt >= kTrimAfterBytes) {
      pSelf->m_nTrimmedAt = nReleased;
      platform::ReturnFreeMemory();
    }
    return;
  }
  // The blocks of the batch's records go back to their threads.
  tracepool::FlushReleased();
  // The text files get a batch's lines in one write.
  auto* const pText = static_cast<CCommonTextFileWriter*>(pSelf->GetWriter(kTextFileWriterIndex));
  if (pText != nullptr) pText->OnBatchEnd();
}

bool CCommonTraceWriterImpl::StartWorker() {
  // A worker may get stuck inside a command at any moment (a pipe nobody
  // reads, a lock held elsewhere), and an unload then leaves it behind. The
  // loader decides what an unload removes before the library's own unload
  // code runs, so the code is kept loaded from the moment a worker exists.
  static const bool bPinned = platform::KeepModuleLoaded(&kModuleAnchor);
  static_cast<void>(bPinned);
  std::unique_ptr<CCommonThread> pThread;
  try {
    pThread = std::make_unique<CCommonThread>(kComModeMultithreaded, u"");
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!pThread->IsValid()) return false;  // without its events the worker could never run
  pThread->SetBatchHook(&CCommonTraceWriterImpl::OnWorkerBatch, this);
  pThread->Start(/*bSuspended=*/true);
  pThread->Resume();
  m_pThreadObject = std::move(pThread);
  m_dwWorkerProcess.store(platform::ProcessId(), std::memory_order_relaxed);
  m_pThread.store(m_pThreadObject.get(), std::memory_order_release);
  return true;
}

CCommonThread* CCommonTraceWriterImpl::AdoptAfterFork() {
  std::lock_guard<std::mutex> lock(ForkLock());
  if (OwnsWorker()) return GetThread();  // another thread of the child was first
  if (!IsConnected() || GetThread() == nullptr) return nullptr;
  // The copied worker has no thread here, and its queue, its locks and the
  // writers it used (with their files and descriptions) are the parent's,
  // possibly in the middle of a change by a thread that does not exist in
  // this process. None of it is touched again, nor freed: the parent's
  // queued records stay the parent's and are never written twice.
  m_pThread.store(nullptr, std::memory_order_release);
  KeepInherited();
  m_lDroppedMessages.store(0);
  m_bDropReportQueued.store(false);  // a request of the parent's queue
  m_lHighPriority.store(0);
  // Only this thread came over: no admission of the parent's is under way.
  m_nAdmitting.store(0);
  m_bAdmissionLocked.store(false);
  if (!StartWorker() || !CreateWriters()) {
    m_bConnected.store(false, std::memory_order_release);
    m_dwWorkerProcess.store(platform::ProcessId(), std::memory_order_release);
    m_pThread.store(nullptr, std::memory_order_release);
    return nullptr;
  }
  CCommonThread* const pThread = GetThread();
  PostConnectMessage(pThread);
  return pThread;
}

void CCommonTraceWriterImpl::KeepInherited() {
  auto* pInherited = new (std::nothrow) Inherited;
  CCommonThread* const pThread = m_pThreadObject.release();
  if (pInherited != nullptr) {
    pInherited->pThread = pThread;
    pInherited->pOlder = m_pInherited;
  }
  for (int i = 0; i < kWriterCount; ++i) {
    CICommonWriter* const pWriter = m_apWriters[i].exchange(nullptr, std::memory_order_acq_rel);
    if (pInherited != nullptr) pInherited->apWriters[i] = pWriter;
  }
  if (pInherited != nullptr) m_pInherited = pInherited;
}

bool CCommonTraceWriterImpl::CreateWriters() {
  // Each writer registers itself; one that could not be registered is not
  // owned by anybody and goes again.
  try {
    auto* pDebug = new CCommonDebugStringWriter(this);
    if (GetWriter(kDebugStringWriterIndex) != pDebug) {
      delete pDebug;
      return false;
    }
    auto* pText = new CCommonTextFileWriter(this, &m_config);
    if (GetWriter(kTextFileWriterIndex) != pText) {
      delete pText;
      return false;
    }
    auto* pMem = new CCommonMemWriter(this);
    if (GetWriter(kMemWriterIndex) != pMem) {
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
  CICommonWriter* pEmpty = nullptr;
  m_apWriters[nIndex].compare_exchange_strong(pEmpty, pWriter, std::memory_order_acq_rel);
}

CICommonWriter* CCommonTraceWriterImpl::GetWriter(int nIndex) const {
  if (nIndex < 0 || nIndex >= kWriterCount) return nullptr;
  return m_apWriters[nIndex].load(std::memory_order_acquire);
}

TRACE_SOURCE* CCommonTraceWriterImpl::AsSource(TRACE_SOURCE* pSource) const {
  return AsSourceIn(m_config.GetSourceTable(), pSource);
}

TRACE_SOURCE* CCommonTraceWriterImpl::AsSourceIn(const CCommonAllocationTable* pTable,
                                                 TRACE_SOURCE* pSource) {
  if (pTable == nullptr) return nullptr;
  // Unsigned: an address below the table wraps to a large offset.
  const std::uintptr_t nOffset =
      reinterpret_cast<std::uintptr_t>(pSource) - reinterpret_cast<std::uintptr_t>(&pTable->m_aSlots[0]);
  if (nOffset >= sizeof(pTable->m_aSlots) || nOffset % sizeof(TRACE_SOURCE) != 0) return nullptr;
  return pSource;
}

std::uint32_t CCommonTraceWriterImpl::RecordSourceId(TRACE_SOURCE* pSource) const {
  const CCommonAllocationTable* pTable = m_config.GetSourceTable();
  if (pTable == nullptr) return 0;
  const std::uintptr_t nOffset =
      reinterpret_cast<std::uintptr_t>(pSource) - reinterpret_cast<std::uintptr_t>(&pTable->m_aSlots[0]);
  if (nOffset >= sizeof(pTable->m_aSlots)) return 0;
  // One division: the slot, and whether the handle is its start.
  const auto nIndex = static_cast<std::uint32_t>(nOffset / sizeof(TRACE_SOURCE));
  if (nOffset != std::uintptr_t{nIndex} * sizeof(TRACE_SOURCE)) return 0;
  return pTable->IsInUse(nIndex) ? nIndex : 0;
}

TRACE_SOURCE* CCommonTraceWriterImpl::GetSource(const char16_t* pszKey, TRACE_SOURCE* pParent) {
  if (pszKey == nullptr) return nullptr;
  // One table for the whole lookup, also when the exit closes the area
  // meanwhile.
  const CCommonTracerConfigEx::SourceTableScope scope(m_config);
  CCommonAllocationTable* const pTable = scope.table();
  if (pTable == nullptr) return nullptr;
  // A parent that is no source of the table counts as none: the root.
  TRACE_SOURCE* pFound =
      m_config.FindSource(scope, AsSourceIn(pTable, pParent), pszKey, nullptr, /*bCreate=*/false);
  if (pFound != nullptr) return pFound;
  // A table without its root (damaged) gives the root's place: callers that
  // keep look-ups find the table's change counter from it, and look again
  // once the tree is loaded or repaired, instead of never.
  return &pTable->m_aSlots[0];
}

TRACE_SOURCE* CCommonTraceWriterImpl::GetSourceByPath(const char16_t* pszPath, TRACE_SOURCE* pSource) {
  const CCommonTracerConfigEx::SourceTableScope scope(m_config);
  pSource = AsSourceIn(scope.table(), pSource);
  if (pszPath == nullptr || pSource == nullptr) return nullptr;
  return m_config.FindSourceByPath(scope, pszPath, pSource);
}

// Runs on the worker: the reopen makes system calls and may load the stored
// tree, which no trace call should wait for.
class CConfigReopenCmd final : public CCommonThreadCommand {
 public:
  explicit CConfigReopenCmd(CCommonTraceWriterImpl* pWriter) : m_pWriter(pWriter) {}
  void Execute() override {
    m_pWriter->m_config.ReopenIfLost();
    m_pWriter->m_bConfigReopenAsked.store(false, std::memory_order_release);
  }

 private:
  CCommonTraceWriterImpl* m_pWriter;
};

void CCommonTraceWriterImpl::AskConfigReopen() {
  if (m_bConfigReopenAsked.exchange(true, std::memory_order_acq_rel)) return;
  CCommonThread* const pThread = CurrentWorker();
  auto* pCommand = pThread != nullptr ? new (std::nothrow) CConfigReopenCmd(this) : nullptr;
  if (pCommand != nullptr && pThread->PostCommand(pCommand, /*bSynchronous=*/false, kPostTimeoutMs)) return;
  delete pCommand;
  m_bConfigReopenAsked.store(false, std::memory_order_release);
}

bool CCommonTraceWriterImpl::IsLevelEnabled(TRACE_SOURCE* pSource, std::uint32_t dwLevel) {
  // Levels read as off meanwhile: the lost part of the area is zeros. Out
  // of line, so that the common call needs no stack frame.
  if (m_config.IsAreaLost()) [[unlikely]]
    return LevelEnabledAfterLoss(pSource, dwLevel);
  return LevelEnabledNow(pSource, dwLevel);
}

#if defined(__GNUC__)
__attribute__((noinline, cold))
#endif
bool CCommonTraceWriterImpl::LevelEnabledAfterLoss(TRACE_SOURCE* pSource, std::uint32_t dwLevel) {
  AskConfigReopen();
  return LevelEnabledNow(pSource, dwLevel);
}

inline bool CCommonTraceWriterImpl::LevelEnabledNow(TRACE_SOURCE* pSource, std::uint32_t dwLevel) const {
  const CCommonAllocationTable* pTable = m_config.GetSourceTable();
  if (pTable == nullptr) [[unlikely]]
    return false;
  // The common answer is "off", so it is reached first: a handle outside
  // the table reads the mask of no source (zero) instead of its own, and
  // only a level that is on pays for the full check that the handle is a
  // slot. Unsigned: an address below the table wraps to a large offset.
  const std::uintptr_t nOffset =
      reinterpret_cast<std::uintptr_t>(pSource) - reinterpret_cast<std::uintptr_t>(&pTable->m_aSlots[0]);
  const bool bInside = nOffset <= sizeof(pTable->m_aSlots) - sizeof(TRACE_SOURCE);
  // Read as a mask: the word at the mask's place of a handle rounded down to
  // a word, which is a whole word of the table also for a handle into the
  // middle of a slot (that one fails the full check below).
  std::uint32_t* pMask = &g_noSource.dwLevelMask;
  if (bInside) [[likely]] {
    pMask = reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::uintptr_t>(&pTable->m_aSlots[0]) +
                                             (nOffset & ~std::uintptr_t{3}) +
                                             offsetof(TRACE_SOURCE, dwLevelMask));
  }
  // Any process may change the mask at any moment.
  const std::uint32_t dwMask = std::atomic_ref<std::uint32_t>(*pMask).load(std::memory_order_relaxed);
  if ((dwMask & dwLevel) != dwLevel) [[likely]]
    return false;
  // The mask first: a level that is off needs no look at the output index.
  return bInside && nOffset % sizeof(TRACE_SOURCE) == 0 && m_config.GetOutputIndex() != -1;
}

std::uint32_t CCommonTraceWriterImpl::GetSourceId(TRACE_SOURCE* pSource) { return RecordSourceId(pSource); }

void CCommonTraceWriterImpl::GetSourcePath(std::uint32_t dwId, char16_t** ppszPath) {
  if (ppszPath == nullptr) return;
  std::u16string strPath;
  if (!m_config.GetSourceKeyPath(dwId, strPath)) return;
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
    // Asked once: a process without the right to raise it is refused every
    // time, and every record would pay for the asking.
    if (m_bRaiseRefused.load(std::memory_order_relaxed)) return;
    if (pThread->SetPriority(THREAD_PRIORITY_ABOVE_NORMAL)) {
      m_lHighPriority.exchange(1);
    } else {
      m_bRaiseRefused.store(true, std::memory_order_relaxed);
    }
  } else if (decision.bLower) {
    if (pThread->SetPriority(THREAD_PRIORITY_NORMAL)) m_lHighPriority.exchange(0);
  }
}

inline bool CCommonTraceWriterImpl::IsNearLimit(const CCommonThread* pThread, std::uint32_t nPending,
                                                std::uint32_t nLimit, std::uint32_t nStep) const {
  // The estimate misses up to a step and a post under way per lane, the
  // calls admitted exactly and not yet queued, and (for a thread that has
  // not posted here yet) its own lane: far below the limit it decides
  // alone, nearer the call is counted exactly.
  const std::uint64_t nSlack = std::uint64_t{pThread->GetUsedLaneCount()} * (nStep + 1) +
                               m_nAdmitting.load(std::memory_order_relaxed) +
                               (pThread->HasUsedOwnLane() ? 0 : nLimit);
  return nPending + nSlack >= nLimit;
}

#if defined(__GNUC__)
__attribute__((noinline))
#endif
bool CCommonTraceWriterImpl::AdmitNearLimit(CCommonThread* pThread, std::uint32_t nLimit,
                                            std::uint32_t& nPending) {
  while (m_bAdmissionLocked.exchange(true, std::memory_order_acquire)) {
    while (m_bAdmissionLocked.load(std::memory_order_relaxed)) platform::SleepMs(0);
  }
  // The admissions first (acquire): one that is gone has its post in the
  // lanes read after it; one still there counts once more, never less.
  const std::uint32_t nAdmitting = m_nAdmitting.load(std::memory_order_acquire);
  const std::int32_t nQueued = pThread->GetPendingCount();
  const std::uint64_t nExact = std::uint64_t{nAdmitting} + static_cast<std::uint32_t>(std::max(nQueued, 0));
  const bool bAdmitted = nExact < nLimit;
  if (bAdmitted) {
    m_nAdmitting.fetch_add(1, std::memory_order_relaxed);
    nPending = static_cast<std::uint32_t>(nExact);
  }
  m_bAdmissionLocked.store(false, std::memory_order_release);
  return bAdmitted;
}

void CCommonTraceWriterImpl::Trace(TRACE_SOURCE* pSource, std::uint32_t dwLevel, std::uintptr_t object,
                                   std::int32_t nLine, const char16_t* pszFile, const char16_t* pszFunction,
                                   const char16_t* pszMessage) {
  if (!IsConnected()) return;
  CCommonThread* const pThread = CurrentWorker();
  if (pThread == nullptr) return;

  const std::uint32_t nLimit = m_config.GetQueueLimit();
  // Posts from other threads reach the count a few at a time, a number that
  // stays small against the limit: so that callers do not all change one
  // cache line with every record.
  const std::uint32_t nStep = std::clamp<std::uint32_t>(nLimit / kLimitPerCountStep, 1, kMaxCountStep);
  if (pThread->GetCountStep() != nStep) pThread->SetCountStep(nStep);
  auto nPending = static_cast<std::uint32_t>(pThread->GetPendingEstimate());
  struct Admission {
    std::atomic<std::uint32_t>* pAdmitting = nullptr;
    ~Admission() {
      // Release: a later exact count that sees the admission gone sees the
      // record's post as well.
      if (pAdmitting != nullptr) pAdmitting->fetch_sub(1, std::memory_order_release);
    }
  } admission;
  if (IsNearLimit(pThread, nPending, nLimit, nStep)) [[unlikely]] {
    if (nPending >= std::uint64_t{nLimit} + CCommonThread::kMaxUncountedFinished ||
        !AdmitNearLimit(pThread, nLimit, nPending)) {
      m_lDroppedMessages.fetch_add(1);
      return;
    }
    admission.pAdmitting = &m_nAdmitting;
  }
  // Below two thirds at normal priority nothing changes: no call for it.
  if (m_lHighPriority.load(std::memory_order_relaxed) != 0 || nPending >= (2ull * nLimit) / 3) {
    AdjustPriority(pThread, nPending, nLimit);
  }

  // A plain read decides, so that an ordinary call writes nothing shared.
  if (m_lDroppedMessages.load(std::memory_order_relaxed) != 0) PostDropReport(pThread);

  const std::int32_t nIndex = m_config.GetOutputIndex();
  const bool bSynchronous = m_config.IsSynchronous();
  if (nIndex < 0 || nIndex >= kWriterCount) return;

  CCommonTraceCmd* pCommand = nullptr;
  try {
    pCommand = CCommonTraceCmd::Create(GetWriter(nIndex), RecordSourceId(pSource), dwLevel, object, nLine,
                                       pszFile, pszFunction, pszMessage);
  } catch (const std::bad_alloc&) {
    m_lDroppedMessages.fetch_add(1);  // no memory for the record: reported with the drops
    return;
  }
  // The making of the record (and of a report) may have taken long: other
  // threads may have come near the limit meanwhile. Looked at again, so
  // that only the few instructions up to the post are left unseen.
  if (admission.pAdmitting == nullptr) [[likely]] {
    std::uint32_t nNow = static_cast<std::uint32_t>(pThread->GetPendingEstimate());
    if (IsNearLimit(pThread, nNow, nLimit, nStep)) [[unlikely]] {
      if (!AdmitNearLimit(pThread, nLimit, nNow)) {
        delete pCommand;
        m_lDroppedMessages.fetch_add(1);
        return;
      }
      admission.pAdmitting = &m_nAdmitting;
    }
  }
  const bool bPosted = pThread->PostCommand(pCommand, bSynchronous, kPostTimeoutMs);
  if (!bSynchronous) {
    if (!bPosted) delete pCommand;  // refused: never queued, still ours
  } else if (bPosted) {
    delete pCommand;  // executed: ours again
  }
  // A synchronous post that returned false has left the command to the
  // worker, which still writes a record whose wait ran out and then
  // releases it (a refused one is released already): not touched here.
}

// Runs on the worker: the report of the drops counted by then, with the
// time and the thread of its request (so that it stands in the ring where
// it was asked for).
class CDropReportCmd final : public CCommonThreadCommand {
 public:
  explicit CDropReportCmd(CCommonTraceWriterImpl* pWriter)
      : m_pWriter(pWriter), m_dwThreadId(platform::ThreadId()) {
    SetPostStamp(StampNow());
  }
  void Execute() override {
    // Cleared first: drops counted from here on ask for a report again.
    m_pWriter->m_bDropReportQueued.store(false, std::memory_order_release);
    auto* const pMem = static_cast<CCommonMemWriter*>(m_pWriter->GetWriter(kMemWriterIndex));
    if (pMem == nullptr) return;
    TRACE_DATA basis{};
    const std::uint64_t nStamp = GetPostStamp();
    basis.dtTime = CCommonDateTime::UtcDate(static_cast<std::int64_t>(nStamp / 1000000000u),
                                            static_cast<std::uint32_t>(nStamp % 1000000000u / 1000000u));
    basis.dwProcessId = platform::ProcessId();
    basis.dwThreadId = m_dwThreadId;
    pMem->ReportDrops(basis);
  }

 private:
  CCommonTraceWriterImpl* m_pWriter;
  std::uint32_t m_dwThreadId;
};

void CCommonTraceWriterImpl::PostDropReport(CCommonThread* pThread) {
  if (m_bDropReportQueued.exchange(true, std::memory_order_acq_rel)) return;
  // Without memory or room for the request the count stays, for the next.
  auto* pCommand = new (std::nothrow) CDropReportCmd(this);
  if (pCommand != nullptr && pThread->PostCommand(pCommand, /*bSynchronous=*/false, kPostTimeoutMs)) return;
  delete pCommand;
  m_bDropReportQueued.store(false, std::memory_order_release);
}

void CCommonTraceWriterImpl::TraceEngineMessage(const char16_t* pszMessage) {
  if (!IsConnected()) return;
  CCommonThread* const pThread = CurrentWorker();
  if (pThread == nullptr) return;
  PostEngineMessage(pThread, pszMessage);
}

bool CCommonTraceWriterImpl::PostEngineMessage(CCommonThread* pThread, const char16_t* pszMessage) {
  // Past the queue limit, bounded only against a flood: a client that sends
  // engine messages without end must not grow its own memory without end.
  const std::uint64_t nLimit = m_config.GetQueueLimit();
  const std::uint64_t nBound = std::max(kEngineBound, nLimit * kEngineLimitFactor);
  const auto nPending = static_cast<std::uint64_t>(pThread->GetPendingEstimate());
  if (nPending >= nBound) {
    m_lDroppedMessages.fetch_add(1);
    return false;
  }
  CCommonTraceCmd* pCommand = nullptr;
  try {
    pCommand = CCommonTraceCmd::Create(GetWriter(kMemWriterIndex), 0, kTraceEngineLevel,
                                       reinterpret_cast<std::uintptr_t>(this), 0, u"", u"", pszMessage);
  } catch (const std::bad_alloc&) {
    m_lDroppedMessages.fetch_add(1);
    return false;
  }
  if (pThread->PostCommand(pCommand, /*bSynchronous=*/false, kPostTimeoutMs)) return true;
  delete pCommand;
  return false;
}

void CCommonTraceWriterImpl::ShutDown(int nDrainSteps) {
  m_bConnected.store(false, std::memory_order_release);
  CCommonThread* const pThread = GetThread();
  if (pThread == nullptr) return;
  if (!OwnsWorker()) {
    // A child of a fork that never traced: the worker is the parent's, with
    // no thread here and nothing of this process to drain. It is left
    // alone, as is everything it uses (see AdoptAfterFork).
    m_pThread.store(nullptr, std::memory_order_release);
    KeepInherited();
    m_bWorkerAbandoned = true;
    return;
  }
  // Drops no later call will report: told once the worker gets to it (and
  // the ring takes it), after what is queued.
  if (m_lDroppedMessages.load(std::memory_order_relaxed) != 0) PostDropReport(pThread);
  // The queue gets nDrainSteps × 100 ms, looked at every millisecond: a
  // short queue does not cost a whole step.
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(std::int64_t{nDrainSteps > 0 ? nDrainSteps : 0} * kDrainStepMs);
  while (pThread->HasPending() && std::chrono::steady_clock::now() < end) platform::SleepMs(1);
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
  for (auto& pWriter : m_apWriters) delete pWriter.exchange(nullptr, std::memory_order_acq_rel);
  // What destroying the configuration does; the object stays usable and
  // answers as one without an area.
  m_config.StoreSettingsInRegistry();
  // At exit the client's other threads still run (they may be inside
  // IsLevelEnabled with a source of the area): their reads must not fault.
  m_config.CloseLeavingZeros();
}
