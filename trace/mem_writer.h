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

 private:
  CICommonWriterHost* m_pTraceWriter;
  CCommonTraceDataManager m_dataManager;
};
