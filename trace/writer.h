// The output writer interface: one writer per output index turns a trace
// record into output. Writers are called only on the worker thread of their
// trace writer, one record at a time, so they keep no lock of their own.
#pragma once

#include <string_view>

#include "channel/trace_data.h"

class CICommonWriter {
 public:
  virtual ~CICommonWriter() = default;
  // One record: its head and the command's file path, function name and
  // message text, each followed by a zero unit (the views may be read as C
  // strings, which stop at the first zero unit).
  virtual void Write(const TRACE_DATA* pData, std::u16string_view strFile, std::u16string_view strFunction,
                     std::u16string_view strMessage) = 0;
};

// Output indexes, as the configuration selects them.
inline constexpr int kDebugStringWriterIndex = 0;
inline constexpr int kTextFileWriterIndex = 1;
inline constexpr int kMemWriterIndex = 2;
inline constexpr int kWriterCount = 3;
