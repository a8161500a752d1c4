// Named mutex: the cost of an uncontended Lock/Unlock pair (every ring write
// pays it twice), a recursive one, and a hand-over between two threads.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

using platform::NamedMutex;

// Named mutexes live in the object folder: keep them out of the machine's.
class BenchRoot {
 public:
  BenchRoot() {
    path_ =
        std::filesystem::temp_directory_path() / ("ctbench.mutex." + std::to_string(platform::ProcessId()));
    std::filesystem::create_directories(path_);
    platform::SetEnv("COMMONTRACER_ROOT", path_.string());
  }
  ~BenchRoot() {
    platform::UnsetEnv("COMMONTRACER_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  std::filesystem::path path_;
};

void BM_LockUnlockUncontended(benchmark::State& state) {
  BenchRoot root;
  NamedMutex mutex;
  if (!mutex.Open("Global\\bench_mutex")) {
    state.SkipWithError("no mutex");
    return;
  }
  for (auto _ : state) {
    mutex.Lock();
    mutex.Unlock();
  }
}
BENCHMARK(BM_LockUnlockUncontended);

void BM_LockUnlockRecursive(benchmark::State& state) {
  BenchRoot root;
  NamedMutex mutex;
  if (!mutex.Open("Global\\bench_mutex") || mutex.Lock() == NamedMutex::LockResult::kFailed) {
    state.SkipWithError("no mutex");
    return;
  }
  for (auto _ : state) {
    mutex.Lock();
    mutex.Unlock();
  }
  mutex.Unlock();
}
BENCHMARK(BM_LockUnlockRecursive);

// Several threads taking turns: the sleeping and waking path.
NamedMutex* g_shared = nullptr;
void BM_LockUnlockContended(benchmark::State& state) {
  static BenchRoot* root = nullptr;
  if (state.thread_index() == 0) {
    root = new BenchRoot;
    g_shared = new NamedMutex;
    if (!g_shared->Open("Global\\bench_contended")) state.SkipWithError("no mutex");
  }
  for (auto _ : state) {
    g_shared->Lock();
    benchmark::DoNotOptimize(state.iterations());
    g_shared->Unlock();
  }
  if (state.thread_index() == 0) {
    delete g_shared;
    g_shared = nullptr;
    delete root;
    root = nullptr;
  }
}
BENCHMARK(BM_LockUnlockContended)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
