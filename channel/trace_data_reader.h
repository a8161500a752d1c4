// The reader side of the shared trace data area as the notification loop
// sees it: where it takes entries from and where it hands them to. The loop
// knows these two interfaces only, not the manager that runs it.
#pragma once

#include <cstdint>

namespace trace_area {
// How a reader with a listener takes entries.
enum class ReaderRole {
  // The one reader the ring was designed for: it moves the shared read
  // offset, and writers that run over it push it on.
  kConsuming,
  // Reads along with a position of its own and moves nothing shared, so any
  // number of viewers (and one consuming reader) each get every entry.
  kViewer,
};
}  // namespace trace_area

// Implemented by a reader; called on the notification loop's thread, one
// entry at a time, in area order, with no lock held.
class CICommonTraceDataSink {
 public:
  // pEntry: the entry copy (size field first), dwOffset: its offset in the
  // area. A listener that keeps the copy sets pEntry to null and frees it
  // later with free (or FreeMessage). The result is not used.
  virtual bool OnTraceData(std::uint8_t*& pEntry, std::uint32_t dwOffset) = 0;

 protected:
  ~CICommonTraceDataSink() = default;
};

// What the loop reads from: implemented by the area's reader.
class CICommonTraceDataSource {
 public:
  // A private copy (malloc) of the next committed entry and its offset, or
  // null when there is none (or it cannot be read safely).
  virtual std::uint8_t* ReadNext(std::uint32_t& dwOffset) = 0;
  // How long the loop may sleep before it must look again without being
  // woken; platform::kInfinite when a wake-up will come.
  virtual std::uint32_t RetryDelayMs() const = 0;
  virtual trace_area::ReaderRole Role() const = 0;

 protected:
  ~CICommonTraceDataSource() = default;
};
