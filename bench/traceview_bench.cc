// traceview as its users run it: the time to list a full lap of the ring
// (with and without source key paths to look up), and the time from a stop
// request to its end while nobody reads its output.
//
// The program runs the traceview found next to it (or the one named by
// CT_TRACEVIEW), under a fresh COMMONTRACER_ROOT.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "channel/trace_data_manager.h"
#include "config/tracer_config.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace {

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string TraceviewPath() {
  if (const char* path = std::getenv("CT_TRACEVIEW")) return path;
  const std::string exe = platform::ExecutablePath();
  return exe.substr(0, exe.rfind('/')) + "/traceview";
}

// Fills the ring with entries of the source until the writers would wrap.
std::uint32_t FillLap(CCommonTraceDataManager& writer, std::uint32_t dwSourceId) {
  TRACE_DATA head{};
  head.dwSourceId = dwSourceId;
  head.dtTime = 45292.5;
  head.dwProcessId = 100;
  head.dwThreadId = 101;
  head.dwLevel = 4;
  const std::u16string strMessage(100, u'm');
  const std::uint32_t n = trace_area::kEntryHeadSize + 2 * (100 + 1 + 8 + 1 + 10 + 1);
  std::uint32_t nEntries = 0;
  for (std::uint64_t qwAt = trace_area::kFirstEntry; qwAt + 2 * n < trace_area::kDataLimit; qwAt += n) {
    writer.Write(&head, u"bench.cc", u"FillLap", strMessage);
    ++nEntries;
  }
  return nEntries;
}

// source: 0 entries of the root (no key path), 1 entries of a source in a
// configuration area that exists while the listing runs.
void BM_ListFullLap(benchmark::State& state) {
  CCommonTraceDataManager writer;
  writer.Open();
  writer.Open();
  CCommonTracerConfigEx config(true, false);
  std::uint32_t dwSourceId = 0;
  if (state.range(0) != 0) {
    config.Create();
    if (config.GetRootSource() == nullptr) config.InitSourceTable();
    TRACE_SOURCE* pPlant = config.FindSource(nullptr, u"PLT", u"Plant", true);
    dwSourceId = GetSourceIndex(config.FindSource(pPlant, u"PMP", u"Pump", true));
  }
  const std::uint32_t nEntries = FillLap(writer, dwSourceId);
  for (auto _ : state) {
    const std::int64_t t0 = NowNs();
    const int pid = platform::SpawnProcess(
        "/bin/sh", {"-c", "exec \"$0\" --once >/dev/null 2>/dev/null", TraceviewPath()});
    const int code = platform::WaitProcess(pid);
    state.SetIterationTime((NowNs() - t0) / 1e9);
    if (code != 0) state.SkipWithError("traceview failed");
  }
  state.SetItemsProcessed(state.iterations() * nEntries);
  config.Close();
}
BENCHMARK(BM_ListFullLap)
    ->ArgName("source")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// A following traceview writes into a FIFO that is opened but never read,
// far more than the pipe holds; the time from SIGTERM to its exit. A run
// that has not ended after 5 s is stopped by SIGKILL and counted as 5 s.
void BM_StopWhileOutputBlocked(benchmark::State& state) {
  CCommonTraceDataManager writer;
  writer.Open();
  writer.Open();
  TRACE_DATA head{};
  head.dwLevel = 4;
  const std::u16string strMessage(200, u'x');
  for (int i = 0; i < 5000; ++i) writer.Write(&head, u"", u"", strMessage);
  const std::string fifo = platform::UnderRoot("/tmp/traceview_bench.fifo");
  std::filesystem::create_directories(std::filesystem::path(fifo).parent_path());
  for (auto _ : state) {
    std::filesystem::remove(fifo);
    platform::WaitProcess(platform::SpawnProcess("/bin/sh", {"-c", "mkfifo \"$0\"", fifo}));
    // The shell holds the FIFO open for reading and never reads it.
    const int holder = platform::SpawnProcess("/bin/sh", {"-c", "exec 3<\"$0\"; sleep 30", fifo});
    const int pid = platform::SpawnProcess(
        "/bin/sh", {"-c", "exec \"$0\" --follow --lines=all >\"$1\" 2>/dev/null", TraceviewPath(), fifo});
    platform::SleepMs(300);  // it has filled the pipe by now
    const std::int64_t t0 = NowNs();
    platform::KillProcess(pid, 15);
    int code = platform::WaitProcess(pid, 5000);
    double seconds = (NowNs() - t0) / 1e9;
    if (code == -1) {
      platform::KillProcess(pid, 9);
      platform::WaitProcess(pid);
      seconds = 5.0;
    }
    state.SetIterationTime(seconds);
    platform::KillProcess(holder, 9);
    platform::WaitProcess(holder);
  }
}
BENCHMARK(BM_StopWhileOutputBlocked)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // A machine of its own: traceview inherits the root.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("ctviewbench." + std::to_string(platform::ProcessId()));
  std::filesystem::create_directories(root);
  platform::SetEnv("COMMONTRACER_ROOT", root.string());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
