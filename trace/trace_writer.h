// The process's trace writer: the object behind the binary interface of
// <commontracer/commontracer.h>. It owns the configuration, the worker
// thread and the three output writers; every trace call is captured as a
// command and posted to the worker, with flow control against the
// configured queue limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "commontracer/commontracer.h"
#include "config/tracer_config.h"
#include "platform/paths.h"
#include "thread/common_thread.h"
#include "trace/writer.h"
#include "trace/writer_host.h"

// CCommonTraceWriter stays the first base: its virtual table is the one the
// object's first word points to, which the binary interface counts on.
class CCommonTraceWriterImpl final : public CCommonTraceWriter, public CICommonWriterHost {
 public:
  // Opens (or creates) the shared configuration, starts the worker, creates
  // the writers and posts the connect message. A step that fails leaves the
  // object disconnected: tracing then does nothing, lookups still answer.
  CCommonTraceWriterImpl();
  // Shuts down when that has not happened yet, then releases everything.
  ~CCommonTraceWriterImpl() override;

  TRACE_SOURCE* GetSource(const char16_t* pszKey, TRACE_SOURCE* pParent) override;
  TRACE_SOURCE* GetSourceByPath(const char16_t* pszPath, TRACE_SOURCE* pSource) override;
  void Trace(TRACE_SOURCE* pSource, std::uint32_t dwLevel, std::uintptr_t object, std::int32_t nLine,
             const char16_t* pszFile, const char16_t* pszFunction, const char16_t* pszMessage) override;
  bool IsLevelEnabled(TRACE_SOURCE* pSource, std::uint32_t dwLevel) override;
  std::uint32_t GetSourceId(TRACE_SOURCE* pSource) override;
  // Also the writers' way to a record's source path.
  void GetSourcePath(std::uint32_t dwId, char16_t** ppszPath) override;
  void TraceEngineMessage(const char16_t* pszMessage) override;

  // Stops accepting records, gives the queue up to 5 seconds (50 steps of
  // 100 ms) to drain, then ends the worker. Never waits without limit: a
  // worker that is still busy after the drain is asked to stop and left to
  // finish on its own, with the writers it uses (see Release).
  void ShutDown(int nDrainSteps = kDrainSteps);
  // The destructor's work, for an object whose storage outlives it: after
  // it every operation is a harmless no-op (tracing does nothing, lookups
  // find nothing), so late calls from a client's own exit code are safe.
  void Release();

  // Each writer's constructor stores itself here; the first registration of
  // a slot wins and the trace writer then owns the writer.
  void RegisterWriter(CICommonWriter* pWriter, int nIndex) override;
  // A writer lost a record it was given (for example the shared ring's
  // mutex stayed held by another process): it is reported with the drops.
  void CountDroppedRecord() override { m_lDroppedMessages.fetch_add(1, std::memory_order_relaxed); }
  // A plain read decides, so that an ordinary call writes nothing shared;
  // taking the count and clearing it in one step then reports every drop
  // exactly once, also when several threads report at the same moment.
  std::int32_t TakeDroppedRecords() override {
    return m_lDroppedMessages.load(std::memory_order_relaxed) != 0 ? m_lDroppedMessages.exchange(0) : 0;
  }
  void ReturnDroppedRecords(std::int32_t nDropped) override { m_lDroppedMessages.fetch_add(nDropped); }
  std::uintptr_t EngineObject() const override { return reinterpret_cast<std::uintptr_t>(this); }

  bool IsConnected() const { return m_bConnected.load(std::memory_order_acquire); }
  CICommonWriter* GetWriter(int nIndex) const;
  CCommonTracerConfigEx& GetConfig() { return m_config; }
  CCommonThread* GetThread() const { return m_pThread.load(std::memory_order_acquire); }

  // The handle as a source: the address of a slot of the mapped source
  // table, or null for anything else (null, a pointer outside the table or
  // into the middle of a slot). A comparison and a modulo, no system call.
  TRACE_SOURCE* AsSource(TRACE_SOURCE* pSource) const;
  // The same against a table the caller loaded (none: null).
  static TRACE_SOURCE* AsSourceIn(const CCommonAllocationTable* pTable, TRACE_SOURCE* pSource);
  // The id a record of the handle carries: its slot when that is a source
  // in use, else 0.
  std::uint32_t RecordSourceId(TRACE_SOURCE* pSource) const;

  // Time-out of the hand-over to the worker, and the longest a synchronous
  // call waits for its record. A record whose wait ran out is still written
  // in its turn: an accepted record is never given up by the caller. What
  // another process can hold for good (the ring's mutexes) is bounded where
  // the worker waits for it, so that it moves on to the next record.
  static constexpr std::uint32_t kPostTimeoutMs = 30000;
  // Engine messages pass the queue limit: no ordinary burst loses one. Only
  // a flood is bounded, so that memory stays bounded: they are accepted
  // while fewer than kEngineBound, or kEngineLimitFactor times the limit
  // when that is more, are pending; beyond, they are counted as dropped.
  static constexpr std::uint64_t kEngineBound = 65536;
  static constexpr std::uint64_t kEngineLimitFactor = 8;
  // Flow control's count takes other threads' posts a step at a time: the
  // limit over this many, at most kMaxCountStep (a limit below it counts
  // every post at once). Each step is one change of the count's line, which
  // every post reads: at a large limit the steps are long, and the count is
  // still short by no more than a step per thread (at most 1 / 64 of the
  // limit each).
  static constexpr std::uint32_t kLimitPerCountStep = 64;
  static constexpr std::uint32_t kMaxCountStep = 256;
  // Near the limit (closer than what the count may miss: a step and a post
  // under way for every lane) a call is admitted exactly instead, one at a
  // time (see AdmitNearLimit): the limit is never passed.
  static constexpr int kDrainSteps = 50;
  static constexpr std::uint32_t kDrainStepMs = 100;
  static constexpr std::uint32_t kWorkerExitTimeoutMs = 5000;

 private:
  bool CreateWriters();
  // The worker's batch hook: the text files' batch write, and the return of
  // free memory when the worker goes idle after a burst.
  static void OnWorkerBatch(void* pContext, CCommonThread::BatchEvent event);
  // Creates and starts the worker of this process; false when it cannot.
  bool StartWorker();
  // The worker as this call sees it, null when there is none. In a child
  // of a fork the first call makes the child's own worker and writers.
  CCommonThread* CurrentWorker() {
    CCommonThread* const pThread = GetThread();
    if (pThread == nullptr || OwnsWorker()) [[likely]]
      return pThread;
    return AdoptAfterFork();
  }
  CCommonThread* AdoptAfterFork();
  // Whether m_pThread is a worker of this process (not one a fork copied).
  bool OwnsWorker() const {
    return m_dwWorkerProcess.load(std::memory_order_acquire) == platform::ProcessId();
  }
  // The connect message; a drop when there is no memory for it.
  void PostConnectMessage(CCommonThread* pThread);
  // Asks the worker for a report of the drops counted so far, unless a
  // request is queued already. The worker takes the count when it writes
  // the report: one the ring does not take keeps it for the next.
  void PostDropReport(CCommonThread* pThread);
  friend class CDropReportCmd;
  // Posts an engine message within its bound; false when it was not queued
  // (counted as dropped when it was over the bound or had no memory).
  bool PostEngineMessage(CCommonThread* pThread, const char16_t* pszMessage);
  // Near the limit: the exact pending count (with the calls admitted and
  // not yet queued) against the limit, one call at a time. True when the
  // call is admitted: it is then counted in m_nAdmitting until its record
  // is queued (or given up), and nPending is the exact count.
  // Whether the estimate nPending is too near the limit to decide alone.
  bool IsNearLimit(const CCommonThread* pThread, std::uint32_t nPending, std::uint32_t nLimit,
                   std::uint32_t nStep) const;
  bool AdmitNearLimit(CCommonThread* pThread, std::uint32_t nLimit, std::uint32_t& nPending);
  // The flow-control rule, on the pending count N and the queue limit L.
  void AdjustPriority(CCommonThread* pThread, std::uint32_t nPending, std::uint32_t nLimit);
  // The configuration area's file was cut short by another process: the
  // worker opens it afresh (once per loss), so that no trace call pays for it.
  void AskConfigReopen();
  // IsLevelEnabled once the loss is seen: asks for the reopen, then tests.
  bool LevelEnabledAfterLoss(TRACE_SOURCE* pSource, std::uint32_t dwLevel);
  // The level test itself, on the area as it stands.
  bool LevelEnabledNow(TRACE_SOURCE* pSource, std::uint32_t dwLevel) const;
  friend class CConfigReopenCmd;

  std::atomic<bool> m_bConnected{false};
  // The worker as every call sees it (read once per call): null when none
  // could be made and after ShutDown.
  std::atomic<CCommonThread*> m_pThread{nullptr};
  // Owns the worker's object. ShutDown ends the thread but keeps the object
  // until the trace writer is destroyed: at process exit the client's other
  // threads go on running, and one of them may be inside a call that read
  // m_pThread just before; it then finds a stopped worker that refuses its
  // record instead of freed memory.
  std::unique_ptr<CCommonThread> m_pThreadObject;
  // Owned (deleted by Release); atomic because client threads read a slot
  // for each record while the exit may be releasing them.
  std::atomic<CICommonWriter*> m_apWriters[kWriterCount] = {};
  CCommonTracerConfigEx m_config;
  std::atomic<std::int32_t> m_lDroppedMessages{0};
  // A report request is queued (see PostDropReport).
  std::atomic<bool> m_bDropReportQueued{false};
  // The exact admission near the limit (see AdmitNearLimit): a spin lock
  // for the few loads of the count, which a fork's child can set free again
  // (the child of a fork made while another thread held it).
  std::atomic<bool> m_bAdmissionLocked{false};
  // Read by every call, written only near the limit: a line of its own.
  alignas(64) std::atomic<std::uint32_t> m_nAdmitting{0};
  std::atomic<std::int32_t> m_lHighPriority{0};
  // The system refused to raise the worker's priority once: it is not asked
  // again (a refused raise would otherwise cost a system call per record).
  std::atomic<bool> m_bRaiseRefused{false};
  std::atomic<bool> m_bConfigReopenAsked{false};
  // The process whose worker m_pThread is. A fork copies the worker's object
  // but not its thread; the child makes its own at its first trace call,
  // under a lock that the fork handlers keep consistent across a fork.
  std::atomic<std::uint32_t> m_dwWorkerProcess{0};
  // What a fork copied from the parent and this process never touches: kept
  // here (not freed, still reachable) for the life of the process.
  struct Inherited {
    CCommonThread* pThread = nullptr;
    CICommonWriter* apWriters[kWriterCount] = {};
    Inherited* pOlder = nullptr;
  };
  Inherited* m_pInherited = nullptr;
  void KeepInherited();
  // What the record pool had given back to the heap at the last return of
  // free memory to the system (worker only), and how much more it takes.
  std::uint64_t m_nTrimmedAt = 0;
  static constexpr std::uint64_t kTrimAfterBytes = 1 << 20;
  // The worker did not finish within the drain: it (and what it uses) is
  // left alone rather than waited for.
  bool m_bWorkerAbandoned = false;
  bool m_bReleased = false;
};

// What a call sees of the flow control: whether it is dropped, and whether
// it raises or lowers the worker's priority.
struct TraceFlowDecision {
  bool bDrop = false;
  bool bRaise = false;
  bool bLower = false;
};
// N pending commands against the limit L, with the worker currently raised
// or not: dropped when N ≥ L; raised from N ≥ 2L/3; lowered again below L/3
// (integer arithmetic, product first).
TraceFlowDecision DecideTraceFlow(std::uint32_t nPending, std::uint32_t nLimit, bool bHighPriority);

// The trace writer of this process, created at the first call.
CCommonTraceWriterImpl* GetTraceWriterInstance();
