// The output writer interface: one writer per output index turns a trace
// record into output. Writers are called only on the worker thread of their
// trace writer, one record at a time, so they keep no lock of their own.
#pragma once

#include <string>

#include "channel/trace_data.h"

class CICommonWriter {
 public:
  virtual ~CICommonWriter() = default;
  // One record: its head and the command's file path, function name and
  // message text.
  virtual void Write(const TRACE_DATA* pData, const std::u16string& strFile,
                     const std::u16string& strFunction, const std::u16string& strMessage) = 0;
};

// Output indexes, as the configuration selects them.
inline constexpr int kDebugStringWriterIndex = 0;
inline constexpr int kTextFileWriterIndex = 1;
inline constexpr int kMemWriterIndex = 2;
inline constexpr int kWriterCount = 3;
