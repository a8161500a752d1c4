// A stand-in for the library behind the client header: it answers the
// lookups from a small fixed tree and records every Trace call, so that the
// header's work (formatting, conversion, per-call-site texts, the
// compile-time switch) can be checked call by call.
#pragma once

#include <commontracer/commontracer.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace clienttest {

struct Call {
  std::uint32_t level;
  std::uintptr_t object;
  std::int32_t line;
  const char16_t* file_pointer;
  const char16_t* function_pointer;
  std::u16string file, function, message;
  std::thread::id thread;
};

class RecordingWriter final : public CCommonTraceWriter {
 public:
  RecordingWriter() { table_[4] = 0x07; }  // slots 0 to 2 in use

  // The sources PLT and PLT\PMP below the root; the mask says which levels
  // are on for all of them.
  TRACE_SOURCE* GetSource(const char16_t* key, TRACE_SOURCE* parent) override;
  TRACE_SOURCE* GetSourceByPath(const char16_t*, TRACE_SOURCE*) override { return nullptr; }
  void Trace(TRACE_SOURCE* source, std::uint32_t level, std::uintptr_t object, std::int32_t line,
             const char16_t* file, const char16_t* function, const char16_t* message) override;
  bool IsLevelEnabled(TRACE_SOURCE* source, std::uint32_t level) override;
  std::uint32_t GetSourceId(TRACE_SOURCE* source) override;
  void GetSourcePath(std::uint32_t, char16_t**) override {}
  void TraceEngineMessage(const char16_t*) override {}

  void SetMask(std::uint32_t mask) { mask_ = mask; }
  std::vector<Call> Take();
  // The GetSource calls so far.
  int Lookups() const { return lookups_.load(); }
  // The bytes of the stand-in table (counter, bitmap, slots), for editing
  // it in place as an outside editor of the area would.
  unsigned char* Table() { return table_; }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::uint32_t mask_ = 0xFFFFFFFF;
  std::atomic<int> lookups_{0};
  // Stands for the source table, placed in its area as the library's is (at
  // offset 20): its change counter first (it never moves here), the bitmap
  // of slots in use, the slots of the root, PLT and PMP from the offset of
  // the root on.
  static constexpr std::size_t kTableOffset = 20;
  static constexpr std::size_t kRootOffset = 132;
  static constexpr std::size_t kSlotSize = 160;
  alignas(8) unsigned char area_[kTableOffset + kRootOffset + 3 * kSlotSize] = {};
  unsigned char* const table_ = area_ + kTableOffset;
};

RecordingWriter& Recorder();

}  // namespace clienttest
