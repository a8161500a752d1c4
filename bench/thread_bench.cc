// The worker thread's posting path: commands per second through post and
// execute, and what one post costs the poster (median and 99th percentile),
// with 1, 4 and 8 posting threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "thread/common_thread.h"

namespace {

constexpr int kBatch = 1000;
constexpr std::uint32_t kTimeout = 30000;

CCommonThread* g_pThread = nullptr;

// Counts into the posting thread's own counter, so that each poster can wait
// for its own batch.
class CountCommand : public CCommonThreadCommand {
 public:
  explicit CountCommand(std::atomic<std::int64_t>& done) : m_done(done) {}
  void Execute() override { m_done.fetch_add(1, std::memory_order_release); }

 private:
  std::atomic<std::int64_t>& m_done;
};

void StartWorker(const benchmark::State&) {
  g_pThread = new CCommonThread(2, nullptr);
  g_pThread->Start(false);
}

void StopWorker(const benchmark::State&) {
  g_pThread->Stop(true);
  delete g_pThread;
  g_pThread = nullptr;
}

void WaitFor(const std::atomic<std::int64_t>& done, std::int64_t n) {
  while (done.load(std::memory_order_acquire) < n) std::this_thread::yield();
}

// Each iteration posts a batch and waits until the worker has executed it.
void BM_PostAndExecute(benchmark::State& state) {
  std::atomic<std::int64_t> done{0};
  std::int64_t posted = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (!g_pThread->PostCommand(new CountCommand(done), false, kTimeout)) {
        state.SkipWithError("post refused");
        return;
      }
    }
    posted += kBatch;
    WaitFor(done, posted);
  }
  state.SetItemsProcessed(posted);
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// The time of each PostCommand call on its own; the poster waits for its
// batch between batches (untimed), so the queue stays short.
void BM_PostLatency(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  std::atomic<std::int64_t> done{0};
  std::int64_t posted = 0;
  std::vector<double> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      auto* pCommand = new CountCommand(done);
      const auto t0 = Clock::now();
      const bool bAccepted = g_pThread->PostCommand(pCommand, false, kTimeout);
      const auto t1 = Clock::now();
      if (!bAccepted) {
        state.SkipWithError("post refused");
        return;
      }
      if (samples.size() < samples.capacity()) {
        samples.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
      }
    }
    posted += kBatch;
    WaitFor(done, posted);
  }
  state.SetItemsProcessed(posted);
  state.counters["p50_ns"] = benchmark::Counter(Percentile(samples, 0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_ns"] = benchmark::Counter(Percentile(samples, 0.99), benchmark::Counter::kAvgThreads);
}

// A synchronous post: queued, executed and handed back.
void BM_SynchronousRoundTrip(benchmark::State& state) {
  std::atomic<std::int64_t> done{0};
  CountCommand command(done);
  for (auto _ : state) {
    if (!g_pThread->PostCommand(&command, true, kTimeout)) {
      state.SkipWithError("synchronous post failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_PostAndExecute)
    ->Setup(StartWorker)
    ->Teardown(StopWorker)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_PostLatency)
    ->Setup(StartWorker)
    ->Teardown(StopWorker)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_SynchronousRoundTrip)
    ->Setup(StartWorker)
    ->Teardown(StopWorker)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

BENCHMARK_MAIN();
