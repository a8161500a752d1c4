// This library and spdlog (Debian's libspdlog-dev) side by side on the same
// work, in alternating rounds of one process run, at 1, 4 and 8 producer
// threads: what a call costs its caller (median, 99th and 99.9th percentile,
// each call timed into a preallocated array), records per second once all
// are written, the floor of a call on this machine, disabled calls, memory
// for a burst and drops at the default queue limit. Prints one table with
// both sides and the ratio this/spdlog, and writes it as JSON.
//
//   side_by_side_bench [--rounds=N] [--json=PATH] [Google Benchmark flags]
//
// (--memory-child=ours|spdlog --result=PATH runs one memory round: the
// program starts itself so for each.)
//
// Each figure is the median over the rounds, with the range (min-max).
#define SPDLOG_ACTIVE_LEVEL SPDLOG_LEVEL_TRACE  // the macros test the level at run time
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commontracer/trace.h"
#include "empty_call.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "thread/common_thread.h"
#include "trace/text_file_writer.h"
#include "trace/trace_writer.h"

// The benchmark links the library's code statically; this stands in for the
// shared library's export, which the client layer calls.
extern "C" CCommonTraceWriter* GetTraceWriter() { return GetTraceWriterInstance(); }

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Records per round: below spdlog's queue of 262 144 slots, so that neither
// side blocks or drops in the latency runs.
constexpr int kAsyncRecords = 200000;
constexpr int kSyncRecords = 20000;
constexpr std::uint32_t kQueueSlots = 262144;
constexpr std::uint32_t kFileSize = 5 * 1024 * 1024;
constexpr std::uint32_t kFileCount = 10;
constexpr int kThreadCounts[] = {1, 4, 8};
int g_nRounds = 5;
std::string g_strJson = "build/bench/results.json";

// ---- results --------------------------------------------------------------

struct Figure {
  std::vector<double> ours, theirs;
};
struct Row {
  std::string scenario;
  int threads;
  std::string figure;
  Figure values;
};
std::vector<Row> g_rows;

void Add(const std::string& scenario, int threads, const std::string& figure, double ours, double theirs) {
  for (Row& row : g_rows) {
    if (row.scenario == scenario && row.threads == threads && row.figure == figure) {
      row.values.ours.push_back(ours);
      row.values.theirs.push_back(theirs);
      return;
    }
  }
  g_rows.push_back({scenario, threads, figure, {{ours}, {theirs}}});
}

struct Stats {
  double median = 0, min = 0, max = 0;
};
Stats Summarise(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

std::string Number(double v) {
  char buf[64];
  if (v != 0 && (v >= 1e6 || v < 0.01)) {
    std::snprintf(buf, sizeof buf, "%.3g", v);
  } else if (v >= 100) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f", v);
  }
  return buf;
}

std::string Cell(const Stats& s) {
  return Number(s.median) + " [" + Number(s.min) + "-" + Number(s.max) + "]";
}

void PrintTable() {
  std::printf("\n%-26s %3s %-18s %30s %30s %8s\n", "scenario", "thr", "figure", "this [range]",
              "spdlog [range]", "ratio");
  for (const Row& row : g_rows) {
    const Stats ours = Summarise(row.values.ours);
    const Stats theirs = Summarise(row.values.theirs);
    const std::string ratio = theirs.median != 0 ? Number(ours.median / theirs.median) : "-";
    std::printf("%-26s %3d %-18s %30s %30s %8s\n", row.scenario.c_str(), row.threads, row.figure.c_str(),
                Cell(ours).c_str(), Cell(theirs).c_str(), ratio.c_str());
  }
  std::fflush(stdout);
}

void WriteJson() {
  std::ostringstream out;
  auto side = [&out](const char* name, const std::vector<double>& v) {
    const Stats s = Summarise(v);
    out << "\"" << name << "\": {\"median\": " << s.median << ", \"min\": " << s.min << ", \"max\": " << s.max
        << ", \"rounds\": [";
    for (std::size_t i = 0; i < v.size(); ++i) out << (i ? ", " : "") << v[i];
    out << "]}";
  };
  out << "{\n  \"rounds\": " << g_nRounds << ",\n  \"results\": [\n";
  for (std::size_t i = 0; i < g_rows.size(); ++i) {
    const Row& row = g_rows[i];
    const Stats ours = Summarise(row.values.ours);
    const Stats theirs = Summarise(row.values.theirs);
    out << "    {\"scenario\": \"" << row.scenario << "\", \"threads\": " << row.threads << ", \"figure\": \""
        << row.figure << "\", ";
    side("commontracer", row.values.ours);
    out << ", ";
    side("spdlog", row.values.theirs);
    out << ", \"ratio\": " << (theirs.median != 0 ? ours.median / theirs.median : 0) << "}"
        << (i + 1 < g_rows.size() ? "," : "") << "\n";
  }
  out << "  ]\n}\n";
  const fs::path path(g_strJson);
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream file(path);
  file << out.str();
  std::printf("\nwritten to %s\n", g_strJson.c_str());
}

// ---- measuring ------------------------------------------------------------

double Percentile(std::vector<std::uint32_t>& samples, double fraction) {
  if (samples.empty()) return 0;
  const std::size_t k =
      std::min(samples.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(samples.size())));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k), samples.end());
  return samples[k];
}

// What one round of one side measured.
struct Round {
  double p50 = 0, p99 = 0, p999 = 0, perSecond = 0, dropped = 0;
};

// Runs `threads` producers of `records / threads` calls each, every call
// timed; then waits (written) until all records are out.
Round Measure(int threads, int records, const std::function<void(int)>& call,
              const std::function<void()>& written) {
  const int perThread = records / threads;
  std::vector<std::vector<std::uint32_t>> latencies(
      static_cast<std::size_t>(threads), std::vector<std::uint32_t>(static_cast<std::size_t>(perThread)));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t) {
    producers.emplace_back([&, t] {
      std::uint32_t* mine = latencies[static_cast<std::size_t>(t)].data();
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      for (int i = 0; i < perThread; ++i) {
        const auto t0 = Clock::now();
        call(i);
        const auto t1 = Clock::now();
        mine[i] =
            static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
      }
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
  for (std::thread& p : producers) p.join();
  written();
  const auto end = Clock::now();
  std::vector<std::uint32_t> all;
  all.reserve(static_cast<std::size_t>(perThread) * threads);
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Round round;
  round.p50 = Percentile(all, 0.50);
  round.p99 = Percentile(all, 0.99);
  round.p999 = Percentile(all, 0.999);
  round.perSecond =
      static_cast<double>(perThread) * threads / std::chrono::duration<double>(end - start).count();
  return round;
}

void AddRound(const std::string& scenario, int threads, const Round& ours, const Round& theirs,
              bool latencies = true) {
  if (latencies) {
    Add(scenario, threads, "caller p50 ns", ours.p50, theirs.p50);
    Add(scenario, threads, "caller p99 ns", ours.p99, theirs.p99);
    Add(scenario, threads, "caller p99.9 ns", ours.p999, theirs.p999);
  }
  Add(scenario, threads, "records/s written", ours.perSecond, theirs.perSecond);
  Add(scenario, threads, "dropped", ours.dropped, theirs.dropped);
}

std::int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;  // kB
  }
  return 0;
}

// Samples the resident memory every millisecond while it lives.
class PeakWatch {
 public:
  PeakWatch() : m_start(ResidentBytes()), m_peak(m_start) {
    m_thread = std::thread([this] {
      while (!m_stop.load()) {
        const std::int64_t now = ResidentBytes();
        std::int64_t peak = m_peak.load();
        while (now > peak && !m_peak.compare_exchange_weak(peak, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~PeakWatch() { Stop(); }
  void Stop() {
    if (m_thread.joinable()) {
      m_stop.store(true);
      m_thread.join();
    }
  }
  double PeakGrowthMb() const { return static_cast<double>(m_peak.load() - m_start) / (1 << 20); }
  double GrowthNowMb() const { return static_cast<double>(ResidentBytes() - m_start) / (1 << 20); }

 private:
  std::int64_t m_start;
  std::atomic<std::int64_t> m_peak;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// ---- this library -----------------------------------------------------------

const char* const kFormat = "pump %d: pressure %d mbar, valve 17 open, flow within limits";

struct Machine {
  Machine() {
    root = (fs::temp_directory_path() / ("side_by_side." + std::to_string(platform::ProcessId()))).string();
    fs::remove_all(root);
    fs::create_directories(root + "/var/lib/Vandrel/Automation");
    platform::SetEnv("COMMONTRACER_ROOT", root);
    platform::SetEnv("COMMONTRACER_DEBUG_OUTPUT", root + "/debug.txt");
    writer = GetTraceWriterInstance();
    CCommonTracerConfigEx& config = writer->GetConfig();
    TRACE_SOURCE* plt = config.FindSource(nullptr, u"PLT", u"Plant", true);
    source = config.FindSource(plt, u"PMP", u"Pump", true);
    source->dwLevelMask = TRACE_LEVEL_ERROR | TRACE_LEVEL_WARNING | TRACE_LEVEL_INFO;
    config.SetFileCount(kFileCount);
    config.SetMaxFileSize(kFileSize);
    config.SetQueueLimit(kQueueSlots);
    fs::create_directories(root + "/spdlog");
  }
  ~Machine() {
    writer->Release();
    fs::remove_all(root);
  }
  void WaitIdle() const {
    for (;;) {
      CCommonThread* pThread = writer->GetThread();
      if (pThread == nullptr || !pThread->HasPending()) return;
      std::this_thread::yield();
    }
  }
  std::uint32_t LinesWritten() const {
    auto* pText = static_cast<CCommonTextFileWriter*>(writer->GetWriter(kTextFileWriterIndex));
    return pText != nullptr ? pText->GetLineCounter() : 0;
  }
  void Configure(int output, bool synchronous, std::uint32_t limit) {
    WaitIdle();
    CCommonTracerConfigEx& config = writer->GetConfig();
    config.SetOutputIndex(output);
    config.SetSynchronous(synchronous);
    config.SetQueueLimit(limit);
  }
  std::string root;
  CCommonTraceWriterImpl* writer = nullptr;
  TRACE_SOURCE* source = nullptr;
};

Machine& TheMachine() {
  static Machine machine;
  return machine;
}

void OursCall(int i) { CT_INFO("PLT\\PMP", kFormat, i, (i * 7) % 10000); }

// A text-file round of this library: the dropped records are those the
// writer never numbered.
Round OursRound(int output, bool synchronous, int threads, int records, std::uint32_t limit = kQueueSlots) {
  Machine& m = TheMachine();
  m.Configure(output, synchronous, limit);
  const std::uint32_t before = m.LinesWritten();
  Round round = Measure(threads, records, OursCall, [&m] { m.WaitIdle(); });
  if (output == kTextFileWriterIndex)
    round.dropped = records / threads * threads - (m.LinesWritten() - before);
  return round;
}

// ---- spdlog -----------------------------------------------------------------

// Counts what the backend has written, so that a round ends when the last
// record is out.
class CountingSink final : public spdlog::sinks::sink {
 public:
  explicit CountingSink(spdlog::sink_ptr inner) : m_inner(std::move(inner)) {}
  void log(const spdlog::details::log_msg& msg) override {
    m_inner->log(msg);
    m_count.fetch_add(1, std::memory_order_release);
  }
  void flush() override { m_inner->flush(); }
  void set_pattern(const std::string& pattern) override { m_inner->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    m_inner->set_formatter(std::move(formatter));
  }
  std::uint64_t Count() const { return m_count.load(std::memory_order_acquire); }

 private:
  spdlog::sink_ptr m_inner;
  std::atomic<std::uint64_t> m_count{0};
};

// The same fields as a line of this library's files, in UTC.
const char* const kPattern = "%7#; %Y-%m-%dT%H:%M:%S.%eZ; %5P; %5t; [0x00001A2B]; %-7n; %L; %!; \"%v\"";

enum class Sink { kFileEach, kFileBuffered, kNull };

spdlog::sink_ptr MakeSink(Sink kind) {
  if (kind == Sink::kNull) return std::make_shared<spdlog::sinks::null_sink_mt>();
  return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(TheMachine().root + "/spdlog/spd.log",
                                                                kFileSize, kFileCount);
}

struct SpdLogger {
  SpdLogger(Sink kind, bool async, std::size_t slots = kQueueSlots,
            spdlog::async_overflow_policy policy = spdlog::async_overflow_policy::block) {
    sink = std::make_shared<CountingSink>(MakeSink(kind));
    if (async) {
      pool = std::make_shared<spdlog::details::thread_pool>(slots, 1);
      logger = std::make_shared<spdlog::async_logger>("PLT\\PMP", sink, pool, policy);
    } else {
      logger = std::make_shared<spdlog::logger>("PLT\\PMP", sink);
    }
    logger->set_pattern(kPattern, spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::info);
    if (kind == Sink::kFileEach) logger->flush_on(spdlog::level::info);
  }
  void WaitWritten(std::uint64_t records) const {
    while (sink->Count() < records) std::this_thread::yield();
  }
  std::shared_ptr<CountingSink> sink;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::logger> logger;
};

Round SpdRound(Sink kind, bool async, int threads, int records) {
  SpdLogger spd(kind, async);
  spdlog::logger* logger = spd.logger.get();
  const std::uint64_t total = static_cast<std::uint64_t>(records / threads) * threads;
  return Measure(
      threads, records,
      [logger](int i) {
        SPDLOG_LOGGER_INFO(logger, "pump {}: pressure {} mbar, valve 17 open, flow within limits", i,
                           (i * 7) % 10000);
      },
      [&spd, total] { spd.WaitWritten(total); });
}

// ---- the benchmarks -----------------------------------------------------------

void Finish(benchmark::State& state, Clock::time_point start) {
  state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
}

// Text files, asynchronous: one round of this library, then spdlog writing
// (flushing) each record, then spdlog buffered.
void BM_Files(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int r = 0; r < g_nRounds; ++r) {
      const Round ours1 = OursRound(kTextFileWriterIndex, false, threads, kAsyncRecords);
      const Round each = SpdRound(Sink::kFileEach, true, threads, kAsyncRecords);
      const Round ours2 = OursRound(kTextFileWriterIndex, false, threads, kAsyncRecords);
      const Round buffered = SpdRound(Sink::kFileBuffered, true, threads, kAsyncRecords);
      AddRound("files vs spdlog each", threads, ours1, each);
      AddRound("files vs spdlog buffered", threads, ours2, buffered);
    }
    Finish(state, start);
  }
}

// The shared-memory ring against spdlog's asynchronous logger with a null sink.
void BM_Ring(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int r = 0; r < g_nRounds; ++r) {
      const Round ours = OursRound(kMemWriterIndex, false, threads, kAsyncRecords);
      const Round theirs = SpdRound(Sink::kNull, true, threads, kAsyncRecords);
      AddRound("ring vs spdlog null", threads, ours, theirs);
    }
    Finish(state, start);
  }
}

// Synchronous text files: the line is in the file when the call returns,
// on both sides (spdlog flushes each record).
void BM_SyncFiles(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int r = 0; r < g_nRounds; ++r) {
      const Round ours = OursRound(kTextFileWriterIndex, true, threads, kSyncRecords);
      const Round theirs = SpdRound(Sink::kFileEach, false, threads, kSyncRecords);
      AddRound("sync files vs spdlog sync", threads, ours, theirs);
    }
    Finish(state, start);
  }
}

// One thread: a Trace call with ready UTF-16 texts, through the binary
// interface, against the floor (one clock read and a copy of the record's
// texts into a preallocated buffer) and against spdlog's call.
void BM_Floor(benchmark::State& state) {
  static const char16_t kFile[] = u"bench/versus_spdlog/side_by_side_bench.cc";
  static const char16_t kFunction[] = u"BM_Floor";
  static const char16_t kMessage[] = u"pump 1234: pressure 4213 mbar, valve 17 open, flow within limits";
  Machine& m = TheMachine();
  CCommonTraceWriter* const writer = GetTraceWriter();
  TRACE_SOURCE* const source = m.source;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int r = 0; r < g_nRounds; ++r) {
      m.Configure(kMemWriterIndex, false, kQueueSlots);
      const Round trace = Measure(
          1, kAsyncRecords,
          [writer, source](int i) {
            writer->Trace(source, TRACE_LEVEL_INFO, 0x1a2b, i, kFile, kFunction, kMessage);
          },
          [&m] { m.WaitIdle(); });
      // The floor: the slots are touched once before, as a pool's would be.
      struct Slot {
        std::int64_t time;
        char16_t text[sizeof kFile / 2 + sizeof kFunction / 2 + sizeof kMessage / 2];
      };
      std::vector<Slot> slots(kAsyncRecords);
      std::memset(slots.data(), 1, slots.size() * sizeof(Slot));
      const Round floor = Measure(
          1, kAsyncRecords,
          [&slots](int i) {
            Slot& slot = slots[static_cast<std::size_t>(i)];
            slot.time = std::chrono::system_clock::now().time_since_epoch().count();
            char16_t* p = slot.text;
            std::memcpy(p, kMessage, sizeof kMessage);
            p += sizeof kMessage / 2;
            std::memcpy(p, kFunction, sizeof kFunction);
            p += sizeof kFunction / 2;
            std::memcpy(p, kFile, sizeof kFile);
            benchmark::DoNotOptimize(slot);
          },
          [] {});
      const Round spd = SpdRound(Sink::kNull, true, 1, kAsyncRecords);
      Add("Trace (UTF-16) vs floor", 1, "caller p50 ns", trace.p50, floor.p50);
      Add("Trace (UTF-16) vs floor", 1, "caller p99 ns", trace.p99, floor.p99);
      Add("Trace (UTF-16) vs spdlog", 1, "caller p50 ns", trace.p50, spd.p50);
      Add("floor vs spdlog", 1, "caller p50 ns", floor.p50, spd.p50);
    }
    Finish(state, start);
  }
}

// Calls whose level is off, and the level test itself, also against an
// empty virtual call: time per call over a long loop (a single call is
// below the clock's resolution).
void BM_Disabled(benchmark::State& state) {
  constexpr int kCalls = 20000000;
  Machine& m = TheMachine();
  CCommonTraceWriter* const writer = GetTraceWriter();
  SpdLogger spd(Sink::kNull, true);
  spdlog::logger* const logger = spd.logger.get();
  auto perCall = [](const std::function<void()>& loop) {
    const auto t0 = Clock::now();
    loop();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kCalls;
  };
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int r = 0; r < g_nRounds; ++r) {
      const double ours = perCall([] {
        for (int i = 0; i < kCalls; ++i) {
          CT_DEBUG("PLT\\PMP", kFormat, i, i);
          benchmark::ClobberMemory();
        }
      });
      const double theirs = perCall([logger] {
        for (int i = 0; i < kCalls; ++i) {
          SPDLOG_LOGGER_DEBUG(logger, "pump {}: pressure {} mbar, valve 17 open, flow within limits", i, i);
          benchmark::ClobberMemory();
        }
      });
      TRACE_SOURCE* const source = m.source;
      const double enabled = perCall([writer, source] {
        for (int i = 0; i < kCalls; ++i)
          benchmark::DoNotOptimize(writer->IsLevelEnabled(source, TRACE_LEVEL_DEBUG));
      });
      const double should = perCall([logger] {
        for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(logger->should_log(spdlog::level::debug));
      });
      // What any test through the binary interface costs here: a virtual
      // call that returns at once.
      CEmptyLevelTest* const empty = EmptyLevelTest();
      const double floor = perCall([empty, source] {
        for (int i = 0; i < kCalls; ++i)
          benchmark::DoNotOptimize(empty->IsLevelEnabled(source, TRACE_LEVEL_DEBUG));
      });
      Add("disabled call", 1, "ns per call", ours, theirs);
      Add("IsLevelEnabled/should_log", 1, "ns per call", enabled, should);
      Add("IsLevelEnabled/empty call", 1, "ns per call", enabled, floor);
    }
    Finish(state, start);
  }
}

// One million records from 4 threads with a queue limit of 262 144 (this
// library, text files) and spdlog's 262 144-slot queue (buffered rotating
// files): growth of the resident memory at its peak and after the drain.
// Each side runs in a fresh process of this program, so that no earlier
// round's memory hides the growth.
constexpr int kBurstThreads = 4;
constexpr int kBurstRecords = 1000000;

// In the child: one burst of one side; peak, after-drain and drops to a file.
int MemoryChild(const std::string& side, const std::string& result) {
  Machine& m = TheMachine();
  m.Configure(kTextFileWriterIndex, false, kQueueSlots);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Round round;
  PeakWatch watch;
  std::unique_ptr<SpdLogger> spd;
  if (side == "ours") {
    round = OursRound(kTextFileWriterIndex, false, kBurstThreads, kBurstRecords);
  } else {
    spd = std::make_unique<SpdLogger>(Sink::kFileBuffered, true);
    spdlog::logger* logger = spd->logger.get();
    SpdLogger* p = spd.get();
    round = Measure(
        kBurstThreads, kBurstRecords,
        [logger](int i) {
          SPDLOG_LOGGER_INFO(logger, "pump {}: pressure {} mbar, valve 17 open, flow within limits", i,
                             (i * 7) % 10000);
        },
        [p] { p->WaitWritten(kBurstRecords); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  watch.Stop();
  std::ofstream out(result);
  out << watch.PeakGrowthMb() << " " << watch.GrowthNowMb() << " " << round.dropped << "\n";
  return out ? 0 : 1;
}

bool RunMemoryChild(const std::string& side, double* peak, double* after, double* dropped) {
  const std::string result = TheMachine().root + "/memory-" + side + ".txt";
  const int pid =
      platform::SpawnProcess(platform::ExecutablePath(), {"--memory-child=" + side, "--result=" + result});
  if (pid <= 0 || platform::WaitProcess(pid) != 0) return false;
  std::ifstream in(result);
  return static_cast<bool>(in >> *peak >> *after >> *dropped);
}

void BM_Memory(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int r = 0; r < g_nRounds; ++r) {
      double oursPeak = 0, oursAfter = 0, oursDropped = 0, theirsPeak = 0, theirsAfter = 0, theirsDropped = 0;
      if (!RunMemoryChild("ours", &oursPeak, &oursAfter, &oursDropped) ||
          !RunMemoryChild("spdlog", &theirsPeak, &theirsAfter, &theirsDropped)) {
        state.SkipWithError("a memory round failed");
        break;
      }
      Add("burst 1M, 4 thr, 262144", kBurstThreads, "peak growth MB", oursPeak, theirsPeak);
      Add("burst 1M, 4 thr, 262144", kBurstThreads, "after drain MB", oursAfter, theirsAfter);
      Add("burst 1M, 4 thr, 262144", kBurstThreads, "dropped", oursDropped, theirsDropped);
    }
    Finish(state, start);
  }
}

// A burst of 25 000 calls per thread at the default queue limit of 200
// (spdlog: a 200-slot queue that overruns its oldest records).
void BM_Drops(benchmark::State& state) {
  constexpr int kPerThread = 25000;
  constexpr std::uint32_t kDefaultLimit = 200;
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int r = 0; r < g_nRounds; ++r) {
      const Round ours = OursRound(kTextFileWriterIndex, false, threads, kPerThread * threads, kDefaultLimit);
      SpdLogger spd(Sink::kFileBuffered, true, kDefaultLimit, spdlog::async_overflow_policy::overrun_oldest);
      spdlog::logger* logger = spd.logger.get();
      Measure(
          threads, kPerThread * threads,
          [logger](int i) {
            SPDLOG_LOGGER_INFO(logger, "pump {}: pressure {} mbar, valve 17 open, flow within limits", i,
                               (i * 7) % 10000);
          },
          [] {});
      const double theirs = static_cast<double>(spd.pool->overrun_counter());
      Add("burst 25000/thr, limit 200", threads, "dropped", ours.dropped, theirs);
    }
    Finish(state, start);
  }
}

// Each benchmark runs all its rounds in one iteration; the table gives the
// figures, Google Benchmark the time each took.
benchmark::internal::Benchmark* Once(benchmark::internal::Benchmark* b) {
  return b->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
}

void Register() {
  using Fn = void (*)(benchmark::State&);
  const std::pair<const char*, Fn> perThreads[] = {
      {"files", BM_Files}, {"ring", BM_Ring}, {"sync_files", BM_SyncFiles}, {"drops", BM_Drops}};
  for (const auto& [name, fn] : perThreads) {
    for (int threads : kThreadCounts)
      Once(benchmark::RegisterBenchmark(name, fn)->Arg(threads)->ArgName("threads"));
  }
  Once(benchmark::RegisterBenchmark("floor", BM_Floor));
  Once(benchmark::RegisterBenchmark("disabled", BM_Disabled));
  Once(benchmark::RegisterBenchmark("memory", BM_Memory));
}

}  // namespace

int main(int argc, char** argv) {
  // Our own flags first; the rest goes to Google Benchmark.
  std::vector<char*> rest;
  std::string child, result;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--memory-child=", 0) == 0) {
      child = arg.substr(15);
    } else if (arg.rfind("--result=", 0) == 0) {
      result = arg.substr(9);
    } else if (arg.rfind("--rounds=", 0) == 0) {
      g_nRounds = std::max(1, std::atoi(arg.c_str() + 9));
    } else if (arg.rfind("--json=", 0) == 0) {
      g_strJson = arg.substr(7);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!child.empty()) return MemoryChild(child, result);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  Register();
  // Every benchmark runs its rounds once; the table says the rest.
  TheMachine();
  benchmark::RunSpecifiedBenchmarks();
  PrintTable();
  WriteJson();
  benchmark::Shutdown();
  return 0;
}
