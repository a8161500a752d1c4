// The cost of tracing for the caller: Trace latency (median, 99th and 99.9th
// percentile) and throughput with 1, 4 and 8 calling threads for each
// output, and the cost of a level test (the binary interface and the client
// layer's macros with the level off).
//
// Runs on a machine of its own under a temporary COMMONTRACER_ROOT. The
// queue limit is raised so that no call is dropped: the figures are those of
// records that are really queued and written.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "commontracer/trace.h"
#include "platform/debug_output.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "thread/common_thread.h"
#include "trace/trace_writer.h"

// The benchmark links the library's code statically; this stands in for the
// shared library's export, which the client layer calls.
extern "C" CCommonTraceWriter* GetTraceWriter() { return GetTraceWriterInstance(); }

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCallsPerThread = 20000;
const char* const kOutputNames[] = {"debug", "files", "ring"};

// A fresh machine: the root, the application folder (the log folder goes in
// it), the debug channel into a file.
struct Machine {
  Machine() {
    root = (fs::temp_directory_path() / ("trace_bench." + std::to_string(platform::ProcessId()))).string();
    fs::remove_all(root);
    fs::create_directories(root + "/var/lib/Vandrel/Automation");
    platform::SetEnv("COMMONTRACER_ROOT", root);
    platform::SetEnv("COMMONTRACER_DEBUG_OUTPUT", root + "/debug.txt");
    writer = GetTraceWriterInstance();
    CCommonTracerConfigEx& config = writer->GetConfig();
    TRACE_SOURCE* plt = config.FindSource(nullptr, u"PLT", u"Plant", true);
    source = config.FindSource(plt, u"PMP", u"Pump", true);
    source->dwLevelMask = TRACE_LEVEL_ERROR | TRACE_LEVEL_WARNING | TRACE_LEVEL_INFO;
    config.SetQueueLimit(10000000);
    config.SetMaxFileSize(50000000);
  }
  ~Machine() {
    writer->Release();
    fs::remove_all(root);
  }
  void WaitIdle() const {
    while (writer->GetThread() != nullptr && writer->GetThread()->HasPending()) platform::SleepMs(1);
  }
  std::string root;
  CCommonTraceWriterImpl* writer = nullptr;
  TRACE_SOURCE* source = nullptr;
};

Machine& TheMachine() {
  static Machine machine;
  return machine;
}

double Percentile(std::vector<std::uint32_t>& samples, double fraction) {
  if (samples.empty()) return 0;
  const std::size_t k = std::min(samples.size() - 1, static_cast<std::size_t>(fraction * samples.size()));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k), samples.end());
  return samples[k];
}

// One measurement: every thread makes kCallsPerThread calls, each one timed;
// the time ends when the worker has written the last record.
void BM_Trace(benchmark::State& state) {
  Machine& machine = TheMachine();
  const int output = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  machine.writer->GetConfig().SetOutputIndex(output);
  state.SetLabel(kOutputNames[output]);
  std::vector<std::uint32_t> all;
  double calls_seconds = 0;
  for (auto _ : state) {
    machine.WaitIdle();
    std::vector<std::vector<std::uint32_t>> latencies(static_cast<std::size_t>(threads));
    std::atomic<int> ready{0};
    const auto start = Clock::now();
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
      callers.emplace_back([&, t] {
        std::vector<std::uint32_t>& mine = latencies[static_cast<std::size_t>(t)];
        mine.reserve(kCallsPerThread);
        ++ready;
        while (ready.load() < threads) {
        }
        for (int i = 0; i < kCallsPerThread; ++i) {
          const auto t0 = Clock::now();
          machine.writer->Trace(machine.source, TRACE_LEVEL_INFO, 0x1a2b, i, u"bench/trace_bench.cc",
                                u"BM_Trace", u"pump 3: pressure 4.2 bar, valve 17 open");
          const auto t1 = Clock::now();
          mine.push_back(static_cast<std::uint32_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
        }
      });
    }
    for (std::thread& c : callers) c.join();
    const auto called = Clock::now();
    machine.WaitIdle();
    const auto written = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(written - start).count());
    calls_seconds += std::chrono::duration<double>(called - start).count();
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  }
  const double calls = static_cast<double>(state.iterations()) * threads * kCallsPerThread;
  state.SetItemsProcessed(static_cast<std::int64_t>(calls));  // records written per second
  state.counters["calls_per_s"] = benchmark::Counter(calls / calls_seconds);
  state.counters["p50_ns"] = Percentile(all, 0.50);
  state.counters["p99_ns"] = Percentile(all, 0.99);
  state.counters["p999_ns"] = Percentile(all, 0.999);
}
BENCHMARK(BM_Trace)
    ->ArgNames({"output", "threads"})
    ->ArgsProduct({{0, 1, 2}, {1, 4, 8}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A level test that says no, through the binary interface.
void BM_IsLevelEnabledOff(benchmark::State& state) {
  Machine& machine = TheMachine();
  for (auto _ : state) {
    benchmark::DoNotOptimize(machine.writer->IsLevelEnabled(machine.source, TRACE_LEVEL_DEBUG));
  }
}
BENCHMARK(BM_IsLevelEnabledOff);

void BM_IsLevelEnabledOn(benchmark::State& state) {
  Machine& machine = TheMachine();
  for (auto _ : state) {
    benchmark::DoNotOptimize(machine.writer->IsLevelEnabled(machine.source, TRACE_LEVEL_INFO));
  }
}
BENCHMARK(BM_IsLevelEnabledOn);

// A level test with a handle that is no slot of the table: refused by the
// handle check, without reading through it.
void BM_IsLevelEnabledForeignHandle(benchmark::State& state) {
  Machine& machine = TheMachine();
  auto* foreign = reinterpret_cast<TRACE_SOURCE*>(reinterpret_cast<std::uint8_t*>(machine.source) + 4);
  for (auto _ : state) {
    benchmark::DoNotOptimize(foreign);
    benchmark::DoNotOptimize(machine.writer->IsLevelEnabled(foreign, TRACE_LEVEL_INFO));
  }
}
BENCHMARK(BM_IsLevelEnabledForeignHandle);

// The resident memory of this process in bytes, from /proc/self/statm.
double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  double pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * 4096.0;
}

// 3 000 000 engine messages while the worker is held inside a record, with
// a queue limit of 200: what the flood adds to the process's memory, and
// how many commands it leaves pending (the bound is twice the limit).
void BM_EngineMessageFlood(benchmark::State& state) {
  Machine& machine = TheMachine();
  CCommonTracerConfigEx& config = machine.writer->GetConfig();
  for (auto _ : state) {
    machine.WaitIdle();
    config.SetQueueLimit(200);
    config.SetOutputIndex(0);
    std::atomic<bool> hold{true};
    std::atomic<bool> held{false};
    platform::SetDebugOutputHook([&](std::string_view) {
      held = true;
      while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    machine.writer->Trace(machine.source, TRACE_LEVEL_ERROR, 0, 1, u"", u"", u"held");
    while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double before = ResidentBytes();
    for (int i = 0; i < 3000000; ++i) machine.writer->TraceEngineMessage(u"engine message flood");
    state.counters["rss_growth_MB"] = (ResidentBytes() - before) / 1e6;
    state.counters["pending"] = machine.writer->GetThread()->GetPendingCount();
    hold = false;
    machine.WaitIdle();
    platform::SetDebugOutputHook(nullptr);
    config.SetOutputIndex(2);
    config.SetQueueLimit(10000000);
  }
}
BENCHMARK(BM_EngineMessageFlood)->Unit(benchmark::kMillisecond)->Iterations(1);

// The client layer's trace macro with its level off: the per-call-site
// lookup is done once, then one level test; nothing is formatted.
void BM_MacroLevelOff(benchmark::State& state) {
  TheMachine();
  int value = 0;
  for (auto _ : state) {
    CT_DEBUG("PLT\\PMP", "pump %d: pressure %.1f bar", ++value, 4.2);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MacroLevelOff);

}  // namespace

BENCHMARK_MAIN();
