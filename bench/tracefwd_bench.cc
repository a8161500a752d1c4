// tracefwd against a real rsyslogd on the loopback: records per second
// forwarded from the trace ring over TCP into rsyslog's file, and the
// forwarder's CPU time and memory while writers put 100 000 records per
// second into the ring.
//
// rsyslogd writes each record as its MSGID and a line feed (two bytes), so
// its file's size counts what arrived. Everything happens under a fresh
// COMMONTRACER_ROOT: the machine's own ring is never touched.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "channel/trace_data_manager.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tests/tools/rsyslog_collector.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string TracefwdPath() {
  const std::string exe = platform::ExecutablePath();
  return exe.substr(0, exe.rfind('/')) + "/tracefwd";
}

// A record as a client library call makes it: a short message, a function
// and a file path.
bool WriteRecord(CCommonTraceDataManager& writer, std::uint32_t i) {
  TRACE_DATA head{};
  head.dwSourceId = 0;
  // A hundred records per millisecond, as the clock stamps them at 100 000
  // records per second.
  head.dtTime = 45292.5 + (i / 100) / 86400000.0;
  head.dwProcessId = platform::ProcessId();
  head.dwThreadId = platform::ThreadId();
  head.dwLevel = 1u << (i % 6);
  head.pObject = i;
  head.nLine = static_cast<std::int32_t>(i % 1000);
  return writer.Write(&head, u"/src/automation/pump_station.cc", u"PumpStation::Run",
                      u"pump 3: pressure 1.7 bar, valve 12 open, cycle 4711");
}

// The collector, the forwarder and a writer, shared by the benchmarks of
// one run.
class Rig {
 public:
  Rig() {
    m_strRoot =
        (std::filesystem::temp_directory_path() / ("tracefwd_bench." + std::to_string(platform::ProcessId())))
            .string();
    std::filesystem::remove_all(m_strRoot);
    std::filesystem::create_directories(m_strRoot);
    platform::SetEnv("COMMONTRACER_ROOT", m_strRoot);
    m_pCollector = std::make_unique<fwdtest::RsyslogCollector>(m_strRoot + "/rsyslog", true);
    std::string strError;
    if (!m_pCollector->Start(&strError)) {
      m_strError = strError;
      return;
    }
    m_nFwd = platform::SpawnProcess("/bin/sh",
                                    {"-c", "exec \"$0\" \"$@\" 2>\"$E\"", TracefwdPath(), "--to",
                                     m_pCollector->Tcp(), "--hostname", "bench"},
                                    {"E=" + m_strRoot + "/tracefwd.err"});
    if (m_nFwd <= 0) {
      m_strError = "cannot start " + TracefwdPath();
      return;
    }
    // Markers until one has come through: the forwarder follows.
    const auto end = Clock::now() + std::chrono::seconds(30);
    for (std::uint32_t i = 0; Received() == 0; ++i) {
      if (Clock::now() > end) {
        m_strError = "nothing reached rsyslogd: " + ReadAll(m_strRoot + "/tracefwd.err");
        return;
      }
      WriteRecord(m_writer, i);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~Rig() {
    if (m_nFwd > 0) {
      platform::KillProcess(m_nFwd, platform::kSigTerm);
      platform::WaitProcess(m_nFwd, 30000);
    }
    m_pCollector.reset();
    std::filesystem::remove_all(m_strRoot);
  }

  const std::string& Error() const { return m_strError; }
  std::string Log() const { return ReadAll(m_strRoot + "/tracefwd.err"); }
  CCommonTraceDataManager& Writer() { return m_writer; }
  int ForwarderPid() const { return m_nFwd; }

  // Records rsyslogd has written so far.
  std::uint64_t Received() const {
    std::error_code ec;
    const auto n = std::filesystem::file_size(m_pCollector->OutputPath("tcp"), ec);
    return ec ? 0 : n / 2;
  }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string m_strRoot;
  std::string m_strError;
  std::unique_ptr<fwdtest::RsyslogCollector> m_pCollector;
  CCommonTraceDataManager m_writer;
  int m_nFwd = -1;
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

// The forwarder's CPU time (user and system, in clock ticks of 1/100 s as
// /proc gives them) and its resident memory now and at its peak (kB).
struct Usage {
  double dCpuSeconds = 0;
  long nRssKb = 0;
  long nPeakKb = 0;
};

Usage UsageOf(int pid) {
  Usage u;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name in parentheses: state is field 3, utime 14, stime 15.
  const auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && (fields >> field); ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    u.dCpuSeconds = static_cast<double>(utime + stime) / 100.0;
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) u.nRssKb = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) u.nPeakKb = std::stol(line.substr(6));
  }
  return u;
}

// As fast as the chain goes: the writer keeps at most 10 000 records ahead
// of what rsyslogd has written (the ring holds some 50 000 of them), so
// that nothing is lapped, and the time runs until the last one is in the file.
void BM_ForwardOverTcpToRsyslog(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.Error().empty()) {
    state.SkipWithError(rig.Error().c_str());
    return;
  }
  constexpr std::uint32_t kBatch = 100000;
  constexpr std::uint64_t kAhead = 10000;
  std::uint32_t nNext = 0;
  for (auto _ : state) {
    const std::uint64_t nStart = rig.Received();
    for (std::uint32_t i = 0; i < kBatch; ++i) {
      while (i - (rig.Received() - nStart) > kAhead) std::this_thread::yield();
      WriteRecord(rig.Writer(), nNext++);
    }
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (rig.Received() - nStart < kBatch && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (rig.Received() - nStart < kBatch) {
      platform::KillProcess(rig.ForwarderPid(), 10);  // SIGUSR1: the counters into its log
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      static std::string strWhy;
      strWhy = std::to_string(rig.Received() - nStart) + " of " + std::to_string(kBatch) +
               " records arrived; " + rig.Log();
      state.SkipWithError(strWhy.c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_ForwardOverTcpToRsyslog)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Writers at 100 000 records per second for two seconds, in steps of 1000
// every 10 ms: the forwarder's CPU share (of one core) and memory.
void BM_ForwarderAt100kRecordsPerSecond(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.Error().empty()) {
    state.SkipWithError(rig.Error().c_str());
    return;
  }
  constexpr std::uint32_t kPerStep = 1000;
  constexpr auto kStep = std::chrono::milliseconds(10);
  constexpr int kSteps = 200;
  std::uint32_t nNext = 0;
  double dCpu = 0, dWall = 0;
  long nRss = 0, nPeak = 0;
  std::uint64_t nSent = 0, nArrived = 0;
  for (auto _ : state) {
    const std::uint64_t nStart = rig.Received();
    const Usage before = UsageOf(rig.ForwarderPid());
    const auto t0 = Clock::now();
    for (int s = 0; s < kSteps; ++s) {
      for (std::uint32_t i = 0; i < kPerStep; ++i) WriteRecord(rig.Writer(), nNext++);
      std::this_thread::sleep_until(t0 + (s + 1) * kStep);
    }
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (rig.Received() - nStart < kSteps * kPerStep && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto t1 = Clock::now();
    const Usage after = UsageOf(rig.ForwarderPid());
    dCpu += after.dCpuSeconds - before.dCpuSeconds;
    dWall += std::chrono::duration<double>(t1 - t0).count();
    nRss = after.nRssKb;
    nPeak = after.nPeakKb;
    nSent += kSteps * kPerStep;
    nArrived += rig.Received() - nStart;
  }
  state.counters["cpu_percent"] = dWall > 0 ? 100.0 * dCpu / dWall : 0;
  state.counters["rss_MB"] = nRss / 1024.0;
  state.counters["peak_rss_MB"] = nPeak / 1024.0;
  state.counters["arrived_percent"] =
      nSent ? 100.0 * static_cast<double>(nArrived) / static_cast<double>(nSent) : 0;
  state.SetItemsProcessed(static_cast<std::int64_t>(nSent));
}
BENCHMARK(BM_ForwarderAt100kRecordsPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
