#include "thread/common_thread.h"

#include "platform/event.h"
#include "platform/paths.h"
#include "platform/thread.h"

CCommonThread::CCommonThread(std::uint32_t dwComMode, const char16_t* wszName)
    : m_strName(wszName ? wszName : u""), m_dwComMode(dwComMode) {
  m_pCommandEvent = platform::Event::CreateUnnamed(/*manual_reset=*/false, /*initially_set=*/false);
  m_pStopEvent = platform::Event::CreateUnnamed(/*manual_reset=*/true, /*initially_set=*/false);
}

CCommonThread::~CCommonThread() {
  Stop(false);
  WaitForExit(INFINITE);
  // Nothing executes commands any more; release those nobody else owns, in
  // every lane.
  for (CCommonThreadCommand* pCommand = m_queue.TakeLeftOver(); pCommand != nullptr;) {
    CCommonThreadCommand* const pNext = pCommand->m_pQueueNext;
    DropCommand(pCommand);
    pCommand = pNext;
  }
}

void CCommonThread::SetBatchHook(BatchHook pfnHook, void* pContext) {
  m_pfnHook = pfnHook;
  m_pHookContext = pContext;
}

void CCommonThread::SetCountStep(std::uint32_t nStep) { m_queue.SetCountStep(nStep); }

bool CCommonThread::IsValid() const { return m_pCommandEvent && m_pStopEvent; }

bool CCommonThread::Start(bool bSuspended) {
  if (m_pThread || !IsValid()) return false;
  m_pStopEvent->Reset();
  // Until the new thread runs (also after one that was ended by force while
  // awake), posts set the command event.
  m_queue.SetSleeping(true);
  m_pStartEvent = platform::Event::CreateUnnamed(/*manual_reset=*/true, /*initially_set=*/false);

  auto pThread = std::make_unique<platform::Thread>();
  // The function must not touch the object after Run: with auto-delete set
  // Run has destroyed it.
  if (pThread->Start(
          [this]() -> std::uint32_t {
            Run();
            return 0;
          },
          /*suspended=*/true)) {
    {
      std::lock_guard<std::mutex> lock(m_csThread);
      m_pThread = std::move(pThread);
      m_pThread->SetPriority(m_nPriority.load(std::memory_order_relaxed));
    }
    m_bSuspended = true;
    if (!bSuspended) {
      m_bSuspended = false;
      m_pThread->Resume();
      // A thread that ends before it waits for commands never sets the start
      // event; its end must release us as well.
      if (m_pStartEvent) {
        platform::Event* waits[2] = {m_pStartEvent.get(), m_pThread->ExitedEvent()};
        platform::Event::WaitAny(waits, waits[1] ? 2 : 1, platform::kInfinite);
      }
    }
  }
  m_pStartEvent.reset();
  return m_pThread != nullptr;
}

bool CCommonThread::Resume() {
  if (!m_pThread) return false;
  // Nothing is touched after the thread runs: an auto-delete thread that
  // finds the stop event set may be gone at once.
  platform::Thread* pThread = m_pThread.get();
  m_bSuspended = false;
  pThread->Resume();
  return true;
}

bool CCommonThread::Stop(bool bWait) {
  if (!m_pThread || !m_pStopEvent) return false;
  // An auto-delete thread may destroy this object as soon as it sees the
  // stop event: read everything first and touch nothing afterwards.
  const bool bAutoDelete = m_bAutoDelete.load();
  const bool bSuspended = m_bSuspended;
  platform::Thread* pThread = m_pThread.get();
  m_bSuspended = false;
  if (!m_pStopEvent->Set()) {
    m_bSuspended = bSuspended;
    return false;
  }
  // A thread that never ran could not see the stop event, and waiting for it
  // would never end: let it run, it ends at once. (Resume keeps what it
  // needs alive by itself.)
  if (bSuspended) pThread->Resume();
  if (bAutoDelete || !bWait) return true;
  return WaitForExit(INFINITE);
}

bool CCommonThread::WaitForExit(std::uint32_t dwTimeoutMs) {
  if (!m_pThread) return true;
  bool bResult = true;
  if (!m_bAutoDelete.load()) {
    // On the worker itself the wait could only time out and the forced end
    // would hit the caller: report failure and leave the thread alone.
    if (m_pThread->ThreadId() == platform::ThreadId()) return false;
    if (!m_pThread->Join(dwTimeoutMs)) {
      // A thread that cannot be ended (no cancellation point reached) still
      // uses this object: keep it, so that nothing is freed under it.
      if (!m_pThread->Terminate()) return false;
      bResult = false;
    }
    m_dwLastExitCode = m_pThread->ExitCode();
  }
  {
    std::lock_guard<std::mutex> lock(m_csThread);
    m_pThread.reset();
  }
  m_bSuspended = false;
  return bResult;
}

bool CCommonThread::SetPriority(std::int32_t nPriority) {
  // Under the lock: the thread may be started or released meanwhile, and the
  // applied and the stored priority must not part.
  std::lock_guard<std::mutex> lock(m_csThread);
  bool bResult = true;
  if (m_pThread) bResult = m_pThread->SetPriority(nPriority);
  if (bResult) m_nPriority.store(nPriority, std::memory_order_relaxed);
  return bResult;
}

void CCommonThread::SetAutoDelete(bool bAutoDelete) { m_bAutoDelete.store(bAutoDelete); }

bool CCommonThread::PostCommand(CCommonThreadCommand* pCommand, bool bSynchronous, std::uint32_t dwTimeoutMs,
                                PostOutcome* pOutcome) {
  if (pOutcome != nullptr) *pOutcome = PostOutcome::kRefused;
  if (!pCommand) return false;
  // The stop event is manual-reset: a look at it consumes nothing.
  if (!IsValid() || m_pStopEvent->IsSet()) {
    // A refused synchronous command is not handed back: false always means
    // the poster is done with it.
    if (bSynchronous) delete pCommand;
    return false;
  }
  // A synchronous post waits, out of line: an asynchronous one, every
  // record, needs none of its state.
  if (bSynchronous) return PostAndWait(pCommand, dwTimeoutMs, pOutcome);
  Queue(pCommand, CCommonThreadCommand::PostState::kNotWaiting, /*bUrgent=*/false);
  if (pOutcome != nullptr) *pOutcome = PostOutcome::kDone;
  return true;
}

inline void CCommonThread::Queue(CCommonThreadCommand* pCommand, std::uint32_t nState, bool bUrgent) {
  // Relaxed: the push publishes it with the command.
  pCommand->m_nPostState.store(nState, std::memory_order_relaxed);
  if (m_queue.Push(pCommand, bUrgent)) m_pCommandEvent->Set();
}

bool CCommonThread::PostAndWait(CCommonThreadCommand* pCommand, std::uint32_t dwTimeoutMs,
                                PostOutcome* pOutcome) {
  using State = CCommonThreadCommand::PostState;
  PostOutcome outcomeIgnored;
  PostOutcome& outcome = pOutcome ? *pOutcome : outcomeIgnored;
  outcome = PostOutcome::kRefused;
  pCommand->EnableCompletionEvent(true);
  std::shared_ptr<platform::Event> pDone = pCommand->m_pCompletionEvent;
  if (pDone) pDone->Reset();  // nothing else can reach it before it is queued
  Queue(pCommand, pDone ? State::kWaiting : State::kNotWaiting, /*bUrgent=*/true);
  // Without a completion event the worker destroys it like an asynchronous one.
  if (!pDone) {
    outcome = PostOutcome::kLeftToWorker;
    return false;
  }

  // A line takes a few microseconds: wait for it awake before sleeping.
  int nWait = platform::Event::kTimeout;
  if (CCommonCommandQueue::SpinForCompletion([&] { return pDone->Wait(0) == 0; })) {
    nWait = 0;
  } else {
    nWait = pDone->Wait(dwTimeoutMs);
  }
  // Leave the command to the worker unless it has finished it meanwhile: it
  // was accepted, so it is executed in its turn, waited for or not. One
  // compare-and-swap per state decides against the worker's own.
  std::uint32_t nState = pCommand->m_nPostState.load();
  while (nState == State::kWaiting || nState == State::kRunning) {
    if (pCommand->m_nPostState.compare_exchange_strong(nState, State::kAbandoned)) {
      outcome = PostOutcome::kLeftToWorker;
      return false;  // the worker executes it and then destroys it
    }
  }
  if (nState == State::kDropped) {
    delete pCommand;  // the thread was destroyed before it ran
    return false;
  }
  // kDone: executed. The worker sets the event right after its state change;
  // take that signal so that a later post of the same command cannot see it.
  if (nWait != 0) pDone->Wait(platform::kInfinite);
  outcome = PostOutcome::kDone;
  return true;
}

std::int32_t CCommonThread::GetPendingCount() const { return m_queue.GetPendingCount(); }

bool CCommonThread::HasPending() const { return GetPendingCount() > 0; }

void CCommonThread::Run() {
  // COM modes 1 and 2 initialise nothing here: there are no apartments.
  OnThreadStart();
  platform::Event* waits[2] = {m_pStopEvent.get(), m_pCommandEvent.get()};
  if (std::shared_ptr<platform::Event> pStart = m_pStartEvent) pStart->Set();
  if (waits[0] && waits[1]) {
    for (;;) {
      // The stop event has the lower index: with both set the thread ends
      // and leaves the queued commands alone.
      const int nWait = platform::Event::WaitAny(waits, 2, platform::kInfinite);
      if (nWait == 0) break;
      if (nWait == 1) {
        m_queue.SetSleeping(false);
        ProcessQueue();
        m_queue.SetSleeping(true);
        // A post between the last look and the flag did not set the event:
        // set it here, so that the next wait returns at once (unless the
        // stop event is set, which then wins as ever).
        if (m_queue.AnyQueued(std::memory_order_seq_cst)) {
          m_pCommandEvent->Set();
        } else if (m_nSinceIdle >= kIdleAfter) {
          m_nSinceIdle = 0;
          CallHook(BatchEvent::kIdle);
        }
      } else if (nWait == platform::Event::kFailed) {
        break;  // a wait that fails now fails again: do not spin
      }
    }
  }
  OnThreadEnd();
  if (m_bAutoDelete.load()) delete this;
}

void CCommonThread::ProcessQueue() {
  // The stop event is not looked at between commands: a batch runs until the
  // queue is empty, commands posted meanwhile included.
  std::uint32_t nLastBatch = kSmallBatch;  // nothing to gather before the first take
  for (;;) {
    // After a small batch the worker lets posts gather before it takes
    // again: each take moves the lanes' lines away from their threads, and
    // a take per record or two costs every post a wait for its line. A
    // synchronous post cuts the wait short.
    if (nLastBatch < kSmallBatch && !m_queue.IsUrgent() && !m_queue.AwaitMore()) return;
    m_queue.ClearUrgent();
    CCommonThreadCommand* pCommand = m_queue.TakeAll();
    if (pCommand == nullptr) {
      if (!m_queue.AwaitMore()) return;
      nLastBatch = kSmallBatch;  // it has waited already
      continue;
    }
    nLastBatch = 0;
    while (pCommand != nullptr) {
      ++nLastBatch;
      CCommonThreadCommand* const pNext = pCommand->m_pQueueNext;
#if defined(__GNUC__)
      // The next command was made on another core: fetch it while this one runs.
      if (pNext != nullptr) {
        __builtin_prefetch(pNext);
        __builtin_prefetch(reinterpret_cast<const char*>(pNext) + 64);
      }
#endif
      pCommand->m_pQueueNext = nullptr;
      const bool bLast = pNext == nullptr && !m_queue.AnyQueued(std::memory_order_acquire);
      ExecuteCommand(pCommand, bLast);
      pCommand = pNext;
    }
  }
}

void CCommonThread::ExecuteCommand(CCommonThreadCommand* pCommand, bool bLast) {
  using State = CCommonThreadCommand::PostState;
  // Copied first: once the poster has the command back it may destroy it,
  // while the event must live until Set has returned.
  std::shared_ptr<platform::Event> pDone = pCommand->m_pCompletionEvent;
  if (pDone) {
    // Fails for a command whose poster gave up waiting: it runs all the same.
    std::uint32_t nState = State::kWaiting;
    pCommand->m_nPostState.compare_exchange_strong(nState, State::kRunning);
  }
  // A command at normal priority runs at the thread's priority: a thread
  // raised under load stays raised for the commands it was raised for, and
  // the system is asked for nothing per command. Only a command with a
  // priority of its own changes it, and back afterwards.
  platform::Thread* pThread = m_pThread.get();
  const std::int32_t nOwn = pCommand->GetPriority();
  const bool bOwnPriority =
      pThread && nOwn != THREAD_PRIORITY_NORMAL && nOwn != m_nPriority.load(std::memory_order_relaxed);
  if (bOwnPriority) pThread->SetPriority(nOwn);
  pCommand->Execute();
  if (bOwnPriority) pThread->SetPriority(m_nPriority.load(std::memory_order_relaxed));
  ++m_nSinceIdle;
  // What the hook completes (a writer's buffered output) is part of the
  // command: it is done before the command counts as finished.
  if (bLast || pDone) CallHook(BatchEvent::kBatchEnd);
  m_nCompleted.fetch_add(1, std::memory_order_relaxed);
  m_queue.CountFinished(bLast || pDone);

  if (!pDone) {
    delete pCommand;
    return;
  }
  std::uint32_t nState = State::kRunning;
  if (pCommand->m_nPostState.compare_exchange_strong(nState, State::kDone)) {
    pDone->Set();  // the command is the poster's from here on
  } else if (nState == State::kAbandoned) {
    delete pCommand;  // the poster gave up waiting
  } else {
    pDone->Set();  // posted asynchronously with an event of its own: the poster's
  }
}

void CCommonThread::DropCommand(CCommonThreadCommand* pCommand) {
  using State = CCommonThreadCommand::PostState;
  std::shared_ptr<platform::Event> pDone = pCommand->m_pCompletionEvent;
  if (!pDone) {
    delete pCommand;  // accepted asynchronously: ours
    return;
  }
  std::uint32_t nState = State::kWaiting;
  if (pCommand->m_nPostState.compare_exchange_strong(nState, State::kDropped)) {
    pDone->Set();  // the waiting poster destroys it
  } else if (nState == State::kAbandoned) {
    delete pCommand;  // its poster is done with it
  }
  // Otherwise a command with an event of its own, posted asynchronously: its
  // poster keeps it.
}
