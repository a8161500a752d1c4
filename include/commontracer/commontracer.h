// The binary interface of libcommontracer.so.
//
// The library exports one function, GetTraceWriter, which returns the
// process's single trace writer. A client calls it through the virtual
// table declared below: the order of the operations, their arguments and
// their results are fixed, so programs built against this header keep
// working with every build of the library.
//
// All text is UTF-16 and zero-terminated. The header-only convenience layer
// for C++ clients is <commontracer/trace.h>.
#pragma once

// Inline variables and std::string_view: stop here with a plain message
// rather than with errors deep inside the headers.
#if !defined(__cplusplus) || __cplusplus < 201703L
#error "commontracer: the client headers need C++17 or later (compile with -std=c++17 or newer)"
#else

#include <cstdint>

#if defined(__GNUC__)
#define COMMONTRACER_API __attribute__((visibility("default")))
#else
#define COMMONTRACER_API
#endif

// A trace source: one entry of the machine-wide source table. Clients only
// hold handles (addresses) and pass them back; the layout is the library's.
struct TRACE_SOURCE;

// Level bits. A record carries one of them; a level test may combine several
// (all of them must then be enabled).
inline constexpr std::uint32_t TRACE_LEVEL_ERROR = 1;
inline constexpr std::uint32_t TRACE_LEVEL_WARNING = 2;
inline constexpr std::uint32_t TRACE_LEVEL_INFO = 4;
inline constexpr std::uint32_t TRACE_LEVEL_CALL = 8;
inline constexpr std::uint32_t TRACE_LEVEL_DEBUG = 16;
inline constexpr std::uint32_t TRACE_LEVEL_HISTORY = 32;
// The level of the trace engine's own messages.
inline constexpr std::uint32_t TRACE_LEVEL_ENGINE = 0xFFFFFFFF;

// The slots of the virtual table, in this order, are the binary interface.
// As GCC and Clang lay it out (the Itanium C++ ABI), the virtual destructor
// takes two slots, so a binding written in another language finds, counting
// pointer-sized slots from the address the object's first word points to:
//   0 destructor (complete object)   5 IsLevelEnabled
//   1 destructor (deleting)          6 GetSourceId
//   2 GetSource                      7 GetSourcePath
//   3 GetSourceByPath                8 TraceEngineMessage
//   4 Trace
// (Before that address lie the offset to the top and the type information.)
// Calls use the platform's C calling convention with the object pointer as
// the first argument. A binding never calls the destructors.
class CCommonTraceWriter {
 protected:
  // The library owns the one trace writer of the process: clients never
  // create or delete it.
  virtual ~CCommonTraceWriter() = default;
  CCommonTraceWriter() = default;
  CCommonTraceWriter(const CCommonTraceWriter&) = delete;
  CCommonTraceWriter& operator=(const CCommonTraceWriter&) = delete;

 public:
  // The child of parent (the root when parent is null) whose key equals key
  // in its first three characters. An unknown key gives the parent itself
  // (the root for a null parent), so a lookup never fails for a valid key.
  // Null when key is null or there is no source table. Never creates a source.
  virtual TRACE_SOURCE* GetSource(const char16_t* key, TRACE_SOURCE* parent) = 0;

  // Walks the keys of path (split at '\' and '/') from the root, then looks up
  // the key of source below the node reached: that child, or the node itself.
  // Null when path or source is null, a key of the path is unknown, or there
  // is no source table.
  virtual TRACE_SOURCE* GetSourceByPath(const char16_t* path, TRACE_SOURCE* source) = 0;

  // Queues one record; the library adds the UTC time, the process id and the
  // thread id. The level is not tested here (see IsLevelEnabled). file and
  // function may be null (stored as empty strings); a null message is
  // traced as an empty string. The strings are copied before the call returns.
  virtual void Trace(TRACE_SOURCE* source, std::uint32_t level, std::uintptr_t object, std::int32_t line,
                     const char16_t* file, const char16_t* function, const char16_t* message) = 0;

  // True when every bit of level is set in the source's level mask. False
  // for a null source and when the machine-wide configuration is missing.
  // Cheap: no lock, no allocation.
  virtual bool IsLevelEnabled(TRACE_SOURCE* source, std::uint32_t level) = 0;

  // The source's id (its index in the source table); 0 for null and for an
  // address that is no source in use.
  virtual std::uint32_t GetSourceId(TRACE_SOURCE* source) = 0;

  // Stores in *out a copy of the key path of the source with that id (for
  // example PLT\PMP), allocated with malloc: the caller releases it with
  // free. *out is left untouched when no source is in use under that id.
  virtual void GetSourcePath(std::uint32_t id, char16_t** out) = 0;

  // Writes a message of the trace engine (level TRACE_LEVEL_ENGINE) to the
  // shared-memory channel, whatever output is configured.
  virtual void TraceEngineMessage(const char16_t* message) = 0;
};

// The process's trace writer, created at the first call; never null. Safe to
// call from any thread, at any time, the first call included.
extern "C" COMMONTRACER_API CCommonTraceWriter* GetTraceWriter();

#endif  // C++17
