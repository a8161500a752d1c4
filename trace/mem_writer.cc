#include "trace/mem_writer.h"

#include "trace/drop_report.h"

CCommonMemWriter::CCommonMemWriter(CICommonWriterHost* pTraceWriter)
    : m_pTraceWriter(pTraceWriter), m_dataManager(nullptr) {
  if (m_pTraceWriter != nullptr) m_pTraceWriter->RegisterWriter(this, kMemWriterIndex);
}

CCommonMemWriter::~CCommonMemWriter() { m_pTraceWriter = nullptr; }

void CCommonMemWriter::Write(const TRACE_DATA* pData, std::u16string_view strFile,
                             std::u16string_view strFunction, std::u16string_view strMessage) {
  if (m_pTraceWriter == nullptr) return;
  // Every record the area does not take is lost (its mutex held past its
  // bound, the area not to be made, the file cut short, an entry too large)
  // and counted with the drops.
  if (!m_dataManager.Write(pData, strFile, strFunction, strMessage)) {
    m_pTraceWriter->CountDroppedRecord();
    return;
  }
  // The area takes records again: what was lost is told now, not at a
  // later trace call that a process on its way out never makes.
  ReportDrops(*pData);
}

void CCommonMemWriter::ReportDrops(const TRACE_DATA& basis) {
  if (m_pTraceWriter == nullptr) return;
  const std::int32_t nDropped = m_pTraceWriter->TakeDroppedRecords();
  if (nDropped == 0) return;
  TRACE_DATA head = basis;
  head.dwSourceId = 0;
  head.dwLevel = kTraceEngineLevel;
  head.pObject = static_cast<std::uint32_t>(m_pTraceWriter->EngineObject());
  head.nLine = 0;
  char16_t szReport[kDropReportSize];
  FormatDropReport(nDropped, szReport);
  // A report the area does not take is no record of a client's: not counted
  // itself, its count goes into the next one.
  if (!m_dataManager.Write(&head, u"", u"", szReport)) m_pTraceWriter->ReturnDroppedRecords(nDropped);
}
