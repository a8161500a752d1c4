// traceview: the outside trace viewer. Attaches to the shared trace data
// area as its reader and prints every entry as one line as it arrives.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "channel/trace_data_manager.h"
#include "platform/file_mapping.h"
#include "platform/process.h"
#include "platform/stop_signal.h"
#include "support/text.h"
#include "tools/traceview/view_format.h"

namespace {

constexpr char kUsage[] =
    "Usage: traceview [--follow | --once] [--level LETTERS] [--pid N] [--json] [--utc | --local]\n"
    "\n"
    "Shows the entries of the shared trace data area, one line each: time stamp,\n"
    "process id, thread id, level letter, source id, function, message and\n"
    "file:line. Reading starts at the beginning of the area (offset 8).\n"
    "\n"
    "  --follow         keep showing entries as they arrive, until SIGINT or\n"
    "                   SIGTERM (the default)\n"
    "  --once           show what is in the area now and exit\n"
    "  --level LETTERS  only these levels: E W I C D H, * for engine messages,\n"
    "                   ? for levels without a letter (for example --level EW*)\n"
    "  --pid N          only entries of process N\n"
    "  --json           one JSON object per line, with every field of the entry\n"
    "  --utc            time stamps in UTC (the default)\n"
    "  --local          time stamps in local time\n";

// Parses the command line; false (with a message) when it is not usable.
bool ParseOptions(int argc, char** argv, traceview::Options* pOptions, bool* pHelp) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool bHasValue = false;
    if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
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
      *pHelp = true;
    } else if (arg == "--follow") {
      pOptions->bOnce = false;
    } else if (arg == "--once") {
      pOptions->bOnce = true;
    } else if (arg == "--json") {
      pOptions->bJson = true;
    } else if (arg == "--utc") {
      pOptions->bLocal = false;
    } else if (arg == "--local") {
      pOptions->bLocal = true;
    } else if (arg == "--level") {
      if (!takeValue()) return false;
      for (char c : value) {
        const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        if (std::strchr("EWICDH*?", upper) == nullptr) {
          std::fprintf(stderr, "traceview: unknown level letter '%c' (use E W I C D H * ?)\n", c);
          return false;
        }
        pOptions->strLevels += upper;
      }
      if (value.empty()) {
        std::fprintf(stderr, "traceview: --level needs at least one letter\n");
        return false;
      }
    } else if (arg == "--pid") {
      if (!takeValue()) return false;
      char* end = nullptr;
      const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || value[0] == '-' || n > 0xFFFFFFFFull) {
        std::fprintf(stderr, "traceview: --pid needs a process id, not '%s'\n", value.c_str());
        return false;
      }
      pOptions->pid = static_cast<std::uint32_t>(n);
    } else {
      std::fprintf(stderr, "traceview: unknown option '%s'\n", argv[i]);
      return false;
    }
  }
  return true;
}

const char* SignalName(int nSignal) {
  return nSignal == platform::kSigInt ? "SIGINT" : nSignal == platform::kSigTerm ? "SIGTERM" : "a signal";
}

class ViewSink : public CICommonTraceDataSink {
 public:
  explicit ViewSink(const traceview::Options& options) : m_options(options) {}

  bool OnTraceData(std::uint8_t*& pEntry, std::uint32_t dwOffset) override {
    if (!m_bMuted.load()) Show(pEntry, dwOffset);
    return true;
  }

  // Called on one thread at a time: the loop's, or the main thread with no loop.
  void Show(const std::uint8_t* pEntry, std::uint32_t dwOffset) {
    trace_area::TraceEntryView entry;
    if (!trace_area::ParseTraceEntry(pEntry, &entry) || !traceview::Passes(m_options, entry)) return;
    std::string line = m_options.bJson ? traceview::FormatJson(m_options, entry, dwOffset)
                                       : traceview::FormatText(m_options, entry);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Followed output is read as it comes (often through a pipe).
    if (!m_options.bOnce) std::fflush(stdout);
    m_nShown.fetch_add(1);
  }

  void Mute() { m_bMuted = true; }
  unsigned long long Shown() const { return m_nShown.load(); }

 private:
  const traceview::Options& m_options;
  std::atomic<bool> m_bMuted{false};
  std::atomic<unsigned long long> m_nShown{0};
};

}  // namespace

int main(int argc, char** argv) {
  traceview::Options options;
  bool bHelp = false;
  if (!ParseOptions(argc, argv, &options, &bHelp)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (bHelp) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Before the notification loop's thread exists, so that it inherits the
  // block and a stop request reaches the main thread's wait.
  if (!platform::BlockStopSignals()) {
    std::fprintf(stderr, "traceview: cannot take SIGINT and SIGTERM\n");
    return 1;
  }

  ViewSink sink(options);
  CCommonTraceDataManager reader(&sink);
  if (!reader.Open()) {
    std::fprintf(stderr,
                 "traceview: cannot open or create the shared trace data area %s or %s, or its mutexes %s and %s "
                 "(object folder %s)\n",
                 support::ToUtf8(trace_area::kAreaName).c_str(), support::ToUtf8(trace_area::kAreaLocalName).c_str(),
                 support::ToUtf8(trace_area::kWriterMutexName).c_str(),
                 support::ToUtf8(trace_area::kReaderMutexName).c_str(),
                 platform::ObjectPath(support::ToUtf8(trace_area::kAreaName)).c_str());
    return 1;
  }

  if (options.bOnce) {
    // Read directly while the loop's gate is still closed: what is there
    // now. Stopping the loop opens its gate, and whatever it reads then is
    // not shown.
    std::uint32_t dwOffset = 0;
    int nSignal = 0;
    for (unsigned nRead = 1; std::uint8_t* pEntry = reader.ReadNext(dwOffset); ++nRead) {
      sink.Show(pEntry, dwOffset);
      CCommonTraceDataManager::FreeMessage(pEntry);
      // A long listing stops on request too; the signals are blocked, so
      // they are looked for now and then.
      if (nRead % 64 == 0 && (nSignal = platform::WaitStopSignal(0)) != 0) break;
    }
    sink.Mute();
    reader.StopNotification();
    std::fflush(stdout);
    if (nSignal != 0) {
      std::fprintf(stderr, "traceview: stopped by %s, %llu entries shown\n", SignalName(nSignal), sink.Shown());
    } else {
      std::fprintf(stderr, "traceview: %llu entries shown\n", sink.Shown());
    }
    return 0;
  }

  // A reader that created the area itself has no loop yet: the Open above
  // made the data event, so the loop can start now.
  if (!reader.IsNotifying()) reader.StartNotification();
  if (!reader.IsNotifying()) {
    std::fprintf(stderr, "traceview: cannot wait for new entries (data event %s)\n",
                 support::ToUtf8(trace_area::kDataEventName).c_str());
    return 1;
  }
  reader.EnableNotification(true);
  const int nSignal = platform::WaitStopSignal(0xFFFFFFFF);
  reader.StopNotification();
  sink.Mute();
  std::fflush(stdout);
  std::fprintf(stderr, "traceview: stopped by %s, %llu entries shown\n", SignalName(nSignal), sink.Shown());
  return 0;
}
