#include "thread/common_thread.h"

#include <algorithm>
#include <chrono>

#include "platform/clock.h"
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
  m_nActiveLanes.store(m_nUsedLanes.load());
  for (CCommonThreadCommand* pCommand = TakeAll(/*bCut=*/false); pCommand != nullptr;) {
    CCommonThreadCommand* const pNext = pCommand->m_pQueueNext;
    DropCommand(pCommand);
    pCommand = pNext;
  }
}

void CCommonThread::SetBatchHook(BatchHook pfnHook, void* pContext) {
  m_pfnHook = pfnHook;
  m_pHookContext = pContext;
}

namespace {
// Tells the processor that this is a wait loop (less power, and the other
// hardware thread of the core gets the time).
inline void CpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// How long the worker looks for more after a batch, and a synchronous poster
// for its completion, before sleeping: a handful of lines' writing time, far
// below the cost of a sleep and a wake-up.
constexpr std::chrono::microseconds kWorkerSpin{50};
constexpr std::chrono::microseconds kPosterSpin{100};

// Spins until ready() or the time has passed; ready()'s last answer. It
// looks every nPauses pauses: each look takes the cache line it reads away
// from the threads that write it.
template <typename Ready>
bool SpinFor(std::chrono::microseconds budget, int nPauses, Ready ready) {
  const auto end = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      if (ready()) return true;
      for (int k = 0; k < nPauses; ++k) CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= end) return ready();
  }
}

// The worker looks for a synchronous post every few hundred nanoseconds and
// at the lanes every kUrgentLooksPerLook of those (about every 15 µs: a
// record then waits that long at most before its batch is taken, which
// nobody can tell from a file or the ring); a synchronous poster looks for
// its completion at once.
constexpr int kWorkerPauses = 8;
constexpr int kPosterPauses = 1;
constexpr int kUrgentLooksPerLook = 64;
}  // namespace

namespace {
// Which lanes below kOwnLanes a living thread holds (see t_nLane), and the
// shared lane to give next.
std::atomic<bool> g_abLaneHeld[CCommonThread::kOwnLanes];
std::atomic<unsigned> g_nNextShared{0};

unsigned SharedLane() {
  return CCommonThread::kOwnLanes +
         g_nNextShared.fetch_add(1, std::memory_order_relaxed) % (CCommonThread::kLanes - CCommonThread::kOwnLanes);
}
}  // namespace

struct CCommonThread::LaneLease {
  unsigned nHeld = ~0u;
  LaneLease() {
    for (unsigned nLane = 0; nLane < kOwnLanes; ++nLane) {
      bool bHeld = false;
      // Acquire: the counts that the lane's last holder left are seen.
      if (!g_abLaneHeld[nLane].load(std::memory_order_relaxed) &&
          g_abLaneHeld[nLane].compare_exchange_strong(bHeld, true, std::memory_order_acquire)) {
        nHeld = nLane;
        t_nLane = nLane;
        return;
      }
    }
    t_nLane = SharedLane();
  }
  ~LaneLease() {
    if (nHeld == ~0u) return;
    // A post from a destructor that runs later in this thread's end goes to
    // a shared lane: the lane may be another thread's from the next moment.
    t_nLane = SharedLane();
    g_abLaneHeld[nHeld].store(false, std::memory_order_release);
  }
};

unsigned CCommonThread::TakeLane() {
  // Made at the thread's first post, so that it is destroyed after all that
  // the thread makes later, which may still post from its destructor.
  thread_local LaneLease lease;
  static_cast<void>(lease);
  return t_nLane;
}

CCommonThread::Lane& CCommonThread::OwnLane(unsigned& nLaneOut) {
  unsigned nLane = t_nLane;
  if (nLane == ~0u) [[unlikely]] nLane = TakeLane();
  const std::uint64_t nBit = std::uint64_t{1} << nLane;
  // Written once per lane: later posts only read it.
  if ((m_nUsedLanes.load(std::memory_order_relaxed) & nBit) == 0) [[unlikely]] {
    m_nUsedLanes.fetch_or(nBit, std::memory_order_seq_cst);
  }
  nLaneOut = nLane;
  return m_aLanes[nLane];
}

void CCommonThread::RetireLane(unsigned nLane) {
  const std::uint64_t nBit = std::uint64_t{1} << nLane;
  m_anEmptyScans[nLane] = 0;
  m_nActiveLanes.fetch_and(~nBit, std::memory_order_seq_cst);
  // A post that came meanwhile either sees the lane retired (and marks it
  // again) or is seen here.
  if (m_aLanes[nLane].pHead.load(std::memory_order_seq_cst) != nullptr) {
    m_nActiveLanes.fetch_or(nBit, std::memory_order_seq_cst);
  }
}

void CCommonThread::FlushLane(Lane& lane, std::uint32_t nPosted) {
  // Threads sharing the lane, and the worker, may flush at once: whoever
  // moves nFlushed adds what it moved past.
  std::uint32_t nFlushed = lane.nFlushed.load(std::memory_order_relaxed);
  while (nFlushed != nPosted && static_cast<std::int32_t>(nPosted - nFlushed) > 0) {
    if (lane.nFlushed.compare_exchange_weak(nFlushed, nPosted, std::memory_order_relaxed)) {
      m_nEstimate.fetch_add(static_cast<std::int32_t>(nPosted - nFlushed), std::memory_order_relaxed);
      return;
    }
  }
}

void CCommonThread::SetCountStep(std::uint32_t nStep) {
  m_nCountStep.store(nStep == 0 ? 1 : nStep, std::memory_order_relaxed);
}

bool CCommonThread::AnyQueued(std::memory_order order) const {
  if (m_nCarriedLanes != 0) return true;  // the worker's own: see TakeAll
  for (std::uint64_t nActive = m_nActiveLanes.load(order); nActive != 0; nActive &= nActive - 1) {
    if (m_aLanes[__builtin_ctzll(nActive)].pHead.load(order) != nullptr) return true;
  }
  return false;
}

CCommonThreadCommand* CCommonThread::TakeAll(bool bCut) {
  // Each lane's commands, oldest first; the lanes then merged by their post
  // stamps, so that posts from several threads run in the order they were
  // made. The lanes are taken one after another: a post to a lane taken
  // already may come before a post to one taken later, and this batch would
  // run the later post before the earlier one. Such a later post was stamped
  // after the take began (its poster saw the earlier one, which was pushed
  // after the take began): posts stamped after the cut wait for the next
  // take, with whatever their lane holds after them. Posts that waited once
  // run at the next take whatever their stamps, so that a clock set back
  // holds nothing up.
  const std::uint64_t nCut = bCut ? CCommonThreadCommand::StampNow() : ~std::uint64_t{0};
  CCommonThreadCommand* apChains[kLanes];
  unsigned nChains = 0;
  for (std::uint64_t nLanes = m_nActiveLanes.load(std::memory_order_acquire) | m_nCarriedLanes; nLanes != 0;
       nLanes &= nLanes - 1) {
    const auto nLane = static_cast<unsigned>(__builtin_ctzll(nLanes));
    const std::uint64_t nBit = std::uint64_t{1} << nLane;
    Lane& lane = m_aLanes[nLane];
    // What waited since the last take runs now, before anything newer.
    CCommonThreadCommand* pChain = m_apCarried[nLane];
    CCommonThreadCommand* const pCarriedTail = m_apCarriedTail[nLane];
    m_apCarried[nLane] = nullptr;
    m_apCarriedTail[nLane] = nullptr;
    m_nCarriedLanes &= ~nBit;
    if (lane.pHead.load(std::memory_order_relaxed) == nullptr) {
      // The lanes of threads that have stopped posting (or ended) would
      // cost every later look: after a while they are left out.
      if (pChain == nullptr && (m_nActiveLanes.load(std::memory_order_relaxed) & nBit) != 0 &&
          ++m_anEmptyScans[nLane] >= kRetireAfter) {
        RetireLane(nLane);
      }
      if (pChain != nullptr) apChains[nChains++] = pChain;
      continue;
    }
    m_anEmptyScans[nLane] = 0;
    m_nTakenLanes |= nBit;
    CCommonThreadCommand* pNewest = lane.pHead.exchange(nullptr, std::memory_order_acquire);
    // Newest first as pushed: turned round, oldest first. On the way, the
    // oldest post stamped after the cut, and the one before it.
    CCommonThreadCommand* const pTail = pNewest;
    CCommonThreadCommand* pOldest = nullptr;
    CCommonThreadCommand* pLate = nullptr;
    CCommonThreadCommand* pBeforeLate = nullptr;
    while (pNewest != nullptr) {
      CCommonThreadCommand* const pNext = pNewest->m_pQueueNext;
      if (pNewest->PostOrder() > nCut) {
        pLate = pNewest;
        pBeforeLate = nullptr;
      } else if (pLate != nullptr && pBeforeLate == nullptr) {
        pBeforeLate = pNewest;
      }
      pNewest->m_pQueueNext = pOldest;
      pOldest = pNewest;
      pNewest = pNext;
    }
    if (pLate != nullptr) {
      m_apCarried[nLane] = pLate;
      m_apCarriedTail[nLane] = pTail;
      m_nCarriedLanes |= nBit;
      if (pBeforeLate != nullptr) {
        pBeforeLate->m_pQueueNext = nullptr;
      } else {
        pOldest = nullptr;  // all of it waits
      }
    }
    if (pChain == nullptr) {
      pChain = pOldest;
    } else {
      pCarriedTail->m_pQueueNext = pOldest;
    }
    if (pChain != nullptr) apChains[nChains++] = pChain;
  }
  if (nChains <= 1) return nChains == 1 ? apChains[0] : nullptr;
  CCommonThreadCommand* pFirst = nullptr;
  CCommonThreadCommand** ppLast = &pFirst;
  while (nChains > 1) {
    unsigned nEarliest = 0;
    for (unsigned i = 1; i < nChains; ++i) {
      if (apChains[i]->PostOrder() < apChains[nEarliest]->PostOrder()) nEarliest = i;
    }
    CCommonThreadCommand* const pTaken = apChains[nEarliest];
    *ppLast = pTaken;
    ppLast = &pTaken->m_pQueueNext;
    if (pTaken->m_pQueueNext != nullptr) {
      apChains[nEarliest] = pTaken->m_pQueueNext;
    } else {
      apChains[nEarliest] = apChains[--nChains];
    }
  }
  *ppLast = apChains[0];
  return pFirst;
}

bool CCommonThread::AwaitMore() {
  // The stop event is not looked at: a batch runs until the queue is empty.
  // Each look at the lanes takes their lines away from the threads that
  // post to them, and their next post then waits for the line: the lanes
  // are looked at seldom, so that posts made meanwhile go as one batch. A
  // synchronous poster, which waits, says so on a line of its own that
  // nobody else writes: that one is looked at often.
  const auto end = std::chrono::steady_clock::now() + kWorkerSpin;
  for (;;) {
    for (int i = 0; i < kUrgentLooksPerLook; ++i) {
      if (m_bUrgent.load(std::memory_order_relaxed)) return true;
      for (int k = 0; k < kWorkerPauses; ++k) CpuRelax();
    }
    if (AnyQueued(std::memory_order_relaxed)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
  }
}

bool CCommonThread::IsValid() const { return m_pCommandEvent && m_pStopEvent; }

bool CCommonThread::Start(bool bSuspended) {
  if (m_pThread || !IsValid()) return false;
  m_pStopEvent->Reset();
  // Until the new thread runs (also after one that was ended by force while
  // awake), posts set the command event.
  m_bSleeping.store(true, std::memory_order_seq_cst);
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

bool CCommonThread::PostCommand(CCommonThreadCommand* pCommand, bool bSynchronous,
                                std::uint32_t dwTimeoutMs, PostOutcome* pOutcome) {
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
  unsigned nLane = 0;
  Lane& lane = OwnLane(nLane);
  // Counted before it is queued: the pending count never misses a queued
  // command. The shared estimate gets the lane's posts a step at a time.
  // A lane of the thread's own is counted with plain stores (no locked
  // instruction); the push below publishes the count with the command.
  std::uint32_t nPosted = 0;
  if (nLane < kOwnLanes) {
    nPosted = lane.nPosted.load(std::memory_order_relaxed) + 1;
    lane.nPosted.store(nPosted, std::memory_order_relaxed);
  } else {
    nPosted = lane.nPosted.fetch_add(1, std::memory_order_seq_cst) + 1;
  }
  if (nPosted - lane.nFlushed.load(std::memory_order_relaxed) >= m_nCountStep.load(std::memory_order_relaxed)) {
    FlushLane(lane, nPosted);
  }
  if ((pCommand->m_nPostStamp & CCommonThreadCommand::kOwnStamp) == 0) pCommand->m_nPostStamp = CCommonThreadCommand::StampNow();
  // Relaxed: the push below publishes it with the command.
  pCommand->m_nPostState.store(nState, std::memory_order_relaxed);
  // Sequentially consistent, with the worker's flag and its last look at the
  // queue: either the worker sees this command, or this post sees it asleep.
  CCommonThreadCommand* pHead = lane.pHead.load(std::memory_order_relaxed);
  do {
    pCommand->m_pQueueNext = pHead;
  } while (!lane.pHead.compare_exchange_weak(pHead, pCommand, std::memory_order_seq_cst,
                                             std::memory_order_relaxed));
  // A retired lane is looked at again (see RetireLane for the order).
  const std::uint64_t nBit = std::uint64_t{1} << nLane;
  if ((m_nActiveLanes.load(std::memory_order_seq_cst) & nBit) == 0) [[unlikely]] {
    m_nActiveLanes.fetch_or(nBit, std::memory_order_seq_cst);
  }
  if (m_bSleeping.load(std::memory_order_seq_cst)) {
    m_pCommandEvent->Set();
  } else if (bUrgent && !m_bUrgent.load(std::memory_order_seq_cst)) {
    // After the push: the worker clears the flag before it takes (see
    // ProcessQueue), so a flag seen set still finds this command.
    m_bUrgent.store(true, std::memory_order_seq_cst);
  }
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
  if (SpinFor(kPosterSpin, kPosterPauses, [&] { return pDone->Wait(0) == 0; })) {
    nWait = 0;
  } else {
    nWait = pDone->Wait(dwTimeoutMs);
  }
  // Give the command up unless the worker has finished it meanwhile; one
  // compare-and-swap per state decides against the worker's own.
  std::uint32_t nState = pCommand->m_nPostState.load();
  for (;;) {
    if (nState == State::kWaiting) {
      const std::uint32_t nGiveUp = pOutcome ? State::kWithdrawn : State::kAbandoned;
      if (pCommand->m_nPostState.compare_exchange_strong(nState, nGiveUp)) {
        outcome = pOutcome ? PostOutcome::kWithdrawn : PostOutcome::kLeftToWorker;
        return false;  // the worker destroys it when it comes to it
      }
    } else if (nState == State::kRunning) {
      if (pCommand->m_nPostState.compare_exchange_strong(nState, State::kAbandoned)) {
        outcome = PostOutcome::kLeftToWorker;
        return false;
      }
    } else {
      break;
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

std::int32_t CCommonThread::GetPendingCount() const {
  // Finished first: every command it counts was posted before, so the sum
  // read afterwards is never smaller and the count never below the truth.
  const std::uint32_t nFinished = m_nFinished.load(std::memory_order_seq_cst);
  std::uint32_t nPosted = 0;
  for (std::uint64_t nUsed = m_nUsedLanes.load(std::memory_order_seq_cst); nUsed != 0; nUsed &= nUsed - 1) {
    nPosted += m_aLanes[__builtin_ctzll(nUsed)].nPosted.load(std::memory_order_seq_cst);
  }
  return static_cast<std::int32_t>(nPosted - nFinished);
}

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
        m_bSleeping.store(false, std::memory_order_seq_cst);
        ProcessQueue();
        m_bSleeping.store(true, std::memory_order_seq_cst);
        // A post between the last look and the flag did not set the event:
        // set it here, so that the next wait returns at once (unless the
        // stop event is set, which then wins as ever).
        if (AnyQueued(std::memory_order_seq_cst)) {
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
    if (nLastBatch < kSmallBatch && !m_bUrgent.load(std::memory_order_relaxed) && !AwaitMore()) return;
    // Written only when a synchronous poster has set it.
    if (m_bUrgent.load(std::memory_order_relaxed)) m_bUrgent.exchange(false, std::memory_order_seq_cst);
    CCommonThreadCommand* pCommand = TakeAll();
    if (pCommand == nullptr) {
      if (!AwaitMore()) return;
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
      const bool bLast = pNext == nullptr && !AnyQueued(std::memory_order_acquire);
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
    std::uint32_t nState = State::kWaiting;
    if (!pCommand->m_nPostState.compare_exchange_strong(nState, State::kRunning) &&
        nState == State::kWithdrawn) {
      if (bLast) CallHook(BatchEvent::kBatchEnd);
      CountFinished(bLast);
      delete pCommand;  // its poster gave up before it began: it never runs
      return;
    }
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
  CountFinished(bLast || pDone);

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

void CCommonThread::CountFinished(bool bNow) {
  // The pending count's line is the one every post changes: the worker
  // takes its finished commands off a few at a time, and all of them before
  // a batch ends or a synchronous poster is released.
  ++m_nFinishedUncounted;
  const std::uint32_t nPerCount = std::clamp(m_nCountStep.load(std::memory_order_relaxed),
                                             kMinFinishedPerCount, kMaxFinishedPerCount);
  if (bNow || static_cast<std::uint32_t>(m_nFinishedUncounted) >= nPerCount) {
    // Lanes that have gone quiet still hold posts the estimate lacks: a
    // batch's end adds them, so that the estimate is exact while idle.
    // Only lanes taken from can hold such posts: each post is queued right
    // after it is counted.
    if (bNow) {
      for (; m_nTakenLanes != 0; m_nTakenLanes &= m_nTakenLanes - 1) {
        Lane& lane = m_aLanes[__builtin_ctzll(m_nTakenLanes)];
        FlushLane(lane, lane.nPosted.load(std::memory_order_relaxed));
      }
    }
    m_nEstimate.fetch_sub(static_cast<std::int32_t>(m_nFinishedUncounted), std::memory_order_relaxed);
    m_nFinished.store(m_nFinished.load(std::memory_order_relaxed) + static_cast<std::uint32_t>(m_nFinishedUncounted),
                      std::memory_order_seq_cst);
    m_nFinishedUncounted = 0;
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
  } else if (nState == State::kAbandoned || nState == State::kWithdrawn) {
    delete pCommand;  // its poster is done with it
  }
  // Otherwise a command with an event of its own, posted asynchronously: its
  // poster keeps it.
}
