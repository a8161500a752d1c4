// traceview: the outside trace viewer. Attaches to the shared trace data
// area as its reader and prints every entry as one line as it arrives.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "channel/trace_data_manager.h"
#include "config/tracer_config.h"
#include "platform/file_mapping.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/stop_signal.h"
#include "support/text.h"
#include "tools/traceview/view_format.h"

namespace {

constexpr char kUsage[] =
    "Usage: traceview [-f | --once] [-n N] [-l LETTERS] [-p PID] [-j] [--utc | --local] [--consume]\n"
    "\n"
    "Shows the entries of the shared trace data area, one line each: time stamp,\n"
    "process id, thread id, level letter, source id, function, message and\n"
    "file:line. When the shared configuration area exists, the key path of the\n"
    "source (PLT\\PMP) follows its id.\n"
    "\n"
    "  -f, --follow         show the newest entries, then keep showing entries as\n"
    "                       they arrive, until SIGINT or SIGTERM (the default)\n"
    "      --once           show the entries in the area now and exit\n"
    "  -n, --lines N        show the newest N of the entries already there (all\n"
    "                       of them: --lines all); following starts with 10,\n"
    "                       --once shows all\n"
    "  -l, --level LETTERS  only these levels: E W I C D H, * for engine messages,\n"
    "                       ? for levels without a letter (for example -l EW*)\n"
    "  -p, --pid PID        only entries of process PID\n"
    "  -j, --json           one JSON object per line (see traceview(1))\n"
    "      --utc            time stamps in UTC (the default)\n"
    "      --local          time stamps in local time, with their UTC offset\n"
    "      --consume        be the area's one consuming reader, which moves its\n"
    "                       shared read offset; without it traceview views with a\n"
    "                       position of its own, and every viewer sees every entry\n"
    "  -h, --help           this help\n"
    "      --version        the version of the program\n"
    "\n"
    "Exit codes: 0 done, 1 could not be done, 2 wrong usage.\n";

enum class Parsed { kRun, kHelp, kVersion, kError };

// Parses the command line; kError (with a message) when it is not usable.
Parsed ParseOptions(int argc, char** argv, traceview::Options* pOptions) {
  bool bFollow = false;
  Parsed result = Parsed::kRun;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool bHasValue = false;
    if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      bHasValue = true;
    } else if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-' && std::strchr("nlp", arg[1]) != nullptr) {
      value = arg.substr(2);  // -n5, -lEW
      arg.resize(2);
      bHasValue = true;
    }
    auto takeValue = [&]() -> bool {
      if (bHasValue) return true;
      if (i + 1 >= argc) {
        std::fprintf(stderr, "traceview: %s needs a value\n", arg.c_str());
        return false;
      }
      value = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      result = Parsed::kHelp;
    } else if (arg == "--version") {
      if (result != Parsed::kHelp) result = Parsed::kVersion;
    } else if (arg == "--follow" || arg == "-f") {
      bFollow = true;
    } else if (arg == "--once") {
      pOptions->bOnce = true;
    } else if (arg == "--consume") {
      pOptions->bConsume = true;
    } else if (arg == "--json" || arg == "-j") {
      pOptions->bJson = true;
    } else if (arg == "--utc") {
      pOptions->bLocal = false;
    } else if (arg == "--local") {
      pOptions->bLocal = true;
    } else if (arg == "--lines" || arg == "-n") {
      if (!takeValue()) return Parsed::kError;
      char* end = nullptr;
      const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
      if (value == "all") {
        pOptions->nLines = traceview::kAllLines;
      } else if (value.empty() || *end != '\0' || value[0] == '-' || value[0] == '+') {
        std::fprintf(stderr, "traceview: %s needs a number of entries or 'all', not '%s'\n", arg.c_str(),
                     value.c_str());
        return Parsed::kError;
      } else {
        pOptions->nLines = n;
      }
    } else if (arg == "--level" || arg == "-l") {
      if (!takeValue()) return Parsed::kError;
      for (char c : value) {
        const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        if (std::strchr("EWICDH*?", upper) == nullptr) {
          std::fprintf(stderr, "traceview: unknown level letter '%c' (use E W I C D H * ?)\n", c);
          return Parsed::kError;
        }
        pOptions->strLevels += upper;
      }
      if (value.empty()) {
        std::fprintf(stderr, "traceview: %s needs at least one letter\n", arg.c_str());
        return Parsed::kError;
      }
    } else if (arg == "--pid" || arg == "-p") {
      if (!takeValue()) return Parsed::kError;
      char* end = nullptr;
      const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || value[0] == '-' || value[0] == '+' || n > 0xFFFFFFFFull) {
        std::fprintf(stderr, "traceview: %s needs a process id, not '%s'\n", arg.c_str(), value.c_str());
        return Parsed::kError;
      }
      pOptions->pid = static_cast<std::uint32_t>(n);
    } else {
      std::fprintf(stderr, "traceview: unknown option '%s'\n", argv[i]);
      return Parsed::kError;
    }
  }
  if (bFollow && pOptions->bOnce && result == Parsed::kRun) {
    std::fprintf(stderr, "traceview: --once and --follow exclude each other\n");
    return Parsed::kError;
  }
  return result;
}

// Set once the viewer is to stop: output waiting for a reader gives up.
std::atomic<bool> g_bStopping{false};

bool Stopping() { return g_bStopping.load() || platform::StopSignalPending(); }

// Writes to standard error without ever waiting long for it.
void Say(const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  platform::WriteUnlessStopped(2, text, [&] { return std::chrono::steady_clock::now() >= until; });
}

// Standard output as one place: a failed write is remembered (and the
// following stops), and reported once as "write error" at the end. Writes
// never block the viewer for good: output that nobody reads is given up
// once a stop is asked for.
class Stdout {
 public:
  bool Write(const std::string& text, bool bFlush) {
    if (m_nError != 0) return false;
    if (m_bGivenUp) return true;  // the viewer is stopping
    m_pending += text;
    return (bFlush || m_pending.size() >= 65536) ? Send() : true;
  }
  // Writes what is left; false when anything failed.
  bool Finish() { return Send(); }
  void Report() const {
    Say("traceview: write error: " + std::string(std::strerror(m_nError.load())) + "\n");
  }
  bool Failed() const { return m_nError.load() != 0; }

 private:
  bool Send() {
    if (m_nError != 0) return false;
    if (m_pending.empty() || m_bGivenUp) return true;
    errno = 0;
    switch (platform::WriteUnlessStopped(1, m_pending, Stopping)) {
      case platform::WriteResult::kWritten: break;
      case platform::WriteResult::kStopped:
        m_bGivenUp = true;  // nobody reads, and the viewer stops: not an error
        break;
      case platform::WriteResult::kFailed: m_nError = errno != 0 ? errno : EIO; break;
    }
    m_pending.clear();
    return m_nError == 0;
  }

  std::string m_pending;
  bool m_bGivenUp = false;
  std::atomic<int> m_nError{0};
};

// How long --once reads on at most while the reader waits out a grace
// time (half a second each), and how often it looks meanwhile.
constexpr std::chrono::milliseconds kOnceGraceBound{1000};
constexpr unsigned kGraceLookMs = 50;

const char* SignalName(int nSignal) {
  return nSignal == platform::kSigInt ? "SIGINT" : nSignal == platform::kSigTerm ? "SIGTERM" : "a signal";
}

// The key paths of sources, read from the shared configuration area. The
// area is only ever opened, never created: a viewer must not bring a
// configuration into being. Paths are kept while the source table's change
// counter stays where it was, for a second at most (a process may write the
// table without moving the counter), and the area is let go as soon as no
// entry asked for a path for half a second, so that an idle viewer keeps no
// configuration alive after the last traced process (live level changes end
// with that process).
class SourcePaths {
 public:
  // Look only: a viewer makes no registry key, writes no diagnostic log
  // (whose first line of a process empties it) and stores no settings.
  SourcePaths() : m_config(true, false, true) {}
  ~SourcePaths() { m_config.Close(); }
  SourcePaths(const SourcePaths&) = delete;
  SourcePaths& operator=(const SourcePaths&) = delete;

  // Empty for the root, engine messages, ids that name no source and while
  // there is no area.
  std::u16string Of(const TRACE_DATA& data) {
    if (data.dwSourceId == 0 || data.dwLevel == kTraceEngineLevel) return {};
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!m_bOpen) {
      if (!m_config.Open()) return {};
      m_bOpen = true;
      Forget(now);
    } else if (m_config.GetSourceChangeCount() != m_dwChangeCount || now - m_filledSince > kKeepPaths) {
      Forget(now);
    }
    m_lastUse = now;
    if (const auto it = m_paths.find(data.dwSourceId); it != m_paths.end()) return it->second;
    std::u16string strPath;
    if (const TRACE_SOURCE* pSource = m_config.GetSourceById(data.dwSourceId)) pSource->BuildKeyPath(strPath);
    // Ids come from the entries: any process can make up many of them.
    if (m_paths.size() >= kMaxPaths) m_paths.clear();
    m_paths.emplace(data.dwSourceId, strPath);
    return strPath;
  }

  // Lets the area go when no path was asked for a while.
  void ReleaseIfIdle() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bOpen && std::chrono::steady_clock::now() - m_lastUse >= kIdle) {
      m_config.Close();
      m_bOpen = false;
      m_paths.clear();
    }
  }

 private:
  static constexpr std::chrono::milliseconds kKeepPaths{1000};
  static constexpr std::chrono::milliseconds kIdle{500};
  static constexpr std::size_t kMaxPaths = 4096;

  void Forget(std::chrono::steady_clock::time_point now) {
    m_paths.clear();
    m_dwChangeCount = m_config.GetSourceChangeCount();
    m_filledSince = now;
  }

  std::mutex m_mutex;  // the loop's thread asks, the main thread lets go
  CCommonTracerConfigEx m_config;
  bool m_bOpen = false;
  std::uint32_t m_dwChangeCount = 0;
  std::chrono::steady_clock::time_point m_filledSince{}, m_lastUse{};
  std::unordered_map<std::uint32_t, std::u16string> m_paths;
};

class ViewSink : public CICommonTraceDataSink {
 public:
  ViewSink(const traceview::Options& options, Stdout& out) : m_options(options), m_out(out) {}

  void SetReader(const CCommonTraceDataManager* pReader) { m_pReader = pReader; }

  bool OnTraceData(std::uint8_t*& pEntry, std::uint32_t dwOffset) override {
    if (!m_bMuted.load()) Show(pEntry, dwOffset);
    return true;
  }

  // Called on one thread at a time: the loop's, or the main thread with no
  // loop. While held, the newest lines are kept back (at most the number
  // wanted) instead of shown.
  void Show(const std::uint8_t* pEntry, std::uint32_t dwOffset) {
    ReportLosses();
    trace_area::TraceEntryView entry;
    if (!trace_area::ParseTraceEntry(pEntry, &entry) || !traceview::Passes(m_options, entry)) return;
    const std::u16string strPath = m_paths.Of(entry.data);
    std::string line = m_options.bJson ? traceview::FormatJson(m_options, entry, dwOffset, strPath)
                                       : traceview::FormatText(m_options, entry, strPath);
    line += '\n';
    if (m_bHolding) {
      if (m_nKeep == 0) return;
      m_held.push_back(std::move(line));
      if (m_held.size() > m_nKeep) m_held.pop_front();
      return;
    }
    Emit(line);
  }

  // The entries shown from now on are only kept back, the newest nKeep of them.
  void Hold(std::uint64_t nKeep) {
    m_bHolding = true;
    m_nKeep = nKeep;
  }
  // Shows what was kept back; later entries are shown as they come.
  void Flush() {
    m_bHolding = false;
    for (const std::string& line : m_held) Emit(line);
    m_held.clear();
  }

  // Tells once per occasion how many entries the writers ran over and how
  // many were passed because their writer died before committing them.
  void ReportLosses() {
    if (!m_pReader) return;
    const std::uint64_t nMissed = m_pReader->MissedEntries(), nSkipped = m_pReader->SkippedEntries();
    if (nMissed != m_nMissedSaid) {
      Say("traceview: " + std::to_string(nMissed - m_nMissedSaid) +
          " entries missed: the writers overwrote them before they were read\n");
      m_nMissedSaid = nMissed;
    }
    if (nSkipped != m_nSkippedSaid) {
      Say("traceview: " + std::to_string(nSkipped - m_nSkippedSaid) +
          " entries passed: their writer ended before it had written them\n");
      m_nSkippedSaid = nSkipped;
    }
    if (const std::uint64_t nBytes = m_pReader->PassedBytes(); nBytes != m_nBytesSaid) {
      Say("traceview: " + std::to_string(nBytes - m_nBytesSaid) +
          " bytes passed over: the area's header did not match its entries\n");
      m_nBytesSaid = nBytes;
    }
  }

  // ", 3 missed, 1 passed, 400 bytes passed over" when there were any.
  std::string LossSummary() const {
    std::string text;
    if (m_pReader && m_pReader->MissedEntries() != 0)
      text += ", " + std::to_string(m_pReader->MissedEntries()) + " missed";
    if (m_pReader && m_pReader->SkippedEntries() != 0)
      text += ", " + std::to_string(m_pReader->SkippedEntries()) + " passed";
    if (m_pReader && m_pReader->PassedBytes() != 0)
      text += ", " + std::to_string(m_pReader->PassedBytes()) + " bytes passed over";
    return text;
  }

  void Mute() { m_bMuted = true; }
  void ReleaseIfIdle() { m_paths.ReleaseIfIdle(); }
  unsigned long long Shown() const { return m_nShown.load(); }

 private:
  void Emit(const std::string& line) {
    if (m_out.Failed()) return;
    // Followed output is read as it comes (often through a pipe).
    if (!m_out.Write(line, !m_options.bOnce)) {
      // Nobody reads any more: the main thread stops the viewer.
      platform::KillProcess(static_cast<int>(platform::ProcessId()), platform::kSigTerm);
      return;
    }
    m_nShown.fetch_add(1);
  }

  const traceview::Options& m_options;
  Stdout& m_out;
  const CCommonTraceDataManager* m_pReader = nullptr;
  std::uint64_t m_nMissedSaid = 0, m_nSkippedSaid = 0, m_nBytesSaid = 0;
  SourcePaths m_paths;
  std::atomic<bool> m_bMuted{false};
  std::atomic<unsigned long long> m_nShown{0};
  bool m_bHolding = false;
  std::uint64_t m_nKeep = 0;
  std::deque<std::string> m_held;
};

const char* OutputName(std::int32_t nIndex) {
  switch (nIndex) {
    case 0: return "the debug output (debug)";
    case 1: return "the text log files (files)";
    default: return "no output";
  }
}

// Says once on standard error when the running processes do not send their
// records to the ring. Without a shared configuration area no process runs,
// and nothing is said. Look only: nothing is created, logged or stored.
void NoticeOutput() {
  CCommonTracerConfigEx config(true, false, true);
  if (!config.Open()) return;
  const std::int32_t nIndex = config.GetOutputIndex();
  config.Close();
  if (nIndex == 2) return;
  std::fprintf(stderr,
               "traceview: the output of the running processes is %s, not the ring: their records do not "
               "come here. Switch with: tracectl set output ring\n",
               OutputName(nIndex));
}

}  // namespace

int main(int argc, char** argv) {
  traceview::Options options;
  switch (ParseOptions(argc, argv, &options)) {
    case Parsed::kError: std::fputs(kUsage, stderr); return 2;
    case Parsed::kHelp:
    case Parsed::kVersion: {
      Stdout out;
      std::string text = kUsage;
      if (ParseOptions(argc, argv, &options) == Parsed::kVersion)
        text = "traceview " CT_VERSION " (commontracer)\n";
      if (!out.Write(text, true) || !out.Finish()) {
        out.Report();
        return 1;
      }
      return 0;
    }
    case Parsed::kRun: break;
  }
  // Before the notification loop's thread exists, so that it inherits the
  // block and a stop request reaches the main thread's wait.
  if (!platform::BlockStopSignals()) {
    std::fprintf(stderr, "traceview: cannot take SIGINT and SIGTERM\n");
    return 1;
  }

  Stdout out;
  ViewSink sink(options, out);
  CCommonTraceDataManager reader(
      &sink, options.bConsume ? trace_area::ReaderRole::kConsuming : trace_area::ReaderRole::kViewer);
  sink.SetReader(&reader);
  if (!reader.Open()) {
    std::fprintf(
        stderr,
        "traceview: cannot open or create the shared trace data area %s or %s, or its mutexes %s and %s "
        "(object folder %s)\n",
        support::ToUtf8(trace_area::kAreaName).c_str(), support::ToUtf8(trace_area::kAreaLocalName).c_str(),
        support::ToUtf8(trace_area::kWriterMutexName).c_str(),
        support::ToUtf8(trace_area::kReaderMutexName).c_str(),
        platform::ObjectPath(support::ToUtf8(trace_area::kAreaName)).c_str());
    return 1;
  }
  NoticeOutput();

  // What is in the area now is read directly, while the loop's gate is
  // still closed; only the newest lines wanted are shown.
  const std::uint64_t nLines =
      options.nLines.value_or(options.bOnce ? traceview::kAllLines : traceview::kFollowLines);
  if (nLines != traceview::kAllLines) sink.Hold(nLines);
  std::uint32_t dwOffset = 0;
  int nSignal = 0;
  // A listing does not end at a position the reader waits to pass (an entry
  // not committed, a header that contradicts the entries): it reads on
  // while the reader waits out that grace time, for a bounded time, so that
  // it shows the entries behind instead of nothing.
  std::optional<std::chrono::steady_clock::time_point> graceUntil;  // from the first wait on
  for (unsigned nRead = 1; nSignal == 0;) {
    for (; std::uint8_t* pEntry = reader.ReadNext(dwOffset); ++nRead) {
      sink.Show(pEntry, dwOffset);
      CCommonTraceDataManager::FreeMessage(pEntry);
      // A long listing stops on request too; the signals are blocked, so
      // they are looked for now and then.
      if (nRead % 64 == 0 && (nSignal = platform::WaitStopSignal(0)) != 0) break;
    }
    if (nSignal != 0 || !options.bOnce || !reader.IsWaitingForGrace()) break;
    const auto now = std::chrono::steady_clock::now();
    if (!graceUntil) graceUntil = now + kOnceGraceBound;
    if (now >= *graceUntil) break;
    nSignal = platform::WaitStopSignal(kGraceLookMs);
  }
  if (nSignal == 0) sink.Flush();

  if (!options.bOnce && nSignal == 0 && !out.Failed()) {
    // A reader that created the area itself has no loop yet: the Open above
    // made the data event, so the loop can start now.
    if (!reader.IsNotifying()) reader.StartNotification();
    if (!reader.IsNotifying()) {
      std::fprintf(stderr, "traceview: cannot wait for new entries (data event %s)\n",
                   support::ToUtf8(trace_area::kDataEventName).c_str());
      return 1;
    }
    reader.EnableNotification(true);
    // Looks up now and then to let the configuration area go while idle.
    while ((nSignal = platform::WaitStopSignal(250)) == 0 && !out.Failed()) sink.ReleaseIfIdle();
  }
  // Output that waits for a reader gives up from now on, so that the loop
  // and the last writes end at once.
  if (nSignal != 0) g_bStopping = true;
  // Stopping the loop opens its gate. A listing shows nothing it reads then;
  // a following viewer shows what arrived up to the stop.
  if (options.bOnce) sink.Mute();
  reader.StopNotification();
  sink.Mute();
  sink.ReportLosses();
  if (!out.Finish()) {
    out.Report();
    return 1;
  }
  if (nSignal != 0) {
    Say("traceview: stopped by " + std::string(SignalName(nSignal)) + ", " + std::to_string(sink.Shown()) +
        " entries shown" + sink.LossSummary() + "\n");
  } else {
    Say("traceview: " + std::to_string(sink.Shown()) + " entries shown" + sink.LossSummary() + "\n");
  }
  return 0;
}
