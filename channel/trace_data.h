// The record head: the fixed 40-byte part of every trace record. The trace
// command fills it and the shared trace data area stores it unchanged, so
// its bytes are a machine-wide format read by outside viewers.
#pragma once

#include <cstddef>
#include <cstdint>

// Level value of the trace engine's own messages.
constexpr std::uint32_t kTraceEngineLevel = 0xFFFFFFFF;

struct TRACE_DATA {
  std::uint32_t dwSourceId;  // index of the trace source, 0 for none
  std::uint32_t dwReserved;  // always 0 (high half of a 64-bit source id)
  double dtTime;             // OLE Automation date, UTC, milliseconds included
  std::uint32_t dwProcessId;
  std::uint32_t dwLevel;  // one level bit, or kTraceEngineLevel
  std::uint32_t pObject;  // low 32 bits of the caller's object value
  std::uint32_t dwThreadId;
  std::int32_t nLine;
  std::uint32_t dwPadding;  // always 0
};

// The layout is shared between processes of both targets (x86-64 and i386,
// where a double in a struct is only 4-aligned): every offset is fixed here.
static_assert(sizeof(double) == 8);
static_assert(sizeof(TRACE_DATA) == 40);
static_assert(offsetof(TRACE_DATA, dwSourceId) == 0);
static_assert(offsetof(TRACE_DATA, dwReserved) == 4);
static_assert(offsetof(TRACE_DATA, dtTime) == 8);
static_assert(offsetof(TRACE_DATA, dwProcessId) == 16);
static_assert(offsetof(TRACE_DATA, dwLevel) == 20);
static_assert(offsetof(TRACE_DATA, pObject) == 24);
static_assert(offsetof(TRACE_DATA, dwThreadId) == 28);
static_assert(offsetof(TRACE_DATA, nLine) == 32);
static_assert(offsetof(TRACE_DATA, dwPadding) == 36);
