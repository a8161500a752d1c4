#include "trace/trace_command.h"

#include "config/allocation_table.h"
#include "platform/paths.h"
#include "support/datetime.h"
#include "trace/writer.h"

namespace {
const char16_t* OrEmpty(const char16_t* psz) { return psz != nullptr ? psz : u""; }
}  // namespace

CCommonTraceCmd::CCommonTraceCmd(CICommonWriter* pWriter, const TRACE_SOURCE* pSource,
                                 std::uint32_t dwLevel, std::uintptr_t object, std::int32_t nLine,
                                 const char16_t* pszFile, const char16_t* pszFunction,
                                 const char16_t* pszMessage)
    : m_strFile(OrEmpty(pszFile)),
      m_strFunction(OrEmpty(pszFunction)),
      m_strMessage(OrEmpty(pszMessage)),
      m_data{},
      m_pWriter(pWriter) {
  const CCommonDateTime dtNow;
  m_data.dwSourceId = pSource != nullptr ? GetSourceIndex(pSource) : 0;
  m_data.dwReserved = 0;
  m_data.dtTime = dtNow.GetDateTime(true);
  m_data.dwProcessId = platform::ProcessId();
  m_data.dwLevel = dwLevel;
  // The record head keeps the low 32 bits: its format is fixed.
  m_data.pObject = static_cast<std::uint32_t>(object);
  m_data.dwThreadId = platform::ThreadId();
  m_data.nLine = nLine;
  m_data.dwPadding = 0;
}

CCommonTraceCmd::~CCommonTraceCmd() { m_pWriter = nullptr; }

void CCommonTraceCmd::Execute() {
  if (m_pWriter == nullptr) return;
  // Nothing may escape into the worker's loop; a writer that runs out of
  // memory loses this one record.
  try {
    m_pWriter->Write(&m_data, m_strFile, m_strFunction, m_strMessage);
  } catch (...) {
  }
}
