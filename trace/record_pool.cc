#include "trace/record_pool.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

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
};
static_assert(sizeof(Header) == 16);

// A free block holds the link to the next one.
struct FreeBlock {
  FreeBlock* pNext;
};

struct Cache {
  std::atomic<bool> bTaken{false};
  // The owning thread's own blocks: only it reads or writes them.
  FreeBlock* apLocal[kClasses] = {};
  std::int64_t nLocalBytes = 0;
  // A copy of nLocalBytes that the giving side reads (written by the owner).
  std::atomic<std::int64_t> nLocalBytesSeen{0};
  // Blocks given back by other threads, taken all at once by the owner.
  alignas(64) std::atomic<FreeBlock*> apReturned[kClasses] = {};
  std::atomic<std::int64_t> nReturnedBytes{0};
};

Cache g_aCaches[kMaxCaches];
std::atomic<std::uint64_t> g_nHeapReleased{0};

// The cache a thread holds, given back when the thread ends.
struct Lease {
  Cache* pCache = nullptr;
  bool bTried = false;
  ~Lease() {
    if (pCache != nullptr) pCache->bTaken.store(false, std::memory_order_release);
    pCache = nullptr;
    bTried = true;  // a record made later in the thread's end uses the heap
  }
};
thread_local Lease t_lease;

Cache* ThreadCache() {
  Lease& lease = t_lease;
  if (lease.pCache != nullptr || lease.bTried) return lease.pCache;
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

std::size_t BlockBytes(unsigned nClass) { return sizeof(Header) + ClassSize(nClass); }

void* FromHeap(std::size_t nBytes, Cache* pOwner, unsigned nClass) {
  auto* pHeader = static_cast<Header*>(std::malloc(sizeof(Header) + nBytes));
  if (pHeader == nullptr) throw std::bad_alloc();
  pHeader->pOwner = pOwner;
  pHeader->nClass = nClass;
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
    if (pBlock == nullptr) return FromHeap(ClassSize(nClass), pCache, nClass);
    pCache->nLocalBytes += pCache->nReturnedBytes.exchange(0, std::memory_order_relaxed);
  }
  pCache->apLocal[nClass] = pBlock->pNext;
  pCache->nLocalBytes -= static_cast<std::int64_t>(BlockBytes(nClass));
  if (pCache->nLocalBytes < 0) pCache->nLocalBytes = 0;
  // The worker reads the copy with every block it gives back: written only
  // when it is a good step off, so that the line does not move per record.
  const std::int64_t nSeen = pCache->nLocalBytesSeen.load(std::memory_order_relaxed);
  if (nSeen - pCache->nLocalBytes >= kSeenStep || pCache->nLocalBytes - nSeen >= kSeenStep) {
    pCache->nLocalBytesSeen.store(pCache->nLocalBytes, std::memory_order_relaxed);
  }
  Header* const pHeader = reinterpret_cast<Header*>(pBlock) - 1;
  pHeader->pOwner = pCache;
  pHeader->nClass = nClass;
  return pBlock;
}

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
  // Past what a cache keeps, the block goes back to the heap: after a burst
  // only a little stays.
  if (pOwner->nReturnedBytes.load(std::memory_order_relaxed) +
          pOwner->nLocalBytesSeen.load(std::memory_order_relaxed) + nBytes >
      static_cast<std::int64_t>(kRetainedBytes)) {
    g_nHeapReleased.fetch_add(static_cast<std::uint64_t>(nBytes), std::memory_order_relaxed);
    std::free(pHeader);
    return;
  }
  pOwner->nReturnedBytes.fetch_add(nBytes, std::memory_order_relaxed);
  auto* pFree = static_cast<FreeBlock*>(pBlock);
  std::atomic<FreeBlock*>& head = pOwner->apReturned[nClass];
  FreeBlock* pHead = head.load(std::memory_order_relaxed);
  do {
    pFree->pNext = pHead;
  } while (!head.compare_exchange_weak(pHead, pFree, std::memory_order_release, std::memory_order_relaxed));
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
