// traceview: the outside trace viewer. Attaches to the shared trace data
// area as its reader and prints every entry as one line as it arrives.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "channel/trace_data_manager.h"
#include "config/tracer_config.h"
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
    "file:line. When the shared configuration area exists, the key path of the\n"
    "source (PLT\\PMP) follows its id. Reading starts at the beginning of the\n"
    "area (offset 8).\n"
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

// The key paths of sources, read from the shared configuration area at the
// time each entry is shown, since the tree may change meanwhile. The area is
// only ever opened, never created, and is let go after each look-up: a viewer
// must neither bring a configuration into being nor keep one alive after the
// last traced process (live level changes end with that process).
class SourcePaths {
 public:
  SourcePaths() : m_config(true, false) {}
  // Closed before the configuration's destructor would store its settings
  // in the registry: a viewer writes nothing.
  ~SourcePaths() { m_config.Close(); }
  SourcePaths(const SourcePaths&) = delete;
  SourcePaths& operator=(const SourcePaths&) = delete;

  // Empty for the root, engine messages, ids that name no source and while
  // there is no area.
  std::u16string Of(const TRACE_DATA& data) {
    std::u16string strPath;
    if (data.dwSourceId == 0 || data.dwLevel == kTraceEngineLevel || !m_config.Open()) return strPath;
    if (const TRACE_SOURCE* pSource = m_config.GetSourceById(data.dwSourceId)) pSource->BuildKeyPath(strPath);
    m_config.Close();
    return strPath;
  }

 private:
  CCommonTracerConfigEx m_config;
};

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
    const std::u16string strPath = m_paths.Of(entry.data);
    std::string line = m_options.bJson ? traceview::FormatJson(m_options, entry, dwOffset, strPath)
                                       : traceview::FormatText(m_options, entry, strPath);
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
  SourcePaths m_paths;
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
