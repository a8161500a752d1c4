/*
 * Serves trace sources out of a small byte table and copies each Trace call into a list that Take
 * empties. GetTraceWriter and Recorder return the same object, so a test reads what the traced
 * code wrote. The mutex guards only that list.
 */
#include "recording_writer.h"

#include <utility>

namespace clienttest {

TRACE_SOURCE* RecordingWriter::GetSource(const char16_t* key, TRACE_SOURCE* parent) {
  ++lookups_;
  if (key == nullptr) return nullptr;
  // The tree PLT\PMP below the root; an unknown key gives the parent, as
  // the library's lookup does.
  unsigned char* const root = table_ + kRootOffset;
  unsigned char* node = parent == nullptr ? root : reinterpret_cast<unsigned char*>(parent);
  const std::u16string_view k(key);
  if (node == root && k == u"PLT") return reinterpret_cast<TRACE_SOURCE*>(root + kSlotSize);
  if (node == root + kSlotSize && k == u"PMP") return reinterpret_cast<TRACE_SOURCE*>(root + 2 * kSlotSize);
  return reinterpret_cast<TRACE_SOURCE*>(node);
}

void RecordingWriter::Trace(TRACE_SOURCE*, std::uint32_t level, std::uintptr_t object, std::int32_t line,
                            const char16_t* file, const char16_t* function, const char16_t* message) {
  // The copied texts outlive the caller's buffers; the pointers kept beside them still tell which
  // buffer was passed.
  Call call{level, object, line, file, function, file, function, message, std::this_thread::get_id()};
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

bool RecordingWriter::IsLevelEnabled(TRACE_SOURCE* source, std::uint32_t level) {
  // All bits of level must be on: mask 0x3 with level 0x5 leaves 0x1, so false.
  return source != nullptr && (mask_ & level) == level;
}

std::uint32_t RecordingWriter::GetSourceId(TRACE_SOURCE* source) {
  // PMP lies 320 bytes past the root, so its id is 320 / 160 = 2.
  return static_cast<std::uint32_t>((reinterpret_cast<unsigned char*>(source) - (table_ + kRootOffset)) /
                                    kSlotSize);
}

std::vector<Call> RecordingWriter::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(calls_, {});
}

RecordingWriter& Recorder() {
  static RecordingWriter writer;
  return writer;
}

}  // namespace clienttest

extern "C" CCommonTraceWriter* GetTraceWriter() { return &clienttest::Recorder(); }
