// Events: what Set costs when nobody waits (unnamed and named), and the
// wake-up latency of a ping-pong between two threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/event.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace {

using platform::Event;

// Named events live in the object folder: keep them out of the machine's.
class BenchRoot {
 public:
  BenchRoot() {
    path_ = std::filesystem::temp_directory_path() / ("ctbench." + std::to_string(platform::ProcessId()));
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

std::unique_ptr<Event> MakeEvent(bool named, bool manual, const char* name) {
  return named ? Event::CreateNamed(std::string("Global\\") + name, manual, false)
               : Event::CreateUnnamed(manual, false);
}

// Set on a clear event with nobody waiting, then Reset: two atomic
// operations, no system call.
void BM_SetResetNoWaiter(benchmark::State& state) {
  BenchRoot root;
  auto e = MakeEvent(state.range(0) != 0, true, "bench_set");
  if (!e) {
    state.SkipWithError("no event");
    return;
  }
  for (auto _ : state) {
    e->Set();
    e->Reset();
  }
  state.SetLabel(state.range(0) ? "named" : "unnamed");
}
BENCHMARK(BM_SetResetNoWaiter)->Arg(0)->Arg(1);

// Set on an event that is already set: one load.
void BM_SetAlreadySet(benchmark::State& state) {
  BenchRoot root;
  auto e = MakeEvent(state.range(0) != 0, true, "bench_set_again");
  if (!e) {
    state.SkipWithError("no event");
    return;
  }
  e->Set();
  for (auto _ : state) e->Set();
  state.SetLabel(state.range(0) ? "named" : "unnamed");
}
BENCHMARK(BM_SetAlreadySet)->Arg(0)->Arg(1);

// Set then a Wait(0) that consumes it: the uncontended path of a command
// event.
void BM_SetThenTake(benchmark::State& state) {
  auto e = Event::CreateUnnamed(false, false);
  for (auto _ : state) {
    e->Set();
    benchmark::DoNotOptimize(e->Wait(0));
  }
}
BENCHMARK(BM_SetThenTake);

// One round trip: this thread sets ping and sleeps on pong; the partner
// sleeps on ping and sets pong. Two wake-ups per iteration.
void BM_PingPong(benchmark::State& state) {
  BenchRoot root;
  const bool named = state.range(0) != 0;
  auto ping = MakeEvent(named, false, "bench_ping");
  auto pong = MakeEvent(named, false, "bench_pong");
  if (!ping || !pong) {
    state.SkipWithError("no event");
    return;
  }
  std::atomic<bool> stop{false};
  platform::Thread partner;
  partner.Start(
      [&]() -> std::uint32_t {
        for (;;) {
          if (ping->Wait() != 0) return 1;
          if (stop.load()) return 0;
          pong->Set();
        }
      },
      false);
  for (auto _ : state) {
    ping->Set();
    pong->Wait();
  }
  stop = true;
  ping->Set();
  partner.Join();
  state.SetLabel(named ? "named" : "unnamed");
}
BENCHMARK(BM_PingPong)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
