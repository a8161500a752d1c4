// The forwarder: every entry that passes the filters becomes one syslog
// message for each destination; entries the ring's reader missed are
// reported to each of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/tracefwd/destination.h"
#include "tools/tracefwd/options.h"
#include "tools/tracefwd/ring_follower.h"

class CCommonTracerConfigEx;

namespace tracefwd {

// Whether an entry passes the level, process and source filters; strPath is
// the key path of its source (engine messages pass the source filter).
bool PassesFilters(const Options& options, const trace_area::TraceEntryView& entry,
                   std::u16string_view strPath);

// The process name in an engine message ">>> Process 'NAME' (PID) connected
// to Trace Engine <<<"; false for any other text.
bool ParseConnectMessage(std::u16string_view strMessage, std::u16string* pName);

// Names of processes by id: learnt from their connect messages, else asked
// of the system while the process runs; empty when neither knows.
class ProcessNames {
 public:
  void Learn(std::uint32_t pid, const std::string& strName);
  const std::string& Of(std::uint32_t pid);

 private:
  std::unordered_map<std::uint32_t, std::string> m_names;
};

// The key paths of sources by id, read from the shared configuration area
// (only opened, never created), kept for a second at most since the tree
// may change, and the area let go of when the cache is dropped.
class SourcePaths {
 public:
  SourcePaths();
  ~SourcePaths();
  SourcePaths(const SourcePaths&) = delete;
  SourcePaths& operator=(const SourcePaths&) = delete;
  const std::u16string& Of(const TRACE_DATA& data);

 private:
  std::unique_ptr<CCommonTracerConfigEx> m_pConfig;
  bool m_bOpen = false;
  std::unordered_map<std::uint32_t, std::u16string> m_paths;
  std::chrono::steady_clock::time_point m_since;
};

class Forwarder : public EntrySink {
 public:
  explicit Forwarder(const Options& options);
  ~Forwarder();

  void Start();
  void OnEntry(const trace_area::TraceEntryView& entry) override;
  void OnMissed(std::uint64_t n) override;
  // Sends what is queued, at most until the deadline; true when all of it
  // went out.
  bool Finish(std::chrono::steady_clock::time_point deadline);

  // "tracefwd: …" lines: entries seen and passed, and per destination.
  std::string CountersText() const;
  const std::vector<std::unique_ptr<Destination>>& Destinations() const { return m_destinations; }
  // False with a message when a destination cannot be parsed.
  bool Configure(std::string* pError);

  SyslogMessage LossMessage(std::uint64_t n, std::uint64_t nOverflow, std::uint64_t nLapped) const;

 private:
  const Options& m_options;
  std::string m_strHost;
  std::string m_strSdId;
  std::vector<std::unique_ptr<Destination>> m_destinations;
  ProcessNames m_names;
  SourcePaths m_paths;
  std::atomic<std::uint64_t> m_nSeen{0};
  std::atomic<std::uint64_t> m_nPassed{0};
  std::atomic<std::uint64_t> m_nMissed{0};
};

}  // namespace tracefwd
