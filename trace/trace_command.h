// One trace record on its way from a client's call to a writer: built on the
// caller's thread (the strings copied, the time and ids taken), executed once
// on the worker thread.
#pragma once

#include <cstdint>
#include <string>

#include "channel/trace_data.h"
#include "thread/thread_command.h"

class CICommonWriter;
struct TRACE_SOURCE;

class CCommonTraceCmd final : public CCommonThreadCommand {
 public:
  // file and function may not be null (the trace writer passes "" for none);
  // a null message is taken as an empty one.
  CCommonTraceCmd(CICommonWriter* pWriter, const TRACE_SOURCE* pSource, std::uint32_t dwLevel,
                  std::uintptr_t object, std::int32_t nLine, const char16_t* pszFile,
                  const char16_t* pszFunction, const char16_t* pszMessage);
  ~CCommonTraceCmd() override;

  // Hands the record to the writer; a command without one does nothing.
  void Execute() override;

  const TRACE_DATA& GetData() const { return m_data; }
  const std::u16string& GetFile() const { return m_strFile; }
  const std::u16string& GetFunction() const { return m_strFunction; }
  const std::u16string& GetMessage() const { return m_strMessage; }

 private:
  std::u16string m_strFile;
  std::u16string m_strFunction;
  std::u16string m_strMessage;
  TRACE_DATA m_data;
  CICommonWriter* m_pWriter;
};
