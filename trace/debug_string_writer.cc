#include "trace/debug_string_writer.h"

#include <cstdarg>
#include <cstdlib>

#include "platform/debug_output.h"
#include "support/text.h"
#include "trace/levels.h"

CCommonDebugStringWriter::CCommonDebugStringWriter(CICommonWriterHost* pTraceWriter)
    : m_pTraceWriter(pTraceWriter) {
  if (m_pTraceWriter != nullptr) m_pTraceWriter->RegisterWriter(this, kDebugStringWriterIndex);
}

CCommonDebugStringWriter::~CCommonDebugStringWriter() { m_pTraceWriter = nullptr; }

void CCommonDebugStringWriter::Write(const TRACE_DATA* pData, std::u16string_view strFile,
                                     std::u16string_view strFunction, std::u16string_view strMessage) {
  if (m_pTraceWriter == nullptr) return;
  std::optional<std::u16string> line =
      BuildLine(pData, strFile.data(), strFunction.data(), strMessage.data());
  if (line) platform::OutputDebugText(support::ToUtf8(*line), LevelPriority(pData->dwLevel));
}

std::optional<std::u16string> CCommonDebugStringWriter::BuildLine(const TRACE_DATA* pData,
                                                                  const char16_t* pszFile,
                                                                  const char16_t* pszFunction,
                                                                  const char16_t* pszMessage) const {
  if (m_pTraceWriter == nullptr || pData == nullptr) return std::nullopt;
  const char16_t chLetter = DebugLevelLetter(pData->dwLevel);
  const char16_t* pszFileName = GetFileName(pszFile);
  // Stays null when no source is in use under the id: the line then shows
  // "(null)", as the formatting prints a null string.
  char16_t* pszPath = nullptr;
  m_pTraceWriter->GetSourcePath(pData->dwSourceId, &pszPath);
  std::optional<std::u16string> line =
      FormatString(u"[%s][%c]   %s   [%s,0x%x,0x%x][%s,%d]\t\n", pszPath, static_cast<int>(chLetter),
                   pszMessage, pszFunction, pData->pObject, pData->dwThreadId, pszFileName, pData->nLine);
  std::free(pszPath);
  return line;
}

unsigned CCommonDebugStringWriter::FormatAttempt(std::size_t nLength) {
  // Attempt n formats with a limit of 1024 × n characters, the terminator
  // included, so it holds 1024 × n − 1 characters.
  for (unsigned n = 1; n <= kFormatAttempts; ++n) {
    // 1023 characters fit attempt 1 and 1024 need attempt 2; 11263 still fit attempt 11, and 11264
    // fit none.
    if (nLength <= kFormatStep * n - 1) return n;
  }
  return 0;
}

std::optional<std::u16string> CCommonDebugStringWriter::FormatString(const char16_t* pszPattern, ...) {
  if (pszPattern == nullptr) return std::nullopt;
  va_list args;
  va_start(args, pszPattern);
  std::u16string text = support::VFormatW(pszPattern, args);
  va_end(args);
  // One formatting pass gives the length; the growth rule then decides
  // whether an attempt would have held it.
  if (FormatAttempt(text.size()) == 0) return std::nullopt;
  return text;
}

// The result points into the argument and lives no longer than it. Each separator moves the start
// on, so "a/b\c.cc" gives "c.cc", and a path ending in a separator gives an empty string.
const char16_t* CCommonDebugStringWriter::GetFileName(const char16_t* pszPath) {
  if (pszPath == nullptr) return nullptr;
  const char16_t* pszName = pszPath;
  for (const char16_t* p = pszPath; *p != u'\0'; ++p) {
    if (*p == u'\\' || *p == u'/') pszName = p + 1;
  }
  return pszName;
}
