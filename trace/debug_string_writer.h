// The writer of output index 0: one text line per record to the debugger
// output.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/debug_output.h"
#include "trace/writer.h"
#include "trace/writer_host.h"

class CCommonDebugStringWriter final : public CICommonWriter {
 public:
  // Registers itself with its host under index 0.
  explicit CCommonDebugStringWriter(CICommonWriterHost* pTraceWriter);
  ~CCommonDebugStringWriter() override;

  void Write(const TRACE_DATA* pData, std::u16string_view strFile, std::u16string_view strFunction,
             std::u16string_view strMessage) override;

  // "[path][L]   message   [function,0xobject,0xthread][file,line]" with a
  // tab and a line feed; nothing when the line is too long to format.
  std::optional<std::u16string> BuildLine(const TRACE_DATA* pData, const char16_t* pszFile,
                                          const char16_t* pszFunction, const char16_t* pszMessage) const;

  // Formats into a buffer of 1024 × n + 1 characters for n = 1 … 11, taking
  // the first attempt that holds the whole text: the longest line is 11263
  // characters, a longer one gives nothing.
  static std::optional<std::u16string> FormatString(const char16_t* pszPattern, ...);
  // The attempt (1 … 11) whose buffer holds a text of that many characters;
  // 0 when none does.
  static unsigned FormatAttempt(std::size_t nLength);
  static constexpr std::size_t kFormatStep = 1024;
  static constexpr unsigned kFormatAttempts = 11;

  // The part of the path after its last '/' or '\'; the whole path without
  // one; null for null.
  static const char16_t* GetFileName(const char16_t* pszPath);

 private:
  CICommonWriterHost* m_pTraceWriter;
};
