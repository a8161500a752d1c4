#include "trace/record_pool.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include "platform/memory.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#endif

namespace tracepool {
namespace {

// Block sizes, without the header: every multiple of 16 bytes up to the
// largest, so that a record wastes less than 16 bytes.
constexpr std::size_t kGranule = 16;
constexpr unsigned kClasses = kLargestPooled / kGranule;
constexpr std::size_t ClassSize(unsigned nClass) { return (nClass + 1) * kGranule; }
// How far the giving side's copy of a cache's own free bytes may lag.
constexpr std::int64_t kSeenStep = 64 * 1024;
// Caches for this many threads at once; a thread beyond them uses the heap.
constexpr unsigned kMaxCaches = 128;

struct Cache;

// In front of every block: where it goes back to. Sixteen bytes on every
// target, so that the block after it is aligned for any object.
struct alignas(16) Header {
  Cache* pOwner;  // null: a heap block, freed when given back
  std::uint32_t nClass;
  std::uint32_t bInSlab;  // carved from a slab (else the heap's)
};
static_assert(sizeof(Header) == 16);

// Blocks that no free list holds are carved from slabs: memory taken from
// the system a slab at a time, its pages resident from the start, so that a
// burst of records faults no page and calls no allocator per record. A slab
// goes when every block carved from it has been let go; the last few empty
// ones are kept for the next burst.
constexpr std::size_t kSlabBytes = std::size_t{256} << 10;
constexpr std::size_t kKeptSlabs = 8;
// Until its cache moves on to another slab, the live count carries this on
// top, so that it cannot reach zero while blocks are still being carved.
constexpr std::int64_t kCarvingBias = std::int64_t{1} << 40;

struct alignas(64) Slab {
  // Blocks carved and not let go (plus kCarvingBias while carved from).
  std::atomic<std::int64_t> nLive{0};
};
static_assert(sizeof(Slab) == 64);

Slab* SlabOf(const Header* pHeader) {
  return reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(pHeader) &
                                 ~(std::uintptr_t{kSlabBytes} - 1));
}

// Empty slabs kept for reuse; taken and given rarely (a slab holds hundreds
// of records), so a lock does.
std::mutex g_slabLock;
Slab* g_apKeptSlabs[kKeptSlabs];
std::size_t g_nKeptSlabs = 0;

Slab* NewSlab() {
  {
    std::lock_guard<std::mutex> lock(g_slabLock);
    // The one kept longest first: the worker has had its lines least
    // recently, so writing them costs least.
    if (g_nKeptSlabs > 0) {
      Slab* const pSlab = g_apKeptSlabs[0];
      for (std::size_t i = 1; i < g_nKeptSlabs; ++i) g_apKeptSlabs[i - 1] = g_apKeptSlabs[i];
      --g_nKeptSlabs;
      return pSlab;
    }
  }
  return static_cast<Slab*>(platform::MapResidentPages(kSlabBytes));
}

void FreeSlab(Slab* pSlab) {
  {
    std::lock_guard<std::mutex> lock(g_slabLock);
    if (g_nKeptSlabs < kKeptSlabs) {
      g_apKeptSlabs[g_nKeptSlabs++] = pSlab;
      return;
    }
  }
  platform::UnmapPages(pSlab, kSlabBytes);
}

// One block of a slab let go for good (or the carving bias, nCount of it).
void LetGo(Slab* pSlab, std::int64_t nCount) {
  if (pSlab->nLive.fetch_sub(nCount, std::memory_order_acq_rel) == nCount) FreeSlab(pSlab);
}

// A free block holds the link to the next one.
struct FreeBlock {
  FreeBlock* pNext;
};

struct Cache {
  std::atomic<bool> bTaken{false};
  // The owning thread's own blocks: only it reads or writes them.
  FreeBlock* apLocal[kClasses] = {};
  std::int64_t nLocalBytes = 0;
  // The slab blocks are carved from (owner only): the free room, and the
  // blocks carved so far.
  Slab* pSlab = nullptr;
  char* pCarve = nullptr;
  char* pCarveEnd = nullptr;
  std::int64_t nCarved = 0;
  // What the owner last wrote to nLocalBytesSeen: it decides from this
  // copy, since that line moves to the worker with every block given back.
  std::int64_t nLocalBytesShown = 0;
  // What the giving side reads with every block it gives back, on a line
  // apart from the owner's: the owner's writes per record above would
  // otherwise take the line from the worker, and its reads bring it back.
  // A copy of nLocalBytes (written by the owner, seldom), and the bytes
  // given back and not taken yet.
  alignas(64) std::atomic<std::int64_t> nLocalBytesSeen{0};
  std::atomic<std::int64_t> nReturnedBytes{0};
  // Blocks given back by other threads, taken all at once by the owner.
  alignas(64) std::atomic<FreeBlock*> apReturned[kClasses] = {};
};

Cache g_aCaches[kMaxCaches];
std::atomic<std::uint64_t> g_nHeapReleased{0};

// The cache a thread holds. Plain data, so that reading it costs one
// thread-local access: a thread-local with a destructor carries a guard
// that every access reads as well (in a shared library, a second call into
// the dynamic loader per record).
struct Lease {
  Cache* pCache;
  bool bTried;
};
thread_local Lease t_lease{nullptr, false};

// Gives the thread's cache back when the thread ends. Made at the thread's
// first record, so that it is destroyed after everything made later, which
// may still trace from its destructor.
struct LeaseRelease {
  ~LeaseRelease() {
    Lease& lease = t_lease;
    // The slab stays with the cache: the next thread to take it carves on.
    if (lease.pCache != nullptr) lease.pCache->bTaken.store(false, std::memory_order_release);
    lease.pCache = nullptr;
    lease.bTried = true;  // a record made later in the thread's end uses the heap
  }
};

#if defined(__GNUC__)
__attribute__((noinline))
#endif
Cache*
TakeCache(Lease& lease) {
  thread_local LeaseRelease release;  // constructed here, at the thread's first record
  static_cast<void>(release);
  lease.bTried = true;
  for (Cache& cache : g_aCaches) {
    bool bFree = false;
    if (!cache.bTaken.load(std::memory_order_relaxed) &&
        cache.bTaken.compare_exchange_strong(bFree, true, std::memory_order_acquire)) {
      lease.pCache = &cache;
      break;
    }
  }
  return lease.pCache;
}

Cache* ThreadCache() {
  Lease& lease = t_lease;
  if (lease.pCache != nullptr || lease.bTried) [[likely]]
    return lease.pCache;
  return TakeCache(lease);
}

std::size_t BlockBytes(unsigned nClass) { return sizeof(Header) + ClassSize(nClass); }

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// A block the worker has read is in its cache too: a plain prefetch brings
// the lines shared, and the record's first stores then wait for the other
// copies to go (on some machines, a trip to another die per line). PREFETCHW
// asks for them to be owned. Only where the processor says it has it: the
// opcode is not a no-op on every x86 processor.
bool HasPrefetchForWrite() {
  unsigned nA = 0, nB = 0, nC = 0, nD = 0;
  if (__get_cpuid(0x80000001, &nA, &nB, &nC, &nD) == 0) return false;
  return (nC & (1u << 8)) != 0;  // PRFCHW
}
// Read before it is set (a record traced by an earlier static constructor)
// it is false: the plain prefetch then does.
const bool g_bPrefetchForWrite = HasPrefetchForWrite();

// Spelt out: the compiler emits PREFETCHW for a write prefetch only when
// the whole program is built for processors that all have it.
inline void PrefetchOwned(const char* p, std::size_t nBytes) {
  for (std::size_t n = 0; n < nBytes; n += 64) __asm__ volatile("prefetchw %0" : : "m"(p[n]));
}
#endif

// Asks for the lines of a block in the state for writing.
inline void Prefetch(const void* pStart, std::size_t nBytes) {
#if defined(__GNUC__)
  const char* p = static_cast<const char*>(pStart);
#if defined(__x86_64__) || defined(__i386__)
  if (g_bPrefetchForWrite) {
    PrefetchOwned(p, nBytes);
    return;
  }
#endif
  for (std::size_t n = 0; n < nBytes; n += 64) __builtin_prefetch(p + n, 1);
#else
  static_cast<void>(pStart);
  static_cast<void>(nBytes);
#endif
}

void* FromHeap(std::size_t nBytes, Cache* pOwner, unsigned nClass) {
  auto* pHeader = static_cast<Header*>(std::malloc(sizeof(Header) + nBytes));
  if (pHeader == nullptr) throw std::bad_alloc();
  pHeader->pOwner = pOwner;
  pHeader->nClass = nClass;
  pHeader->bInSlab = 0;
  return pHeader + 1;
}

void LetGoBlock(Header* pHeader, std::size_t nBytes);

// Lets go of every block in the cache's own lists (owner only).
void DropLocal(Cache* pCache) {
  for (unsigned nClass = 0; nClass < kClasses; ++nClass) {
    for (FreeBlock* pBlock = pCache->apLocal[nClass]; pBlock != nullptr;) {
      FreeBlock* const pNext = pBlock->pNext;
      LetGoBlock(reinterpret_cast<Header*>(pBlock) - 1, BlockBytes(nClass));
      pBlock = pNext;
    }
    pCache->apLocal[nClass] = nullptr;
  }
  pCache->nLocalBytes = 0;
  pCache->nLocalBytesSeen.store(0, std::memory_order_relaxed);
  pCache->nLocalBytesShown = 0;
}

// A block of the class carved from the cache's slab (a new one when it is
// full); the heap's when the system has no slab to give.
void* Carve(Cache* pCache, unsigned nClass) {
  const std::size_t nBytes = BlockBytes(nClass);
  if (pCache->pCarve == nullptr || static_cast<std::size_t>(pCache->pCarveEnd - pCache->pCarve) < nBytes) {
    Slab* const pNew = NewSlab();
    if (pNew == nullptr) return FromHeap(ClassSize(nClass), pCache, nClass);
    if (pCache->pSlab != nullptr) LetGo(pCache->pSlab, kCarvingBias - pCache->nCarved);
    pNew->nLive.store(kCarvingBias, std::memory_order_relaxed);
    pCache->pSlab = pNew;
    pCache->pCarve = reinterpret_cast<char*>(pNew) + sizeof(Slab);
    pCache->pCarveEnd = reinterpret_cast<char*>(pNew) + kSlabBytes;
    pCache->nCarved = 0;
  }
  auto* const pHeader = reinterpret_cast<Header*>(pCache->pCarve);
  pCache->pCarve += nBytes;
  ++pCache->nCarved;
  // A slab used before may still be in the worker's cache: the room of the
  // next block is fetched for writing ahead, as with the free lists.
  if (static_cast<std::size_t>(pCache->pCarveEnd - pCache->pCarve) >= nBytes)
    Prefetch(pCache->pCarve, nBytes);
  pHeader->pOwner = pCache;
  pHeader->nClass = nClass;
  pHeader->bInSlab = 1;
  return pHeader + 1;
}

}  // namespace

void* Allocate(std::size_t nBytes) {
#if defined(__SANITIZE_ADDRESS__)
  // Under the address sanitizer every block is the heap's, so that a use
  // after release is still caught.
  return FromHeap(nBytes, nullptr, 0);
#endif
  if (nBytes > kLargestPooled) return FromHeap(nBytes, nullptr, 0);
  const unsigned nClass = nBytes == 0 ? 0 : static_cast<unsigned>((nBytes - 1) / kGranule);
  Cache* const pCache = ThreadCache();
  if (pCache == nullptr) return FromHeap(ClassSize(nClass), nullptr, nClass);

  FreeBlock* pBlock = pCache->apLocal[nClass];
  if (pBlock == nullptr) {
    // The list first, then its bytes: every block in the list taken has
    // been counted before it was put there.
    pBlock = pCache->apReturned[nClass].exchange(nullptr, std::memory_order_acquire);
    // Given back newest first: turned round, so that the block the worker
    // had longest ago, whose lines it least likely still holds, comes first.
    FreeBlock* pOldest = nullptr;
    while (pBlock != nullptr) {
      FreeBlock* const pNext = pBlock->pNext;
      pBlock->pNext = pOldest;
      pOldest = pBlock;
      pBlock = pNext;
    }
    pBlock = pOldest;
    if (pBlock == nullptr) {
      // The free bytes kept are of other sizes (the records of this thread
      // have changed, or the cache was another thread's): they would keep
      // every block of this size from coming back. They go, once.
      if (pCache->nLocalBytes >= static_cast<std::int64_t>(kRetainedBytes / 2)) DropLocal(pCache);
      return Carve(pCache, nClass);
    }
    pCache->nLocalBytes += pCache->nReturnedBytes.exchange(0, std::memory_order_relaxed);
  }
  FreeBlock* const pNext = pBlock->pNext;
  pCache->apLocal[nClass] = pNext;
  // The worker had the next block last: its lines are fetched for writing
  // now, while this record is built and the caller goes on, not when the
  // next record is written into them.
  if (pNext != nullptr) Prefetch(reinterpret_cast<Header*>(pNext) - 1, BlockBytes(nClass));
  pCache->nLocalBytes -= static_cast<std::int64_t>(BlockBytes(nClass));
  if (pCache->nLocalBytes < 0) pCache->nLocalBytes = 0;
  // The worker reads the copy with every block it gives back: written only
  // when it is a good step off, so that the line does not move per record.
  const std::int64_t nShown = pCache->nLocalBytesShown;
  if (nShown - pCache->nLocalBytes >= kSeenStep || pCache->nLocalBytes - nShown >= kSeenStep) {
    pCache->nLocalBytesSeen.store(pCache->nLocalBytes, std::memory_order_relaxed);
    pCache->nLocalBytesShown = pCache->nLocalBytes;
  }
  Header* const pHeader = reinterpret_cast<Header*>(pBlock) - 1;
  pHeader->pOwner = pCache;
  pHeader->nClass = nClass;
  return pBlock;
}

namespace {
// A block past what the caches keep: back to its slab, or to the heap.
void LetGoBlock(Header* pHeader, std::size_t nBytes) {
  if (pHeader->bInSlab != 0) {
    LetGo(SlabOf(pHeader), 1);
    return;
  }
  g_nHeapReleased.fetch_add(static_cast<std::uint64_t>(nBytes), std::memory_order_relaxed);
  std::free(pHeader);
}

// Blocks that a thread gives back for other threads' caches wait in a few
// chains of its own and go back a chain at a time: the worker gives back
// every record, and one compare-and-swap per record on the line the owner
// takes its blocks from would move that line between them per record. A
// chain goes when it is kStagedBlocks long, when a block of another cache
// or size needs its slot, when the thread ends, and when the thread says
// (FlushReleased: the worker does at the end of each batch).
constexpr unsigned kStageSlots = 8;
constexpr unsigned kStagedBlocks = 32;
struct StagedChain {
  Cache* pOwner;
  FreeBlock* pFirst;  // the newest
  FreeBlock* pLast;   // the oldest
  unsigned nClass;
  unsigned nBlocks;
};
// Plain data, as the lease is: no guard per access.
struct Staging {
  StagedChain aChains[kStageSlots];
  bool bArmed;  // the thread's end will give the chains back
  bool bEnded;  // the thread's end has: blocks go back one by one
};
thread_local Staging t_staging{};

void GiveBack(Cache* pOwner, unsigned nClass, FreeBlock* pFirst, FreeBlock* pLast, std::int64_t nBytes) {
  // Counted before the blocks can be taken: the owner adds what it takes.
  pOwner->nReturnedBytes.fetch_add(nBytes, std::memory_order_relaxed);
  std::atomic<FreeBlock*>& head = pOwner->apReturned[nClass];
  FreeBlock* pHead = head.load(std::memory_order_relaxed);
  do {
    pLast->pNext = pHead;
  } while (!head.compare_exchange_weak(pHead, pFirst, std::memory_order_release, std::memory_order_relaxed));
}

// A chain's blocks are all of its class.
std::int64_t ChainBytes(const StagedChain& chain) {
  return static_cast<std::int64_t>(chain.nBlocks * BlockBytes(chain.nClass));
}

void GiveBackChain(StagedChain& chain) {
  if (chain.pFirst == nullptr) return;
  GiveBack(chain.pOwner, chain.nClass, chain.pFirst, chain.pLast, ChainBytes(chain));
  chain.pFirst = chain.pLast = nullptr;
  chain.nBlocks = 0;
}

struct StagingRelease {
  ~StagingRelease() {
    FlushReleased();
    t_staging.bEnded = true;  // a block given back later in the thread's end goes at once
  }
};

#if defined(__GNUC__)
__attribute__((noinline))
#endif
void ArmStaging() {
  thread_local StagingRelease release;  // constructed here, at the thread's first staged block
  static_cast<void>(release);
  t_staging.bArmed = true;
}

// The thread's own block goes straight to its own list, exactly counted (a
// thread gives back its own blocks seldom: a synchronous record, a refused one).
void KeepLocal(Cache* pCache, FreeBlock* pBlock, unsigned nClass, std::int64_t nBytes) {
  pBlock->pNext = pCache->apLocal[nClass];
  pCache->apLocal[nClass] = pBlock;
  pCache->nLocalBytes += nBytes;
  pCache->nLocalBytesSeen.store(pCache->nLocalBytes, std::memory_order_relaxed);
  pCache->nLocalBytesShown = pCache->nLocalBytes;
}
}  // namespace

void Release(void* pBlock) noexcept {
  if (pBlock == nullptr) return;
  Header* const pHeader = static_cast<Header*>(pBlock) - 1;
  Cache* const pOwner = pHeader->pOwner;
  if (pOwner == nullptr) {
    std::free(pHeader);
    return;
  }
  const unsigned nClass = pHeader->nClass;
  const auto nBytes = static_cast<std::int64_t>(BlockBytes(nClass));
  auto* const pFree = static_cast<FreeBlock*>(pBlock);
  Staging& staging = t_staging;
  StagedChain& chain =
      staging.aChains[(static_cast<unsigned>(pOwner - g_aCaches) * 5 + nClass) % kStageSlots];
  const bool bSameChain = chain.pOwner == pOwner && chain.nClass == nClass;
  // Past what a cache keeps, the block goes back to the heap: after a burst
  // only a little stays. (Other threads' chains not given back yet are not
  // seen here: at most a chain per slot of each.)
  if (pOwner->nReturnedBytes.load(std::memory_order_relaxed) +
          pOwner->nLocalBytesSeen.load(std::memory_order_relaxed) + (bSameChain ? ChainBytes(chain) : 0) +
          nBytes >
      static_cast<std::int64_t>(kRetainedBytes)) {
    LetGoBlock(pHeader, static_cast<std::size_t>(nBytes));
    return;
  }
  if (pOwner == t_lease.pCache) {
    KeepLocal(pOwner, pFree, nClass, nBytes);
    return;
  }
  if (staging.bEnded) [[unlikely]] {
    pFree->pNext = nullptr;
    GiveBack(pOwner, nClass, pFree, pFree, nBytes);
    return;
  }
  if (!staging.bArmed) [[unlikely]]
    ArmStaging();
  if (!bSameChain) {
    GiveBackChain(chain);
    chain.pOwner = pOwner;
    chain.nClass = nClass;
  }
  // Newest first, as the list it goes to (the owner turns that round).
  pFree->pNext = chain.pFirst;
  if (chain.pFirst == nullptr) chain.pLast = pFree;
  chain.pFirst = pFree;
  if (++chain.nBlocks >= kStagedBlocks) GiveBackChain(chain);
}

void FlushReleased() noexcept {
  for (StagedChain& chain : t_staging.aChains) GiveBackChain(chain);
}

void TrimReturned() noexcept {
  FlushReleased();  // the calling thread's first: they are let go as well
  for (Cache& cache : g_aCaches) {
    if (cache.nReturnedBytes.load(std::memory_order_relaxed) <= 0) continue;
    for (unsigned nClass = 0; nClass < kClasses; ++nClass) {
      if (cache.apReturned[nClass].load(std::memory_order_relaxed) == nullptr) continue;
      // Taken at once, as the owner takes them: each block goes one way.
      FreeBlock* pBlock = cache.apReturned[nClass].exchange(nullptr, std::memory_order_acquire);
      std::int64_t nBytes = 0;
      while (pBlock != nullptr) {
        FreeBlock* const pNext = pBlock->pNext;
        LetGoBlock(reinterpret_cast<Header*>(pBlock) - 1, BlockBytes(nClass));
        nBytes += static_cast<std::int64_t>(BlockBytes(nClass));
        pBlock = pNext;
      }
      cache.nReturnedBytes.fetch_sub(nBytes, std::memory_order_relaxed);
    }
  }
}

std::uint64_t HeapReleasedBytes() { return g_nHeapReleased.load(std::memory_order_relaxed); }

std::size_t RetainedBytes() {
  std::int64_t nTotal = 0;
  for (const Cache& cache : g_aCaches) {
    nTotal += cache.nReturnedBytes.load(std::memory_order_relaxed) +
              cache.nLocalBytesSeen.load(std::memory_order_relaxed);
  }
  return nTotal > 0 ? static_cast<std::size_t>(nTotal) : 0;
}

}  // namespace tracepool
