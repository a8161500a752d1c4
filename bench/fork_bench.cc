// What the library adds to a fork followed by exec: the same fork, exec of
// /bin/true and wait, first in a process that has never traced, then in one
// whose trace writer runs (worker thread, shared areas mapped, fork handlers
// registered). The child execs at once, so it never makes a worker of its
// own: the difference is what the fork handlers and the mappings cost.
//
// Runs under a temporary COMMONTRACER_ROOT of its own.
#include <benchmark/benchmark.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "thread/common_thread.h"
#include "trace/trace_writer.h"

namespace {

namespace fs = std::filesystem;

std::string g_root;

void ForkExecWait() {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/true", "true", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

// Must run first: no trace writer exists yet.
void BM_ForkExecWithoutTracing(benchmark::State& state) {
  for (auto _ : state) ForkExecWait();
}
BENCHMARK(BM_ForkExecWithoutTracing)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_ForkExecWhileTracing(benchmark::State& state) {
  CCommonTraceWriterImpl* writer = GetTraceWriterInstance();
  for (int i = 0; i < 100; ++i)
    writer->Trace(nullptr, TRACE_LEVEL_ERROR, 0, i, u"", u"", u"before the forks");
  while (writer->GetThread() != nullptr && writer->GetThread()->HasPending()) platform::SleepMs(1);
  for (auto _ : state) ForkExecWait();
}
BENCHMARK(BM_ForkExecWhileTracing)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  g_root = (fs::temp_directory_path() / ("fork_bench." + std::to_string(platform::ProcessId()))).string();
  fs::remove_all(g_root);
  fs::create_directories(g_root + "/var/lib/Vandrel/Automation");
  platform::SetEnv("COMMONTRACER_ROOT", g_root);
  platform::SetEnv("COMMONTRACER_DEBUG_OUTPUT", "none");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  GetTraceWriterInstance()->Release();
  fs::remove_all(g_root);
  return 0;
}
