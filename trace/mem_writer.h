// The writer of output index 2: every record goes unchanged into the
// machine-wide shared trace data area, where a trace viewer reads it. The
// trace engine's own messages always come here.
#pragma once

#include <string>

#include "channel/trace_data_manager.h"
#include "trace/writer.h"
#include "trace/writer_host.h"

class CCommonMemWriter final : public CICommonWriter {
 public:
  // Registers itself under index 2. The area is mapped at the first Write.
  explicit CCommonMemWriter(CICommonWriterHost* pTraceWriter);
  ~CCommonMemWriter() override;

  void Write(const TRACE_DATA* pData, std::u16string_view strFile, std::u16string_view strFunction,
             std::u16string_view strMessage) override;
  // Writes the report of the records the host has counted as dropped, if
  // any, with the time and ids of basis; the count stays for the next
  // report when the area does not take it.
  void ReportDrops(const TRACE_DATA& basis);

 private:
  CICommonWriterHost* m_pTraceWriter;
  CCommonTraceDataManager m_dataManager;
};
