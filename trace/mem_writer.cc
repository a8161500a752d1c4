#include "trace/mem_writer.h"

#include "trace/trace_writer.h"

CCommonMemWriter::CCommonMemWriter(CCommonTraceWriterImpl* pTraceWriter)
    : m_pTraceWriter(pTraceWriter), m_dataManager(nullptr) {
  if (m_pTraceWriter != nullptr) m_pTraceWriter->RegisterWriter(this, kMemWriterIndex);
}

CCommonMemWriter::~CCommonMemWriter() { m_pTraceWriter = nullptr; }

void CCommonMemWriter::Write(const TRACE_DATA* pData, std::u16string_view strFile,
                             std::u16string_view strFunction, std::u16string_view strMessage) {
  if (m_pTraceWriter == nullptr) return;
  // A record the area cannot take is lost without notice.
  (void)m_dataManager.Write(pData, strFile, strFunction, strMessage);
}
