#include "trace/text_file_writer.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "config/tracer_config.h"
#include "platform/debug_output.h"
#include "platform/paths.h"
#include "support/datetime.h"
#include "support/tracer_log.h"
#include "support/text.h"
#include "trace/levels.h"
#include "trace/trace_writer.h"

namespace {
constexpr std::size_t kPathBuffer = 260;
}  // namespace

CCommonTextFileWriter::CCommonTextFileWriter(CCommonTraceWriterImpl* pTraceWriter,
                                             CCommonTracerConfigEx* pConfig)
    : m_pTraceWriter(pTraceWriter), m_pConfig(pConfig) {
  ResolveBasePath();
  if (m_pTraceWriter != nullptr) m_pTraceWriter->RegisterWriter(this, kTextFileWriterIndex);
}

void CCommonTextFileWriter::ResolveBasePath() {
  m_tNextResolve = std::chrono::steady_clock::now() + kFolderRetry;
  char16_t szName[kPathBuffer] = {};
  char16_t szModuleFolder[kPathBuffer] = {};
  if (!CCommonTracerConfigEx::GetProcessName(szName, kPathBuffer) ||
      !CCommonTracerConfigEx::GetModuleFolder(szModuleFolder, kPathBuffer)) {
    m_strMissingFolder.clear();
    return;
  }
  std::u16string strLogFolder = m_pConfig != nullptr ? m_pConfig->GetLogPath() : std::u16string();
  if (strLogFolder.empty()) strLogFolder = support::FormatW(u"%s/log", szModuleFolder);
  const std::u16string strProcessFolder = support::FormatW(u"%s/%s", strLogFolder.c_str(), szName);
  const std::u16string strTraceFolder = support::FormatW(u"%s/trace", strProcessFolder.c_str());
  // Each level is made only when the one above it exists (the last level
  // only, as ever): an application folder that appears later is used then.
  for (const std::u16string& strFolder : {strLogFolder, strProcessFolder, strTraceFolder}) {
    if (!CCommonTracerConfigEx::CheckFolder(strFolder.c_str(), true)) {
      m_strMissingFolder = strFolder;
      return;
    }
  }
  m_strMissingFolder.clear();
  m_cstrBasePath = support::FormatW(u"%s/%s", strTraceFolder.c_str(), szName);
}

void CCommonTextFileWriter::ReportNoFolder() {
  if (m_bReportedNoFolder) return;
  m_bReportedNoFolder = true;
  char16_t szName[kPathBuffer] = {};
  CCommonTracerConfigEx::GetProcessName(szName, kPathBuffer);
  const std::u16string strMessage = support::FormatW(
      u"CCommonTextFileWriter::Write() \t Process '%s' (%u) cannot create its log folder %s: "
      u"its text file records are lost until the folder can be made (tried again every second)",
      szName, static_cast<unsigned>(platform::ProcessId()),
      m_strMissingFolder.empty() ? u"(no process name or executable folder)" : m_strMissingFolder.c_str());
  // The diagnostic log copies its messages to the debug output when it is
  // on; otherwise the debug output alone gets it.
  support::CCommonTracerLog& log = support::CCommonTracerLog::Instance();
  if (log.IsEnabled()) {
    log.Write(strMessage);
  } else {
    platform::OutputDebugText(support::ToUtf8(strMessage) + "\n");
  }
}

CCommonTextFileWriter::~CCommonTextFileWriter() {
  CloseFile();
  m_pTraceWriter = nullptr;
}

void CCommonTextFileWriter::Write(const TRACE_DATA* pData, const std::u16string& /*strFile*/,
                                  const std::u16string& strFunction,
                                  const std::u16string& strMessage) {
  if (m_pTraceWriter == nullptr || pData == nullptr) return;
  if (!EnsureFile()) {  // the record is lost; the next one tries again
    if (m_cstrBasePath.empty()) ReportNoFolder();
    return;
  }

  const char16_t chLetter = FileLevelLetter(pData->dwLevel);
  const std::u16string strStamp = FormatTimeStamp(CCommonDateTime(pData->dtTime, 0), false);
  char16_t* pszPath = nullptr;
  m_pTraceWriter->GetSourcePath(pData->dwSourceId, &pszPath);
  ++m_nLineCounter;
  // The object value is shown as a 32-bit pointer: eight upper-case digits.
  const std::u16string strLine = support::FormatW(
      u"%7u; %s; %5u; %5u; [0x%08X]; %-7s; %c; %s; \"%s\"\n", m_nLineCounter, strStamp.c_str(),
      pData->dwProcessId, pData->dwThreadId, pData->pObject, pszPath, static_cast<int>(chLetter),
      strFunction.c_str(), strMessage.c_str());
  std::free(pszPath);
  // Text mode as the log files have always had it: every LF is stored as
  // CR LF. One write per line, so the line is in the file when Write returns.
  const std::string strBytes = platform::ToTextMode(support::ToUtf8(strLine));
  m_pFile->Write(strBytes.data(), strBytes.size());
}

std::u16string CCommonTextFileWriter::FormatTimeStamp(const CCommonDateTime& dtTime, bool bLocal) {
  const std::u16string strMilliSeconds =
      bLocal ? support::FormatW(u"%03d", static_cast<int>(dtTime.GetLocalMilliSecond(nullptr)))
             : support::FormatW(u"%03dZ", static_cast<int>(dtTime.GetMilliSecond()));
  return dtTime.Format(u"%Y-%m-%dT%H:%M:%S.", bLocal ? 1 : 0) + strMilliSeconds;
}

std::u16string CCommonTextFileWriter::LogFileName(const std::u16string& strBasePath,
                                                  std::uint32_t nIndex) {
  return support::FormatW(u"%s_%04d.log", strBasePath.c_str(), static_cast<int>(nIndex));
}

bool CCommonTextFileWriter::FileEntry::operator<(const FileEntry& other) const {
  if (time != other.time) return time < other.time;
  if (nWriteOrder != other.nWriteOrder) return nWriteOrder < other.nWriteOrder;
  return nIndex < other.nIndex;
}

bool CCommonTextFileWriter::EnsureFile() {
  if (m_pFile != nullptr && m_pConfig != nullptr) {
    // Compared whole: a position past 4 GiB cut to 32 bits would look small
    // again, and the file would never be left.
    const std::int64_t nPosition = m_pFile->Tell();
    if (nPosition >= 0 && nPosition < static_cast<std::int64_t>(m_pConfig->GetMaxFileSize())) {
      return true;
    }
  }
  return OpenNextFile();
}

bool CCommonTextFileWriter::OpenNextFile() {
  CloseFile();
  if (m_cstrBasePath.empty() && std::chrono::steady_clock::now() >= m_tNextResolve) ResolveBasePath();
  const std::uint32_t nCount =
      m_pConfig != nullptr ? std::min(m_pConfig->GetFileCount(), kMaxFileCount) : 0;
  if (nCount != 0 && !m_cstrBasePath.empty()) {
    CollectFileTimes(nCount);
    for (const FileEntry& entry : m_setFiles) {
      auto pFile = std::make_unique<platform::File>();
      const std::string strPath = support::ToUtf8(LogFileName(m_cstrBasePath, entry.nIndex));
      // Open without truncating and lock before emptying it: a file that
      // another process (of the same name) is writing is skipped, never
      // truncated under it.
      if (!pFile->Open(strPath, platform::File::Mode::kCreate, 0666)) continue;
      if (!pFile->TryLockExclusive()) continue;
      if (!pFile->Truncate(0) || !pFile->Seek(0)) continue;
      m_pFile = std::move(pFile);
      m_nOpenIndex = entry.nIndex;
      m_mapWriteOrder[entry.nIndex] = ++m_nOpenings;
      break;
    }
    m_setFiles.clear();
  }
  return m_pFile != nullptr;
}

void CCommonTextFileWriter::CollectFileTimes(std::uint32_t nCount) {
  m_setFiles.clear();
  for (std::uint32_t nIndex = 0; nIndex < nCount; ++nIndex) {
    FileEntry entry{GetLastWriteTime(nIndex), 0, nIndex};
    const auto it = m_mapWriteOrder.find(nIndex);
    if (it != m_mapWriteOrder.end()) entry.nWriteOrder = it->second;
    // The file just filled is the most recently written one, whatever its
    // (coarse) time says: reusing it would throw away what it holds.
    if (nIndex == m_nClosedIndex && nCount > 1) {
      entry.time = {std::numeric_limits<std::int64_t>::max(), 0};
    }
    m_setFiles.insert(entry);
  }
}

platform::FileTime CCommonTextFileWriter::GetLastWriteTime(std::uint32_t nIndex) const {
  // A missing or unreadable file has time 0: it comes before every real time.
  platform::FileTime time;
  if (!platform::GetLastWriteTime(support::ToUtf8(LogFileName(m_cstrBasePath, nIndex)), &time)) {
    return {};
  }
  return time;
}

void CCommonTextFileWriter::CloseFile() {
  if (m_pFile == nullptr) return;
  m_pFile.reset();
  m_nClosedIndex = m_nOpenIndex;
  m_nOpenIndex = kNoFile;
}
