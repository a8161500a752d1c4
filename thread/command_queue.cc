#include "thread/command_queue.h"

#include <algorithm>

namespace {
// Which lanes below kOwnLanes a living thread holds (see t_nLane), and the
// shared lane to give next.
std::atomic<bool> g_abLaneHeld[CCommonCommandQueue::kOwnLanes];
std::atomic<unsigned> g_nNextShared{0};

unsigned SharedLane() {
  return CCommonCommandQueue::kOwnLanes + g_nNextShared.fetch_add(1, std::memory_order_relaxed) %
                                              (CCommonCommandQueue::kLanes - CCommonCommandQueue::kOwnLanes);
}
}  // namespace

struct CCommonCommandQueue::LaneLease {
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

unsigned CCommonCommandQueue::TakeLane() {
  // Made at the thread's first post, so that it is destroyed after all that
  // the thread makes later, which may still post from its destructor.
  thread_local LaneLease lease;
  static_cast<void>(lease);
  return t_nLane;
}

void CCommonCommandQueue::RetireLane(unsigned nLane) {
  const std::uint64_t nBit = std::uint64_t{1} << nLane;
  m_anEmptyScans[nLane] = 0;
  m_nActiveLanes.fetch_and(~nBit, std::memory_order_seq_cst);
  // A post that came meanwhile either sees the lane retired (and marks it
  // again) or is seen here.
  if (m_aLanes[nLane].pHead.load(std::memory_order_seq_cst) != nullptr) {
    m_nActiveLanes.fetch_or(nBit, std::memory_order_seq_cst);
  }
}

CCommonThreadCommand* CCommonCommandQueue::TakeAll(bool bCut) {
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

CCommonThreadCommand* CCommonCommandQueue::TakeLeftOver() {
  m_nActiveLanes.store(m_nUsedLanes.load());
  return TakeAll(/*bCut=*/false);
}

bool CCommonCommandQueue::AwaitMore() {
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

std::int32_t CCommonCommandQueue::GetPendingCount() const {
  // Finished first: every command it counts was posted before, so the sum
  // read afterwards is never smaller and the count never below the truth.
  const std::uint32_t nFinished = m_nFinished.load(std::memory_order_seq_cst);
  std::uint32_t nPosted = 0;
  for (std::uint64_t nUsed = m_nUsedLanes.load(std::memory_order_seq_cst); nUsed != 0; nUsed &= nUsed - 1) {
    nPosted += m_aLanes[__builtin_ctzll(nUsed)].nPosted.load(std::memory_order_seq_cst);
  }
  return static_cast<std::int32_t>(nPosted - nFinished);
}

void CCommonCommandQueue::CountFinished(bool bNow) {
  // The pending count's line is the one every post changes: the worker
  // takes its finished commands off a few at a time, and all of them before
  // a batch ends or a synchronous poster is released.
  ++m_nFinishedUncounted;
  const std::uint32_t nPerCount =
      std::clamp(m_nCountStep.load(std::memory_order_relaxed), kMinFinishedPerCount, kMaxFinishedPerCount);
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
    m_nFinished.store(
        m_nFinished.load(std::memory_order_relaxed) + static_cast<std::uint32_t>(m_nFinishedUncounted),
        std::memory_order_seq_cst);
    m_nFinishedUncounted = 0;
  }
}
