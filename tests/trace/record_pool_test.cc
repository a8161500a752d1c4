// The record pool: blocks taken on calling threads and given back on the
// worker come back to their thread, a burst leaves only a bounded amount
// behind, and blocks stay intact whichever threads take and give them.
#include "trace/record_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Runs f on a thread of its own and waits for it.
template <typename F>
void OnOtherThread(F f) {
  std::thread(f).join();
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(RecordPool, BlocksGivenBackElsewhereServeTheirThreadAgain) {
  // A caller that takes a round of blocks, has them given back by the
  // worker, and takes the next round: the second round reuses the first.
  std::vector<void*> first, second;
  std::thread caller([&] {
    for (int i = 0; i < 1000; ++i) first.push_back(tracepool::Allocate(200));
    OnOtherThread([&] {
      for (void* p : first) tracepool::Release(p);
    });
    for (int i = 0; i < 1000; ++i) second.push_back(tracepool::Allocate(200));
    for (void* p : second) tracepool::Release(p);
  });
  caller.join();
  const std::set<void*> a(first.begin(), first.end()), b(second.begin(), second.end());
  EXPECT_EQ(a, b);
}
#endif

#if !defined(__SANITIZE_ADDRESS__)
// Blocks given back on a thread that goes on living wait there for a chain
// to fill; FlushReleased sends them on. The owner then takes them again,
// and a thread's own blocks come straight back to it.
TEST(RecordPool, BlocksGivenBackFromALivingThreadReachTheirOwnerAfterAFlush) {
  std::vector<void*> given;
  std::mutex mutex;
  std::condition_variable cv;
  int step = 0;  // 1: blocks handed to the giver; 2: given back and flushed
  std::thread giver([&] {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return step == 1; });
    for (void* p : given) tracepool::Release(p);
    tracepool::FlushReleased();
    step = 2;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 3; });  // alive until the owner has looked
  });
  std::thread owner([&] {
    for (int i = 0; i < 5; ++i) given.push_back(tracepool::Allocate(500));  // fewer than a chain holds
    {
      std::unique_lock<std::mutex> lock(mutex);
      step = 1;
      cv.notify_all();
      cv.wait(lock, [&] { return step == 2; });
    }
    std::set<void*> again;
    for (int i = 0; i < 5; ++i) again.insert(tracepool::Allocate(500));
    EXPECT_EQ(again, std::set<void*>(given.begin(), given.end()));
    // Its own blocks: kept for it and counted at once.
    const std::size_t before = tracepool::RetainedBytes();
    for (void* p : again) tracepool::Release(p);
    EXPECT_GE(tracepool::RetainedBytes(), before + 5 * 500);
    std::set<void*> third;
    for (int i = 0; i < 5; ++i) third.insert(tracepool::Allocate(500));
    EXPECT_EQ(third, again);
    for (void* p : third) tracepool::Release(p);
    std::lock_guard<std::mutex> lock(mutex);
    step = 3;
    cv.notify_all();
  });
  owner.join();
  giver.join();
}
#endif

#if !defined(__SANITIZE_ADDRESS__)
// A thread that ends gives its cache back: far more threads than there are
// caches, one after the other, each still has one (a block given back for
// it, as the worker gives back records, is kept for it, not freed).
TEST(RecordPool, EndedThreadsGiveTheirCachesBack) {
  constexpr int kThreads = 300;
  int withCache = 0;
  for (int i = 0; i < kThreads; ++i) {
    OnOtherThread([&] {
      void* const block = tracepool::Allocate(64);
      const std::size_t before = tracepool::RetainedBytes();
      OnOtherThread([&] { tracepool::Release(block); });
      if (tracepool::RetainedBytes() > before) ++withCache;
    });
  }
  EXPECT_EQ(withCache, kThreads);
}
#endif

TEST(RecordPool, ABurstLeavesAtMostTheRetainedBytesPerThread) {
  constexpr int kThreads = 4;
  constexpr int kBlocks = 40000;  // 40 000 × 272 bytes each: far more than is kept
  const std::size_t before = tracepool::RetainedBytes();
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([] {
      std::vector<void*> blocks;
      for (int i = 0; i < kBlocks; ++i) blocks.push_back(tracepool::Allocate(256));
      OnOtherThread([&] {
        for (void* p : blocks) tracepool::Release(p);
      });
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_LE(tracepool::RetainedBytes(), before + kThreads * tracepool::kRetainedBytes);
}

#if !defined(__SANITIZE_ADDRESS__)
// Blocks given back for a thread that never takes them again (it has
// stopped tracing) are let go after a burst.
TEST(RecordPool, TrimmingLetsGoOfBlocksNoThreadTakesBack) {
  tracepool::TrimReturned();
  const std::size_t before = tracepool::RetainedBytes();
  std::thread caller([] {
    std::vector<void*> blocks;
    for (int i = 0; i < 2000; ++i) blocks.push_back(tracepool::Allocate(300));
    OnOtherThread([&] {
      for (void* p : blocks) tracepool::Release(p);
    });
  });
  caller.join();
  EXPECT_GT(tracepool::RetainedBytes(), before + 100000);
  tracepool::TrimReturned();
  EXPECT_LE(tracepool::RetainedBytes(), before);
  // The pool still serves afterwards.
  void* p = tracepool::Allocate(300);
  std::memset(p, 1, 300);
  tracepool::Release(p);
}
#endif

TEST(RecordPool, BlocksAreAlignedAndHoldTheirSizeWhateverTheSize) {
  std::vector<void*> blocks;
  for (std::size_t n :
       {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{2047},
        tracepool::kLargestPooled, tracepool::kLargestPooled + 1, std::size_t{100000}}) {
    void* p = tracepool::Allocate(n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u) << n;
    std::memset(p, 0xA5, n);
    blocks.push_back(p);
  }
  for (void* p : blocks) tracepool::Release(p);
  tracepool::Release(nullptr);
}

// Producers that come and go hand blocks to one consumer, as callers hand
// records to the worker; each block carries its maker and number over its
// whole size, and must arrive unchanged.
TEST(RecordPool, BlocksStayIntactBetweenThreadsThatComeAndGo) {
  struct Item {
    void* block;
    std::size_t size;
    std::uint32_t stamp;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Item> queue;
  bool done = false;
  std::atomic<int> bad{0};
  std::thread consumer([&] {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] { return !queue.empty() || done; });
      if (queue.empty()) return;
      Item item = queue.front();
      queue.pop_front();
      lock.unlock();
      const auto* words = static_cast<const std::uint32_t*>(item.block);
      for (std::size_t i = 0; i < item.size / 4; ++i) {
        if (words[i] != item.stamp) ++bad;
      }
      tracepool::Release(item.block);
    }
  });
  constexpr int kGenerations = 6;
  constexpr int kThreads = 6;
  constexpr int kBlocks = 3000;
  std::atomic<std::uint32_t> next_stamp{1};
  for (int g = 0; g < kGenerations; ++g) {
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&, t] {
        for (int i = 0; i < kBlocks; ++i) {
          const std::size_t size = 4 * static_cast<std::size_t>(1 + (i * 37 + t * 11) % 700);
          void* block = tracepool::Allocate(size);
          const std::uint32_t stamp = next_stamp.fetch_add(1);
          auto* words = static_cast<std::uint32_t*>(block);
          for (std::size_t k = 0; k < size / 4; ++k) words[k] = stamp;
          std::lock_guard<std::mutex> lock(mutex);
          queue.push_back({block, size, stamp});
          cv.notify_one();
        }
      });
    }
    for (std::thread& p : producers) p.join();  // their caches go to the next generation
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  cv.notify_one();
  consumer.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
