// A stand-in for the library behind the client header: it answers the
// lookups from a small fixed tree and records every Trace call, so that the
// header's work (formatting, conversion, per-call-site texts, the
// compile-time switch) can be checked call by call.
#pragma once

#include <commontracer/commontracer.h>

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

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::uint32_t mask_ = 0xFFFFFFFF;
  // Stands for the source table: its change counter first (it never
  // moves here), the sources from the offset of the root on.
  static constexpr std::size_t kRootOffset = 132;
  alignas(4) unsigned char table_[kRootOffset + 3] = {};
};

RecordingWriter& Recorder();

}  // namespace clienttest
