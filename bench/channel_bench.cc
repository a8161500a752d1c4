// The shared trace data area: entries written per second by writer
// processes, and the delivery latency from a writer's commit to the
// reader's OnTraceData.
//
// Writers are real processes: the program runs itself again with
// --writer or --paced-writer. Everything happens under a fresh
// COMMONTRACER_ROOT, so the machine's own area is never touched.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "channel/trace_data_manager.h"
#include "platform/event.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace {

constexpr char kStartEvent[] = "Global\\ct_channel_bench_start";
// One per writer: sets of one auto-reset event by several writers could
// merge into one.
std::string ReadyEvent(int nWriter) { return "Global\\ct_channel_bench_ready" + std::to_string(nWriter); }
constexpr std::uint32_t kEntriesPerWriter = 200000;
constexpr std::uint32_t kLatencySamples = 5000;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TRACE_DATA Head() {
  TRACE_DATA head{};
  head.dwProcessId = platform::ProcessId();
  head.dwThreadId = platform::ThreadId();
  head.dwLevel = 4;
  head.dtTime = 45292.5;
  return head;
}

// A writer process: opens the area, says it is ready, waits for the start
// and writes its entries as fast as it can.
int WriterMain(int nWriter, std::uint32_t dwCount, std::uint32_t dwMessageBytes) {
  CCommonTraceDataManager writer;
  if (!writer.Open() || !writer.Open()) return 1;
  auto start = platform::Event::OpenNamed(kStartEvent);
  auto ready = platform::Event::OpenNamed(ReadyEvent(nWriter));
  if (!start || !ready) return 2;
  const TRACE_DATA head = Head();
  const std::u16string strMessage(dwMessageBytes / 2, u'm');
  ready->Set();
  if (start->Wait() != 0) return 3;
  for (std::uint32_t i = 0; i < dwCount; ++i) {
    if (!writer.Write(&head, u"bench.cc", u"WriterMain", strMessage)) return 4;
  }
  return 0;
}

// A writer process for the latency: one entry carrying its commit time
// about every 200 microseconds, so that the reader is idle when it arrives.
int PacedWriterMain(int nWriter, std::uint32_t dwCount) {
  CCommonTraceDataManager writer;
  if (!writer.Open() || !writer.Open()) return 1;
  auto start = platform::Event::OpenNamed(kStartEvent);
  auto ready = platform::Event::OpenNamed(ReadyEvent(nWriter));
  if (!start || !ready) return 2;
  TRACE_DATA head = Head();
  ready->Set();
  if (start->Wait() != 0) return 3;
  for (std::uint32_t i = 0; i < dwCount; ++i) {
    const std::int64_t t = NowNs();
    std::memcpy(&head.dtTime, &t, sizeof t);  // the time stamp field carries the send time
    if (!writer.Write(&head, u"", u"", u"latency")) return 4;
    const std::int64_t until = NowNs() + 200000;
    while (NowNs() < until) {
    }
  }
  return 0;
}

// Starts n writer processes (args after the writer's index) and returns
// their pids once all are ready.
std::vector<int> StartWriters(const std::string& strMode, const std::vector<std::string>& args, int n) {
  std::vector<std::unique_ptr<platform::Event>> ready;
  std::vector<int> pids;
  for (int i = 0; i < n; ++i) {
    ready.push_back(platform::Event::CreateNamed(ReadyEvent(i), false, false));
    std::vector<std::string> argv = {strMode, std::to_string(i)};
    argv.insert(argv.end(), args.begin(), args.end());
    pids.push_back(platform::SpawnProcess(platform::ExecutablePath(), argv));
  }
  // A writer that failed before it was ready shows in its exit code.
  for (auto& event : ready) event->Wait(30000);
  return pids;
}

// Takes every entry and does nothing with it: a reader that keeps up.
class CountingSink : public CICommonTraceDataSink {
 public:
  bool OnTraceData(std::uint8_t*&, std::uint32_t) override {
    count.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::atomic<std::uint64_t> count{0};
};

// follow: 0 no reader, 1 a following consuming reader that keeps up with
// the writers, 2 a following viewer.
void BM_WriteEntries(benchmark::State& state) {
  const int nWriters = static_cast<int>(state.range(0));
  const auto dwMessageBytes = static_cast<std::uint32_t>(state.range(1));
  const bool bFollow = state.range(2) != 0;
  CCommonTraceDataManager keeper;  // holds the area between the runs
  keeper.Open();
  keeper.Open();
  CountingSink sink;
  std::unique_ptr<CCommonTraceDataManager> pReader;
  if (bFollow) {
    pReader = std::make_unique<CCommonTraceDataManager>(
        &sink, state.range(2) == 2 ? trace_area::ReaderRole::kViewer : trace_area::ReaderRole::kConsuming);
    pReader->EnableNotification(true);
  }
  auto start = platform::Event::CreateNamed(kStartEvent, true, false);
  for (auto _ : state) {
    start->Reset();
    const auto pids = StartWriters(
        "--writer", {std::to_string(kEntriesPerWriter), std::to_string(dwMessageBytes)}, nWriters);
    const std::int64_t t0 = NowNs();
    start->Set();
    bool bOk = true;
    for (int pid : pids) bOk = platform::WaitProcess(pid) == 0 && bOk;
    state.SetIterationTime((NowNs() - t0) / 1e9);
    if (!bOk) state.SkipWithError("a writer failed");
  }
  state.SetItemsProcessed(state.iterations() * nWriters * kEntriesPerWriter);
  state.SetBytesProcessed(state.iterations() * nWriters * kEntriesPerWriter *
                          (48 + dwMessageBytes + 2 * (8 + 10 + 3)));
}
BENCHMARK(BM_WriteEntries)
    ->ArgNames({"writers", "msg_bytes", "follow"})
    ->Args({1, 64, 0})
    ->Args({1, 1024, 0})
    ->Args({4, 64, 0})
    ->Args({4, 1024, 0})
    ->Args({8, 64, 0})
    ->Args({8, 64, 1})
    ->Args({8, 64, 2})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

class LatencySink : public CICommonTraceDataSink {
 public:
  bool OnTraceData(std::uint8_t*& pEntry, std::uint32_t) override {
    const std::int64_t now = NowNs();
    std::int64_t sent;
    std::memcpy(&sent, pEntry + 16, sizeof sent);  // dtTime of the record head
    latencies.push_back(now - sent);
    count.fetch_add(1);
    return true;
  }
  std::vector<std::int64_t> latencies;
  std::atomic<std::uint32_t> count{0};
};

void BM_DeliveryLatency(benchmark::State& state) {
  auto start = platform::Event::CreateNamed(kStartEvent, true, false);
  std::vector<std::int64_t> all;
  for (auto _ : state) {
    CCommonTraceDataManager keeper;
    keeper.Open();
    keeper.Open();
    LatencySink sink;
    sink.latencies.reserve(kLatencySamples);
    CCommonTraceDataManager reader(&sink);
    reader.EnableNotification(true);
    start->Reset();
    const auto pids = StartWriters("--paced-writer", {std::to_string(kLatencySamples)}, 1);
    const std::int64_t t0 = NowNs();
    start->Set();
    const bool bOk = platform::WaitProcess(pids[0]) == 0;
    while (sink.count.load() < kLatencySamples && NowNs() - t0 < 30000000000LL) platform::SleepMs(1);
    state.SetIterationTime((NowNs() - t0) / 1e9);
    reader.StopNotification();
    if (!bOk || sink.count.load() != kLatencySamples) state.SkipWithError("entries missing");
    all.insert(all.end(), sink.latencies.begin(), sink.latencies.end());
  }
  if (all.empty()) return;
  std::sort(all.begin(), all.end());
  state.counters["median_us"] = all[all.size() / 2] / 1000.0;
  state.counters["p99_us"] = all[all.size() * 99 / 100] / 1000.0;
  state.counters["max_us"] = all.back() / 1000.0;
}
BENCHMARK(BM_DeliveryLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--writer") {
    return WriterMain(std::stoi(argv[2]), static_cast<std::uint32_t>(std::stoul(argv[3])),
                      static_cast<std::uint32_t>(std::stoul(argv[4])));
  }
  if (argc >= 4 && std::string(argv[1]) == "--paced-writer") {
    return PacedWriterMain(std::stoi(argv[2]), static_cast<std::uint32_t>(std::stoul(argv[3])));
  }
  // A machine of its own: the children inherit the root.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("ctbench." + std::to_string(platform::ProcessId()));
  std::filesystem::create_directories(root);
  platform::SetEnv("COMMONTRACER_ROOT", root.string());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
