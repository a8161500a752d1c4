// The queue between posting threads and the worker of a CCommonThread: the
// posting threads' lanes, the worker's take of them in the order of the
// post stamps, the pending count kept per lane, and how long the worker and
// a synchronous poster spin before they sleep.
//
// A post takes no lock and makes no system call: the command is pushed onto
// a lock-free list of the posting thread's own lane, and the push tells the
// poster whether the worker sleeps (it then sets the worker's event). The
// worker takes everything queued at once, each thread's commands in the
// order that thread posted them, and posts of several threads in the order
// of their stamps (a post one thread makes after it has seen another's runs
// after it, see TakeAll); after a batch it looks for more for a short while
// before it sleeps, at the lanes seldom (each look takes their lines from
// the posting threads) and at a flag that synchronous posts set often.
// Threads post to lanes of their own (up to kOwnLanes at a time, beyond that
// they share the others), so that posts from several threads do not contend
// for one cache line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "thread/thread_command.h"

class CCommonCommandQueue {
 public:
  static constexpr unsigned kLanes = 64;
  // Lanes a posting thread may hold alone (see t_nLane); the rest are shared.
  static constexpr unsigned kOwnLanes = 48;

  // Counts the command and pushes it onto the calling thread's lane, stamped
  // unless it carries a stamp of its own; bUrgent: a synchronous post, which
  // the worker is to take at once. True when the worker sleeps: the caller
  // then wakes it.
  bool Push(CCommonThreadCommand* pCommand, bool bUrgent);

  // The worker says whether it sleeps (or has not run yet): while it does,
  // Push answers true.
  void SetSleeping(bool bSleeping) { m_bSleeping.store(bSleeping, std::memory_order_seq_cst); }
  // Whether a synchronous post waits to be taken at once; cleared by the
  // worker before it takes.
  bool IsUrgent() const { return m_bUrgent.load(std::memory_order_relaxed); }
  void ClearUrgent() {
    // Written only when a synchronous poster has set it.
    if (m_bUrgent.load(std::memory_order_relaxed)) m_bUrgent.exchange(false, std::memory_order_seq_cst);
  }
  // Everything queued, oldest first; null when nothing is. bCut: posts
  // stamped after the take began wait for the next one (why: at the
  // definition). Worker only.
  CCommonThreadCommand* TakeAll(bool bCut = true);
  // The command after pCommand in a chain that a take returned; null at its end.
  static CCommonThreadCommand* Next(const CCommonThreadCommand* pCommand) { return pCommand->m_pQueueNext; }
  // Everything left in every lane ever used, retired ones too, for the end
  // when nothing executes commands any more.
  CCommonThreadCommand* TakeLeftOver();
  // Whether any lane holds a command (or a take left some for the next one).
  bool AnyQueued(std::memory_order order) const {
    if (m_nCarriedLanes != 0) return true;  // the worker's own: see TakeAll
    for (std::uint64_t nActive = m_nActiveLanes.load(order); nActive != 0; nActive &= nActive - 1) {
      if (m_aLanes[__builtin_ctzll(nActive)].pHead.load(order) != nullptr) return true;
    }
    return false;
  }
  // Looks for new commands for a short while; true when some came.
  bool AwaitMore();
  // A synchronous poster's wait for its command before it sleeps: true once
  // ready() is, false when the spin is over first.
  template <typename Ready>
  static bool SpinForCompletion(Ready ready) {
    return SpinFor(kPosterSpin, kPosterPauses, ready);
  }

  // Commands accepted and not yet finished, the running one included.
  std::int32_t GetPendingCount() const;
  // The pending count as flow control reads it on every post: exact for the
  // calling thread's own posts, and short of the others' by at most the
  // count step per lane while they post (what the worker has taken is
  // always counted). It reads no line that other threads write per post.
  std::int32_t GetPendingEstimate() const {
    const unsigned nLane = t_nLane;
    std::int32_t nEstimate = m_nEstimate.load(std::memory_order_relaxed);
    if (nLane != ~0u) {
      const Lane& lane = m_aLanes[nLane];
      nEstimate += static_cast<std::int32_t>(lane.nPosted.load(std::memory_order_relaxed) -
                                             lane.nFlushed.load(std::memory_order_relaxed));
    }
    return nEstimate > 0 ? nEstimate : 0;
  }
  // Posts a lane makes before they are added to the shared estimate (1:
  // every post, as exact as GetPendingCount). Any thread, any time.
  void SetCountStep(std::uint32_t nStep) {
    m_nCountStep.store(nStep == 0 ? 1 : nStep, std::memory_order_relaxed);
  }
  std::uint32_t GetCountStep() const { return m_nCountStep.load(std::memory_order_relaxed); }
  // Whether the calling thread has a lane that counts in this queue's
  // pending count (it has posted here).
  bool HasUsedOwnLane() const {
    const unsigned nLane = t_nLane;
    return nLane != ~0u && (m_nUsedLanes.load(std::memory_order_relaxed) & (std::uint64_t{1} << nLane)) != 0;
  }
  // Lanes that have ever been posted to: each may hold up to a count step of
  // posts that the estimate of another thread does not show yet.
  unsigned GetUsedLaneCount() const {
    return static_cast<unsigned>(__builtin_popcountll(m_nUsedLanes.load(std::memory_order_relaxed)));
  }
  // One command finished (worker only): counted off the pending count now
  // (bNow) or with the next few: as many as the count step, within these
  // bounds (the count then runs ahead by no more than the posts it lags
  // behind).
  void CountFinished(bool bNow);
  static constexpr std::uint32_t kMinFinishedPerCount = 16;
  static constexpr std::uint32_t kMaxFinishedPerCount = 64;

 private:
  // One lane per posting thread: its queue (the newest command first,
  // linked through m_pQueueNext), the commands posted through it and the
  // part of them already added to m_nEstimate. A cache line of its own, so
  // that only its thread and the worker touch it.
  struct alignas(64) Lane {
    std::atomic<CCommonThreadCommand*> pHead{nullptr};
    std::atomic<std::uint32_t> nPosted{0};   // wraps; only differences count
    std::atomic<std::uint32_t> nFlushed{0};  // the part of nPosted in m_nEstimate
  };
  // The calling thread's lane index (~0u until its first post), the same
  // for every queue of the process. A posting thread holds one of the first
  // kOwnLanes alone while it lives, and counts its posts there with plain
  // stores; threads beyond them share the other lanes.
  static inline thread_local unsigned t_nLane = ~0u;
  // Takes the calling thread's lane at its first post; given back when the
  // thread ends.
  struct LaneLease;
  static unsigned TakeLane();
  // The calling thread's lane (and its index), marked as used at its first use.
  Lane& OwnLane(unsigned& nLane);
  // Adds a lane's posts not yet counted to m_nEstimate.
  void FlushLane(Lane& lane, std::uint32_t nPosted);
  // A lane found empty this many times in a row is no longer looked at
  // until its thread posts again.
  static constexpr std::uint32_t kRetireAfter = 1024;
  void RetireLane(unsigned nLane);

  // Tells the processor that this is a wait loop (less power, and the other
  // hardware thread of the core gets the time).
  static void CpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
  // How long the worker looks for more after a batch, and a synchronous
  // poster for its completion, before sleeping: a handful of lines' writing
  // time, far below the cost of a sleep and a wake-up.
  static constexpr std::chrono::microseconds kWorkerSpin{50};
  static constexpr std::chrono::microseconds kPosterSpin{100};
  // The worker looks for a synchronous post every few hundred nanoseconds
  // and at the lanes every kUrgentLooksPerLook of those (about every 15 µs:
  // a record then waits that long at most before its batch is taken, which
  // nobody can tell from a file or the ring); a synchronous poster looks for
  // its completion at once.
  static constexpr int kWorkerPauses = 8;
  static constexpr int kPosterPauses = 1;
  static constexpr int kUrgentLooksPerLook = 64;
  // Spins until ready() or the time has passed; ready()'s last answer. It
  // looks every nPauses pauses: each look takes the cache line it reads away
  // from the threads that write it.
  template <typename Ready>
  static bool SpinFor(std::chrono::microseconds budget, int nPauses, Ready ready) {
    const auto end = std::chrono::steady_clock::now() + budget;
    for (;;) {
      for (int i = 0; i < 16; ++i) {
        if (ready()) return true;
        for (int k = 0; k < nPauses; ++k) CpuRelax();
      }
      if (std::chrono::steady_clock::now() >= end) return ready();
    }
  }

  Lane m_aLanes[kLanes];
  // Read by every post, written only when a lane is first used, is retired
  // or used again, or the worker falls asleep or wakes: apart from the lanes
  // and the estimate. The worker looks at the active lanes only; the pending
  // count sums every lane ever used.
  alignas(64) std::atomic<std::uint64_t> m_nActiveLanes{0};
  std::atomic<std::uint64_t> m_nUsedLanes{0};
  // Whether the worker sleeps (or has not run yet): then a post wakes it.
  std::atomic<bool> m_bSleeping{true};
  std::atomic<std::uint32_t> m_nCountStep{1};
  // Posts counted by their lanes minus commands finished: the pending count
  // without the posts that lanes have not added yet (so it may dip below 0).
  alignas(64) std::atomic<std::int32_t> m_nEstimate{0};
  // Set by a synchronous post while the worker is awake, so that it takes
  // the post at once rather than at its next look at the lanes; cleared by
  // the worker before it takes. Written by nobody else.
  alignas(64) std::atomic<bool> m_bUrgent{false};
  // Commands finished (worker only writes it); wraps.
  alignas(64) std::atomic<std::uint32_t> m_nFinished{0};
  // Worker only: the lanes taken from since their posts were last counted,
  // and how often each active lane has been found empty in a row.
  std::uint64_t m_nTakenLanes = 0;
  std::uint32_t m_anEmptyScans[kLanes] = {};
  // Per lane, the commands a take left for the next one (oldest first), and
  // the lanes that have some.
  CCommonThreadCommand* m_apCarried[kLanes] = {};
  CCommonThreadCommand* m_apCarriedTail[kLanes] = {};
  std::uint64_t m_nCarriedLanes = 0;
  std::int32_t m_nFinishedUncounted = 0;  // finished, still in the pending count (worker only)
};

inline CCommonCommandQueue::Lane& CCommonCommandQueue::OwnLane(unsigned& nLaneOut) {
  unsigned nLane = t_nLane;
  if (nLane == ~0u) [[unlikely]]
    nLane = TakeLane();
  const std::uint64_t nBit = std::uint64_t{1} << nLane;
  // Written once per lane: later posts only read it.
  if ((m_nUsedLanes.load(std::memory_order_relaxed) & nBit) == 0) [[unlikely]] {
    m_nUsedLanes.fetch_or(nBit, std::memory_order_seq_cst);
  }
  nLaneOut = nLane;
  return m_aLanes[nLane];
}

inline void CCommonCommandQueue::FlushLane(Lane& lane, std::uint32_t nPosted) {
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

inline bool CCommonCommandQueue::Push(CCommonThreadCommand* pCommand, bool bUrgent) {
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
  if (nPosted - lane.nFlushed.load(std::memory_order_relaxed) >=
      m_nCountStep.load(std::memory_order_relaxed)) {
    FlushLane(lane, nPosted);
  }
  if ((pCommand->m_nPostStamp & CCommonThreadCommand::kOwnStamp) == 0)
    pCommand->m_nPostStamp = CCommonThreadCommand::StampNow();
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
  if (m_bSleeping.load(std::memory_order_seq_cst)) return true;
  if (bUrgent && !m_bUrgent.load(std::memory_order_seq_cst)) {
    // After the push: the worker clears the flag before it takes (see
    // ClearUrgent), so a flag seen set still finds this command.
    m_bUrgent.store(true, std::memory_order_seq_cst);
  }
  return false;
}
