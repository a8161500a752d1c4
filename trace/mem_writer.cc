#include "trace/mem_writer.h"

CCommonMemWriter::CCommonMemWriter(CICommonWriterHost* pTraceWriter)
    : m_pTraceWriter(pTraceWriter), m_dataManager(nullptr) {
  if (m_pTraceWriter != nullptr) m_pTraceWriter->RegisterWriter(this, kMemWriterIndex);
}

CCommonMemWriter::~CCommonMemWriter() { m_pTraceWriter = nullptr; }

void CCommonMemWriter::Write(const TRACE_DATA* pData, std::u16string_view strFile,
                             std::u16string_view strFunction, std::u16string_view strMessage) {
  if (m_pTraceWriter == nullptr) return;
  // A record the area cannot take is lost; one lost because a mutex of the
  // area stayed held past its bound is counted with the drops, so that the
  // next drop report tells of it.
  const std::uint64_t nLostBefore = m_dataManager.LostRecords();
  if (!m_dataManager.Write(pData, strFile, strFunction, strMessage) &&
      m_dataManager.LostRecords() != nLostBefore) {
    m_pTraceWriter->CountDroppedRecord();
  }
}
