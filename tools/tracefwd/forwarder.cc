/*
 * Turns trace entries into syslog messages and hands them to the configured destinations. OnEntry
 * learns process names, finds the key path of the entry's source, applies the filters and pushes
 * one finished message to each destination; OnMissed passes on the number of entries the reader
 * lost. Configure has to run before Start, which goes over the destinations Configure has made.
 * The name and path caches have no lock, so calls of OnEntry must not overlap, while the
 * forwarder's own three counters are atomic and can be read by CountersText in the meantime.
 */
#include "tools/tracefwd/forwarder.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "config/tracer_config.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/paths.h"
#include "platform/process_info.h"
#include "platform/socket.h"
#include "support/text.h"
#include "trace/levels.h"

namespace tracefwd {

namespace {

using Clock = std::chrono::steady_clock;

// Enough for the processes of a busy machine; a map that grew past it
// (processes come and go) starts afresh.
constexpr std::size_t kMaxNames = 65536;
constexpr auto kPathLifetime = std::chrono::seconds(1);

// The character after the prefix decides: with the top PLT\PMP, the paths PLT\PMP and PLT\PMP\X
// match, but PLT\PMPX does not. The comparison is case-sensitive.
bool InSubtree(std::u16string_view strPath, std::u16string_view strTop) {
  if (strPath.size() < strTop.size() || strPath.compare(0, strTop.size(), strTop) != 0) return false;
  return strPath.size() == strTop.size() || strPath[strTop.size()] == u'\\';
}

}  // namespace

bool PassesFilters(const Options& options, const trace_area::TraceEntryView& entry,
                   std::u16string_view strPath) {
  const TRACE_DATA& d = entry.data;
  if (!options.pids.empty() &&
      std::find(options.pids.begin(), options.pids.end(), d.dwProcessId) == options.pids.end()) {
    return false;
  }
  if (!options.strLevels.empty() && options.strLevels.find(LevelLetter(d.dwLevel)) == std::string::npos) {
    return false;
  }
  // An entry whose source has no known path comes with an empty strPath and so fails a source
  // filter such as PLT\PMP.
  if (!options.sources.empty() && d.dwLevel != kTraceEngineLevel) {
    bool bAny = false;
    for (const std::u16string& top : options.sources) bAny = bAny || InSubtree(strPath, top);
    if (!bAny) return false;
  }
  return true;
}

bool ParseConnectMessage(std::u16string_view strMessage, std::u16string* pName) {
  constexpr std::u16string_view kHead = u">>> Process '";
  constexpr std::u16string_view kTail = u") connected to Trace Engine <<<";
  // The length test keeps head and tail from overlapping and makes both substr calls below valid.
  if (strMessage.size() < kHead.size() + kTail.size() || strMessage.substr(0, kHead.size()) != kHead ||
      strMessage.substr(strMessage.size() - kTail.size()) != kTail) {
    return false;
  }
  // The name may itself hold "' (": the last one ends it.
  const std::u16string_view inner = strMessage.substr(0, strMessage.size() - kTail.size());
  // For the name a' (b and the process 12, inner ends in 'a' (b' (12, and the search from the
  // right keeps the whole name. If the name and its closing quote are missing, the match is the
  // head's own quote at index 12, below the head's length of 13, and the message is refused.
  const auto end = inner.rfind(u"' (");
  if (end == std::u16string_view::npos || end < kHead.size()) return false;
  *pName = std::u16string(inner.substr(kHead.size(), end - kHead.size()));
  return true;
}

void ProcessNames::Learn(std::uint32_t pid, const std::string& strName) {
  // Dropping all names costs little: Of asks the system again for those still needed. A later
  // connect message overwrites the entry, which matters when the system gives an old id to a new
  // process.
  if (m_names.size() >= kMaxNames) m_names.clear();
  m_names[pid] = strName;
}

const std::string& ProcessNames::Of(std::uint32_t pid) {
  auto it = m_names.find(pid);
  if (it != m_names.end()) return it->second;
  // Named as the trace writer names its own process; /proc/PID/comm when
  // the executable may not be looked at.
  std::string strName;
  std::u16string strName16;
  const std::string strExe = platform::ExecutablePathOf(pid);
  if (!strExe.empty() && CCommonTracerConfigEx::ProcessNameFromPath(support::FromUtf8(strExe), strName16)) {
    strName = support::ToUtf8(strName16);
  } else {
    strName = platform::CommandNameOf(pid);
  }
  if (m_names.size() >= kMaxNames) m_names.clear();
  // An empty name is stored too, so a process that has already ended is not looked up again for
  // each of its entries. The reference holds until the map is next cleared.
  return m_names[pid] = strName;
}

// Look only: a forwarder makes no registry key, writes no diagnostic log
// (whose first line of a process empties it) and stores no settings.
SourcePaths::SourcePaths() : m_pConfig(std::make_unique<CCommonTracerConfigEx>(true, false, true)) {}

SourcePaths::~SourcePaths() {
  // Closed before the configuration's destructor would store its settings
  // in the registry: a forwarder writes nothing.
  m_pConfig->Close();
}

const std::u16string& SourcePaths::Of(const TRACE_DATA& data) {
  static const std::u16string kNone;
  // These entries have no path to look up. The result is a reference, so the empty string has to
  // be static to outlive the call.
  if (data.dwSourceId == 0 || data.dwLevel == kTraceEngineLevel) return kNone;
  const auto now = Clock::now();
  // The age counts from the last drop, not from when each path was read, and is tested only when
  // an entry asks for a path. Closing here makes the next miss open the area again and see the
  // current tree.
  if (now - m_since > kPathLifetime) {
    m_paths.clear();
    if (m_bOpen) m_pConfig->Close();
    m_bOpen = false;
    m_since = now;
  }
  auto it = m_paths.find(data.dwSourceId);
  if (it != m_paths.end()) return it->second;
  // While Open fails, m_bOpen stays false and the next id not yet in the cache tries again.
  if (!m_bOpen) m_bOpen = m_pConfig->Open();
  std::u16string strPath;
  if (m_bOpen) {
    if (const TRACE_SOURCE* pSource = m_pConfig->GetSourceById(data.dwSourceId))
      pSource->BuildKeyPath(strPath);
  }
  // The empty path of an unknown id is cached as well, so the configuration is searched for it
  // once per lifetime of the cache, not once per entry.
  return m_paths[data.dwSourceId] = strPath;
}

// Only a reference to the options is kept, so they must outlive the forwarder.
Forwarder::Forwarder(const Options& options) : m_options(options) {
  m_strHost = HeaderField(options.strHost.empty() ? platform::HostName() : options.strHost, 255);
  m_strSdId = options.strSdId.empty() ? std::string(kDefaultSdId) : options.strSdId;
}

Forwarder::~Forwarder() {
  for (auto& pDestination : m_destinations) pDestination->Finish(Clock::now());
}

bool Forwarder::Configure(std::string* pError) {
  for (const std::string& strSpec : m_options.destinations) {
    DestinationOptions d;
    d.strName = strSpec;
    if (!ParseDestination(strSpec, &d.address, pError)) return false;
    d.nBufferBytes = m_options.nBufferBytes;
    d.nMaxMessage = d.address.kind == platform::SocketAddress::Kind::kTcp ? 0 : m_options.nUdpSize;
    // A Unix socket takes what the local collector allows; only UDP is cut
    // by default, as the network's datagrams need.
    if (d.address.kind == platform::SocketAddress::Kind::kUnixDatagram) d.nMaxMessage = 0;
    d.nReconnectMinMs = m_options.nReconnectMinMs;
    d.nReconnectMaxMs = m_options.nReconnectMaxMs;
    d.nConnectTimeoutMs = m_options.nConnectTimeoutMs;
    // The callback holds this, so the forwarder must stay where it is while its destinations live.
    // They are declared after the strings LossMessage reads and are therefore destroyed before
    // them.
    m_destinations.push_back(std::make_unique<Destination>(
        d, [this](std::uint64_t n, std::uint64_t nOverflow, std::uint64_t nLapped) {
          return LossMessage(n, nOverflow, nLapped);
        }));
  }
  return true;
}

void Forwarder::Start() {
  for (auto& pDestination : m_destinations) pDestination->Start();
}

SyslogMessage Forwarder::LossMessage(std::uint64_t n, std::uint64_t nOverflow, std::uint64_t nLapped) const {
  SyslogMessage m;
  m.nFacility = m_options.nFacility;
  m.nSeverity = static_cast<unsigned>(platform::SyslogPriority(platform::DebugPriority::kWarning));
  // Example for the sum below: noon on 1 January 1970 is 43200 seconds, half a day, and gives
  // 25569.5.
  const platform::UtcTime now = platform::CurrentUtcTime();
  // Days since 30 December 1899, as the records' own time stamps.
  const double dtNow = 25569.0 + (static_cast<double>(now.seconds) + now.milliseconds / 1000.0) / 86400.0;
  m.strTime = SyslogTime(dtNow);
  m.strHost = m_strHost;
  m.strApp = "tracefwd";
  m.strProcId = std::to_string(platform::ProcessId());
  m.strMsgId = "lost";
  m.strSdId = m_strSdId;
  m.params.push_back({"lost", std::to_string(n), false});
  m.params.push_back({"overflow", std::to_string(nOverflow), false});
  m.params.push_back({"lapped", std::to_string(nLapped), false});
  m.strMsg = std::to_string(n) + " records lost";
  return m;
}

void Forwarder::OnEntry(const trace_area::TraceEntryView& entry) {
  m_nSeen.fetch_add(1, std::memory_order_relaxed);
  const TRACE_DATA& d = entry.data;
  std::u16string strName;
  // Done before the filters, so that a connect message that is itself filtered out still names the
  // process for its later entries.
  if (d.dwLevel == kTraceEngineLevel && ParseConnectMessage(entry.strMessage, &strName)) {
    m_names.Learn(d.dwProcessId, support::ToUtf8(strName));
  }
  // Needed even without a source filter, as the path also goes into the message.
  const std::u16string& strPath = m_paths.Of(d);
  if (!PassesFilters(m_options, entry, strPath)) return;
  m_nPassed.fetch_add(1, std::memory_order_relaxed);
  const SyslogMessage message =
      MessageOfEntry(entry, m_options.nFacility, m_strHost, m_names.Of(d.dwProcessId), strPath, m_strSdId);
  for (auto& pDestination : m_destinations) pDestination->Push(message);
}

void Forwarder::OnMissed(std::uint64_t n) {
  m_nMissed.fetch_add(n, std::memory_order_relaxed);
  for (auto& pDestination : m_destinations) pDestination->AddLapped(n);
}

bool Forwarder::Finish(Clock::time_point deadline) {
  bool bAll = true;
  // Finish stands before && so that it is called for each destination even after one has failed.
  // All share one point in time, not one time-out each.
  for (auto& pDestination : m_destinations) bAll = pDestination->Finish(deadline) && bAll;
  return bAll;
}

std::string Forwarder::CountersText() const {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "tracefwd: entries read %" PRIu64 ", forwarded %" PRIu64 ", missed %" PRIu64 "\n",
                m_nSeen.load(), m_nPassed.load(), m_nMissed.load());
  std::string out = buf;
  for (const auto& pDestination : m_destinations) {
    const DestinationCounters c = pDestination->Counters();
    std::snprintf(buf, sizeof buf,
                  ": sent %" PRIu64 ", lost %" PRIu64 ", reconnects %" PRIu64 ", queued %" PRIu64
                  " (%zu bytes), %s\n",
                  c.nSent, c.nLost, c.nReconnects, c.nQueued, c.nQueuedBytes,
                  c.bConnected ? "connected" : "not connected");
    // The name is added outside buf, so a long destination cannot crowd out the counters.
    out += "tracefwd: " + pDestination->Name() + buf;
  }
  return out;
}

}  // namespace tracefwd
