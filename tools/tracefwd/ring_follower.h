// Following the shared trace data area: every entry, in area order, handed
// to a sink on one thread, and the number of entries the follower missed
// because the writers went round the ring faster than it read.
//
// This is the only part of the forwarder that knows how the area is read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "channel/trace_data_manager.h"

namespace tracefwd {

class EntrySink {
 public:
  virtual void OnEntry(const trace_area::TraceEntryView& entry) = 0;
  virtual void OnMissed(std::uint64_t n) = 0;

 protected:
  ~EntrySink() = default;
};

class RingFollower {
 public:
  explicit RingFollower(EntrySink* pSink);
  ~RingFollower();
  RingFollower(const RingFollower&) = delete;
  RingFollower& operator=(const RingFollower&) = delete;

  // Attaches as a viewer with a position of its own (it takes nothing away
  // from other readers) and starts delivering on a thread of its own. With
  // bBacklog the entries already in the ring come first, otherwise only
  // those written from now on. False, with the reason, when the area cannot
  // be used.
  bool Start(bool bBacklog, std::string* pError);
  // Stops delivering; the entries committed by then are delivered first.
  // No call reaches the sink afterwards.
  void Stop();
  // Entries the writers ran over before they were read, and entries passed
  // because their writer ended before committing them (both reported lost).
  std::uint64_t Missed() const;
  std::uint64_t Passed() const;

 private:
  class Adapter;
  EntrySink* m_pSink;
  std::unique_ptr<Adapter> m_pAdapter;
  std::unique_ptr<CCommonTraceDataManager> m_pReader;
  std::uint64_t m_nMissed = 0, m_nPassed = 0;  // kept when the reader goes
};

}  // namespace tracefwd
