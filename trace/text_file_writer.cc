#include "trace/text_file_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string_view>

#include "config/tracer_config.h"
#include "platform/debug_output.h"
#include "platform/paths.h"
#include "platform/utf.h"
#include "support/datetime.h"
#include "support/text.h"
#include "support/tracer_log.h"
#include "trace/levels.h"

namespace {
constexpr std::size_t kPathBuffer = 260;
}  // namespace

CCommonTextFileWriter::CCommonTextFileWriter(CICommonWriterHost* pTraceWriter, CCommonTracerConfigEx* pConfig)
    : m_pTraceWriter(pTraceWriter), m_pConfig(pConfig) {
  ResolveBasePath();
  if (m_pTraceWriter != nullptr) m_pTraceWriter->RegisterWriter(this, kTextFileWriterIndex);
}

void CCommonTextFileWriter::ResolveBasePath() {
  m_tNextResolve = std::chrono::steady_clock::now() + kFolderRetry;
  // The whole paths: an executable deep in the folders must not lose its records.
  std::u16string strName;
  std::u16string strModuleFolder;
  if (!CCommonTracerConfigEx::GetProcessName(strName) ||
      !CCommonTracerConfigEx::GetModuleFolder(strModuleFolder)) {
    m_strMissingFolder.clear();
    return;
  }
  const char16_t* szName = strName.c_str();
  std::u16string strLogFolder = m_pConfig != nullptr ? m_pConfig->GetLogPath() : std::u16string();
  if (strLogFolder.empty()) strLogFolder = strModuleFolder + u"/log";
  const std::u16string strProcessFolder = support::FormatW(u"%s/%s", strLogFolder.c_str(), szName);
  const std::u16string strTraceFolder = support::FormatW(u"%s/trace", strProcessFolder.c_str());
  // Each level is made only when the one above it exists (the last level
  // only, as ever): an application folder that appears later is used then.
  for (const std::u16string& strFolder : {strLogFolder, strProcessFolder, strTraceFolder}) {
    // Every account that traces the program writes its own files there.
    if (!CCommonTracerConfigEx::CheckFolder(strFolder.c_str(), true, &m_strRefusedFolder, true)) {
      m_strMissingFolder = strFolder;
      return;
    }
  }
  m_strMissingFolder.clear();
  m_strRefusedFolder.clear();
  m_cstrBasePath = support::FormatW(u"%s/%s", strTraceFolder.c_str(), szName);
}

void CCommonTextFileWriter::ReportNoFolder() {
  if (m_bReportedNoFolder) return;
  m_bReportedNoFolder = true;
  char16_t szName[kPathBuffer] = {};
  CCommonTracerConfigEx::GetProcessName(szName, kPathBuffer);
  const std::u16string strMessage =
      m_strRefusedFolder.empty()
          ? support::FormatW(
                u"CCommonTextFileWriter::Write() \t Process '%s' (%u) cannot create its log folder %s: "
                u"its text file records are lost until the folder can be made (tried again every second)",
                szName, static_cast<unsigned>(platform::ProcessId()),
                m_strMissingFolder.empty() ? u"(no process name or executable folder)"
                                           : m_strMissingFolder.c_str())
          : support::FormatW(
                u"CCommonTextFileWriter::Write() \t Process '%s' (%u) refuses its log folder %s: %s; "
                u"its text file records are lost until the folder can be used (tried again every second)",
                szName, static_cast<unsigned>(platform::ProcessId()), m_strMissingFolder.c_str(),
                m_strRefusedFolder.c_str());
  // The diagnostic log copies its messages to the debug output when it is
  // on; otherwise the debug output alone gets it.
  support::CCommonTracerLog& log = support::CCommonTracerLog::Instance();
  if (log.IsEnabled()) {
    log.Write(strMessage);
  } else {
    platform::OutputDebugText(support::ToUtf8(strMessage) + "\n", platform::DebugPriority::kWarning);
  }
}

void CCommonTextFileWriter::ReportUnwritableFolder() {
  if (m_bReportedUnwritable) return;
  m_bReportedUnwritable = true;
  char16_t szName[kPathBuffer] = {};
  CCommonTracerConfigEx::GetProcessName(szName, kPathBuffer);
  const std::u16string strFolder = m_cstrBasePath.substr(0, m_cstrBasePath.rfind(u'/'));
  const std::u16string strMessage = support::FormatW(
      u"CCommonTextFileWriter::Write() \t Process '%s' (%u) cannot write its log files in %s: %s; "
      u"its text file records are lost until it can (tried again every second)",
      szName, static_cast<unsigned>(platform::ProcessId()), strFolder.c_str(), m_strUnwritable.c_str());
  support::CCommonTracerLog& log = support::CCommonTracerLog::Instance();
  if (log.IsEnabled()) {
    log.Write(strMessage);
  } else {
    platform::OutputDebugText(support::ToUtf8(strMessage) + "\n", platform::DebugPriority::kWarning);
  }
}

CCommonTextFileWriter::~CCommonTextFileWriter() {
  CloseFile();
  m_pTraceWriter = nullptr;
}

void CCommonTextFileWriter::Write(const TRACE_DATA* pData, std::u16string_view /*strFile*/,
                                  std::u16string_view strFunction, std::u16string_view strMessage) {
  if (m_pTraceWriter == nullptr || pData == nullptr) return;
  if (!EnsureFile()) {  // the record is lost; the next one tries again
    if (m_cstrBasePath.empty()) {
      ReportNoFolder();
    } else if (!m_strUnwritable.empty()) {
      ReportUnwritableFolder();
    }
    return;
  }

  ++m_nLineCounter;
  // The line as "%7u; %s; %5u; %5u; [0x%08X]; %-7s; %c; %s; \"%s\"\n" of the
  // counter, the time stamp, the ids, the object as a 32-bit pointer, the
  // source path, the level letter, the function and the message, in UTF-8,
  // with every LF stored as CR LF (text mode, as the log files have always
  // had it). Formatted straight into one buffer that every line reuses.
  std::string& out = m_strPending;
  const std::size_t nStart = out.size();
  AppendNumber(out, m_nLineCounter, 7);
  out += "; ";
  AppendTimeStamp(out, pData->dtTime);
  out += "; ";
  AppendNumber(out, pData->dwProcessId, 5);
  out += "; ";
  AppendNumber(out, pData->dwThreadId, 5);
  out += "; [0x";
  AppendHex8(out, pData->pObject);
  out += "]; ";
  AppendSourcePath(out, pData->dwSourceId);
  out += "; ";
  // A letter or '?'; worked out once per level in a row (a logarithm).
  if (pData->dwLevel != m_dwLetterLevel || m_chLetter == 0) {
    m_dwLetterLevel = pData->dwLevel;
    m_chLetter = static_cast<char>(FileLevelLetter(pData->dwLevel));
  }
  out += m_chLetter;
  out += "; ";
  AppendText(out, strFunction);
  out += "; \"";
  AppendText(out, strMessage);
  out += "\"\r\n";
  m_vLineEnds.push_back(out.size());
  m_nPosition += static_cast<std::int64_t>(out.size() - nStart);
  // On the worker the lines of a batch go out in one write at its end
  // (OnBatchEnd), before the batch's last record counts as finished and
  // before a synchronous caller is released; called elsewhere, the line is
  // in the file when Write returns.
  if (!t_bBatchWrites || out.size() >= kBatchBytes) {
    Flush();
  } else {
    t_pPending = this;
  }
}

thread_local bool CCommonTextFileWriter::t_bBatchWrites = false;
thread_local CCommonTextFileWriter* CCommonTextFileWriter::t_pPending = nullptr;

void CCommonTextFileWriter::OnBatchEnd() {
  t_bBatchWrites = true;
  // Only lines that this thread left pending: a batch that wrote nothing
  // here does not touch the writer at all.
  if (t_pPending != this) return;
  t_pPending = nullptr;
  Flush();
}

void CCommonTextFileWriter::Flush() {
  if (m_strPending.empty()) return;
  if (m_pFile != nullptr) {
    const std::int64_t nStart = m_nPosition - static_cast<std::int64_t>(m_strPending.size());
    if (m_pFile->Write(m_strPending.data(), m_strPending.size())) {
      if (m_bLosingLines) {
        m_bLosingLines = false;
        ReportLostLines(m_nLostLines - m_nLostBefore);
      }
    } else {
      // A full disk (or a size limit) takes part of the lines at most: cut
      // the file back to the end of the last whole line that went, so that
      // it holds whole lines only, and count the others as lost.
      const std::int64_t nAt = nStart >= 0 ? m_pFile->Tell() : -1;
      std::size_t nKeptBytes = 0;
      std::size_t nKeptLines = 0;
      if (nAt > nStart) {
        const auto nWritten = static_cast<std::size_t>(nAt - nStart);
        while (nKeptLines < m_vLineEnds.size() && m_vLineEnds[nKeptLines] <= nWritten) {
          nKeptBytes = m_vLineEnds[nKeptLines++];
        }
      }
      const std::int64_t nCut = nStart + static_cast<std::int64_t>(nKeptBytes);
      if (nStart < 0 || nAt < 0 || !m_pFile->Truncate(static_cast<std::uint64_t>(nCut)) ||
          !m_pFile->Seek(nCut)) {
        m_nPosition = -1;  // not known: the next line goes to the next file
      } else {
        m_nPosition = nCut;
      }
      const std::uint64_t nLost = m_vLineEnds.size() - nKeptLines;
      m_nLostLines += nLost;
      if (!m_bLosingLines && nLost != 0) {
        m_bLosingLines = true;
        m_nLostBefore = m_nLostLines - nLost;
        ReportLostLines(0);
      }
    }
  }
  m_strPending.clear();
  m_vLineEnds.clear();
}

void CCommonTextFileWriter::ReportLostLines(std::uint64_t nLost) {
  char16_t szName[kPathBuffer] = {};
  CCommonTracerConfigEx::GetProcessName(szName, kPathBuffer);
  const unsigned nPid = static_cast<unsigned>(platform::ProcessId());
  // Said when lines begin to be lost, and with their count once a line can
  // be written again.
  const std::u16string strMessage =
      nLost == 0 ? support::FormatW(
                       u"CCommonTextFileWriter::Write() \t Process '%s' (%u) cannot write its "
                       u"log file (disk full?): its lines are lost until it can",
                       szName, nPid)
                 : support::FormatW(
                       u"CCommonTextFileWriter::Write() \t Process '%s' (%u) writes its log file "
                       u"again: %s lines were lost",
                       szName, nPid, support::FromUtf8(std::to_string(nLost)).c_str());
  support::CCommonTracerLog& log = support::CCommonTracerLog::Instance();
  if (log.IsEnabled()) {
    log.Write(strMessage);
  } else {
    platform::OutputDebugText(support::ToUtf8(strMessage) + "\n", platform::DebugPriority::kWarning);
  }
}

void CCommonTextFileWriter::AppendNumber(std::string& out, std::uint32_t nValue, std::size_t nWidth) {
  char digits[10];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + nValue % 10);
    nValue /= 10;
  } while (nValue != 0);
  if (n < nWidth) out.append(nWidth - n, ' ');
  while (n > 0) out += digits[--n];
}

void CCommonTextFileWriter::AppendHex8(std::string& out, std::uint32_t nValue) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int shift = 28; shift >= 0; shift -= 4) out += kDigits[(nValue >> shift) & 0xF];
}

std::size_t CCommonTextFileWriter::AppendText(std::string& out, std::u16string_view text) {
  // As "%s" of the C string: up to the first zero unit. An unpaired
  // surrogate becomes U+FFFD.
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    char32_t u = text[i];
    if (u == 0) break;
    if (u < 0x80) {
      if (u == u'\n') out += '\r';
      out += static_cast<char>(u);
      continue;
    }
    i += platform::Utf16Char(text, i, &u) - 1;
    platform::AppendUtf8(out, platform::IsSurrogate(u) ? platform::kReplacementCharacter : u);
  }
  return i;
}

void CCommonTextFileWriter::AppendTimeStamp(std::string& out, double dtTime) {
  // The text down to the second is made once a second: it depends only on
  // the fields that the date-time's own conversion gives, which are the key.
  const SYSTEMTIME st = CCommonDateTime::DateToSystemTime(dtTime);
  const std::uint16_t key[] = {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
  if (!m_bStampValid || !std::equal(std::begin(key), std::end(key), std::begin(m_anStampKey))) {
    m_strStampPrefix = support::ToUtf8(CCommonDateTime(dtTime, 0).Format(u"%Y-%m-%dT%H:%M:%S.", 0));
    std::copy(std::begin(key), std::end(key), std::begin(m_anStampKey));
    m_bStampValid = true;
  }
  out += m_strStampPrefix;
  const unsigned nMs = st.wMilliseconds;  // as "%03dZ"
  if (nMs < 1000) {
    out += static_cast<char>('0' + nMs / 100);
    out += static_cast<char>('0' + nMs / 10 % 10);
    out += static_cast<char>('0' + nMs % 10);
  } else {
    out += std::to_string(nMs);
  }
  out += 'Z';
}

void CCommonTextFileWriter::AppendSourcePath(std::string& out, std::uint32_t dwSourceId) {
  // The key paths are kept by id while the source table is unchanged: the
  // table's change counter moves on with every change of the tree, in any
  // process. Read before the lookup, so that a change during it makes the
  // next line look again.
  const std::uint32_t nChanges = m_pConfig != nullptr ? m_pConfig->GetSourceChangeCount() : 0;
  if (nChanges != m_nPathChanges || m_mapPaths.size() >= kMaxCachedPaths) {
    m_mapPaths.clear();
    m_nPathChanges = nChanges;
  }
  auto it = m_mapPaths.find(dwSourceId);
  if (it == m_mapPaths.end()) {
    char16_t* pszPath = nullptr;
    m_pTraceWriter->GetSourcePath(dwSourceId, &pszPath);
    // "%-7s": blanks up to 7 UTF-16 units; no source under the id prints as
    // the C run time's "(null)".
    const std::u16string_view path = pszPath != nullptr ? std::u16string_view(pszPath) : u"(null)";
    CachedPath cached;
    const std::size_t nUnits = AppendText(cached.strText, path);
    if (nUnits < 7) cached.strText.append(7 - nUnits, ' ');
    std::free(pszPath);
    it = m_mapPaths.emplace(dwSourceId, std::move(cached)).first;
  }
  out += it->second.strText;
}

std::u16string CCommonTextFileWriter::FormatTimeStamp(const CCommonDateTime& dtTime, bool bLocal) {
  const std::u16string strMilliSeconds =
      bLocal ? support::FormatW(u"%03d", static_cast<int>(dtTime.GetLocalMilliSecond(nullptr)))
             : support::FormatW(u"%03dZ", static_cast<int>(dtTime.GetMilliSecond()));
  return dtTime.Format(u"%Y-%m-%dT%H:%M:%S.", bLocal ? 1 : 0) + strMilliSeconds;
}

std::u16string CCommonTextFileWriter::LogFileName(const std::u16string& strBasePath, std::uint32_t nIndex) {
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
    // The writer keeps the position itself: it is the only one that writes
    // the file (locked), and it knows each line's size.
    const std::int64_t nPosition = m_nPosition;
    if (nPosition >= 0 && nPosition < static_cast<std::int64_t>(m_pConfig->GetMaxFileSize())) {
      return true;
    }
  }
  return OpenNextFile();
}

bool CCommonTextFileWriter::OpenNextFile() {
  CloseFile();
  if (m_cstrBasePath.empty() && std::chrono::steady_clock::now() >= m_tNextResolve) ResolveBasePath();
  // A set that may not be written is looked at again once a second, not at
  // every record.
  if (!m_strUnwritable.empty() && std::chrono::steady_clock::now() < m_tNextOpen) return false;
  m_strUnwritable.clear();
  const std::uint32_t nCount = m_pConfig != nullptr ? std::min(m_pConfig->GetFileCount(), kMaxFileCount) : 0;
  // The choice stands on a look at every file of the set, and the files
  // may change before the lock: other processes of the same name (the
  // children of a fork, started together) take files of the set at the
  // same moments. A child that has filled its file and exited leaves it
  // unlocked, and truncating it on the strength of the look from before
  // would throw away every record it wrote. A file changed since the look
  // is the least recently written no more: it is passed over, and when
  // every file was held or changed, the set is looked at again.
  for (int nRound = 0; nCount != 0 && !m_cstrBasePath.empty() && nRound < kChooseRounds; ++nRound) {
    const bool bLastRound = nRound + 1 == kChooseRounds;
    bool bChanged = false;
    // Files this account may not write, and why the first of them not.
    std::size_t nRefused = 0;
    std::u16string strRefusal;
    auto refuse = [&](const std::string& strPath, const char16_t* pszWhy) {
      if (nRefused++ == 0) strRefusal = support::FromUtf8(strPath) + pszWhy;
    };
    CollectFileTimes(nCount);
    for (const FileEntry& entry : m_setFiles) {
      auto pFile = std::make_unique<platform::File>();
      const std::string strPath = support::ToUtf8(LogFileName(m_cstrBasePath, entry.nIndex));
      const std::size_t nSlash = strPath.rfind('/');
      // Open without truncating and lock before emptying it: a file that
      // another process (of the same name) is writing is skipped, never
      // truncated under it. Opened in its folder as walked level by level:
      // a folder swapped for a link since it was checked gets nothing.
      const bool bOpened = nSlash == std::string::npos || nSlash == 0
                               ? pFile->Open(strPath, platform::File::Mode::kCreate, 0644)
                               : pFile->OpenInFolder(strPath.substr(0, nSlash), strPath.substr(nSlash + 1),
                                                     platform::File::Mode::kCreate, 0644);
      if (!bOpened) {
        const int nError = pFile->last_error();
        refuse(strPath, nError == EACCES || nError == EPERM || nError == EROFS
                            ? u" may not be written by this account"
                            : u" cannot be opened");
        continue;
      }
      // Other accounts write their own files in the same folder: theirs
      // are never written nor emptied here, nor a second name of a file.
      if (!pFile->IsOwnSingleFile()) {
        refuse(strPath, u" belongs to another account (or has another name), so it is not written");
        continue;
      }
      if (!pFile->TryLockExclusive()) continue;
      if (!bLastRound && !UnchangedSinceLook(*pFile, entry)) {
        bChanged = true;  // the next of the look's order, which is checked the same way
        continue;
      }
      if (!pFile->Truncate(0) || !pFile->Seek(0)) continue;
      m_pFile = std::move(pFile);
      m_nPosition = 0;
      m_nOpenIndex = entry.nIndex;
      m_mapWriteOrder[entry.nIndex] = ++m_nOpenings;
      break;
    }
    const bool bAllRefused = nRefused != 0 && nRefused == m_setFiles.size();
    m_setFiles.clear();
    if (m_pFile == nullptr && bAllRefused) {
      m_strUnwritable = strRefusal;
      m_tNextOpen = std::chrono::steady_clock::now() + kFolderRetry;
      break;
    }
    if (m_pFile != nullptr || !bChanged) break;
  }
  return m_pFile != nullptr;
}

bool CCommonTextFileWriter::UnchangedSinceLook(platform::File& file, const FileEntry& entry) {
  // Missing at the look: opening it made it, empty. Anything in it now was
  // written by another process since.
  if (entry.seen == platform::FileTime{}) return file.Size() == 0;
  platform::FileTime time;
  return file.GetLastWriteTime(&time) && time == entry.seen;
}

void CCommonTextFileWriter::CollectFileTimes(std::uint32_t nCount) {
  m_setFiles.clear();
  for (std::uint32_t nIndex = 0; nIndex < nCount; ++nIndex) {
    const platform::FileTime seen = GetLastWriteTime(nIndex);
    FileEntry entry{seen, 0, nIndex, seen};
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
  Flush();
  m_pFile.reset();
  m_nClosedIndex = m_nOpenIndex;
  m_nOpenIndex = kNoFile;
}
