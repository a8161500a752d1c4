// The writer of output index 1: one line per record in a set of rotating log
// files of the process, "<trace folder>/<process>_NNNN.log". The set has the
// configured number of files, each filled up to the configured size; then
// the least recently written file is truncated and reused.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/file.h"
#include "trace/writer.h"
#include "trace/writer_host.h"

class CCommonDateTime;
class CCommonTracerConfigEx;

class CCommonTextFileWriter final : public CICommonWriter {
 public:
  // Resolves and creates the trace folder (no file is opened yet), then
  // registers itself under index 1. Without a process name, an executable
  // folder or folders it can create, it has no base path: records are lost
  // until a later try (at most one a second) finds or makes the folders.
  CCommonTextFileWriter(CICommonWriterHost* pTraceWriter, CCommonTracerConfigEx* pConfig);
  ~CCommonTextFileWriter() override;

  void Write(const TRACE_DATA* pData, std::u16string_view strFile, std::u16string_view strFunction,
             std::u16string_view strMessage) override;

  // At the end of each batch of the worker (and after a synchronous record):
  // writes the lines formatted since in one write. From then on the lines
  // that this thread writes wait for it.
  void OnBatchEnd();
  // Lines kept for one write at most (past that they go out at once).
  static constexpr std::size_t kBatchBytes = 64 * 1024;

  // "2024-01-01T12:00:00.500Z" (UTC), or the local time without the Z.
  static std::u16string FormatTimeStamp(const CCommonDateTime& dtTime, bool bLocal);
  // "%s_%04d.log" of the base path and the index.
  static std::u16string LogFileName(const std::u16string& strBasePath, std::uint32_t nIndex);

  // The most files a set has, whatever the configured count: every process
  // may write the shared settings, and each rotation looks at every file of
  // the set. Indexes thus have at most five digits.
  static constexpr std::uint32_t kMaxFileCount = 100000;

  // Folder and stem of the log files; empty while there is no log folder.
  const std::u16string& GetBasePath() const { return m_cstrBasePath; }
  // The least time between two tries to make the folders.
  static constexpr std::chrono::milliseconds kFolderRetry{1000};
  std::uint32_t GetLineCounter() const { return m_nLineCounter; }
  // Lines that could not be written whole (a full disk): none of each is in the file.
  std::uint64_t GetLostLines() const { return m_nLostLines; }

 private:
  // A file of the set as the rotation orders it: least recently written
  // first. File times are coarse, so ties are common: among equal times the
  // file this writer wrote longer ago comes first (files it never wrote
  // before those), then the lower index.
  struct FileEntry {
    platform::FileTime time;
    std::uint64_t nWriteOrder;  // 0: not written by this writer
    std::uint32_t nIndex;
    // The time as looked at (zero: missing), which the choice stands on.
    platform::FileTime seen;
    bool operator<(const FileEntry& other) const;
  };
  // Looks at the set this many times at most when files change between the
  // look and the lock; the last look's choice is taken as it stands.
  static constexpr int kChooseRounds = 3;

  // Sets m_cstrBasePath when the folders exist or can be made; otherwise
  // leaves it empty and remembers the folder that could not be made.
  void ResolveBasePath();
  // Once per writer: the records are lost for want of a log folder.
  void ReportNoFolder();
  // Once per writer: the folder is there, but no file of the set may be
  // written (another account's folder or files).
  void ReportUnwritableFolder();
  // Parts of a line, appended to out in UTF-8.
  static void AppendNumber(std::string& out, std::uint32_t nValue, std::size_t nWidth);
  static void AppendHex8(std::string& out, std::uint32_t nValue);
  // Up to the first zero unit, LF as CR LF; the number of units taken.
  static std::size_t AppendText(std::string& out, std::u16string_view text);
  void AppendTimeStamp(std::string& out, double dtTime);
  void AppendSourcePath(std::string& out, std::uint32_t dwSourceId);
  // Writes the lines kept in m_strPending; on a failure only whole lines
  // stay in the file.
  void Flush();
  // To the diagnostic log (else the debug output): lines begin to be lost
  // (nLost 0), or nLost were lost and writing works again.
  void ReportLostLines(std::uint64_t nLost);
  bool EnsureFile();
  bool OpenNextFile();
  // Whether the locked file is still as the look saw it: other processes of
  // the same name (a forked child's siblings) may have written it since.
  static bool UnchangedSinceLook(platform::File& file, const FileEntry& entry);
  void CollectFileTimes(std::uint32_t nCount);
  platform::FileTime GetLastWriteTime(std::uint32_t nIndex) const;
  void CloseFile();

  CICommonWriterHost* m_pTraceWriter;
  std::unique_ptr<platform::File> m_pFile;
  std::uint32_t m_nLineCounter = 0;
  std::set<FileEntry> m_setFiles;
  std::u16string m_cstrBasePath;
  CCommonTracerConfigEx* m_pConfig;

  // Folder resolution while there is no base path: the first folder that
  // could not be made, when the next try is due, and whether the loss was
  // reported.
  std::u16string m_strMissingFolder;
  // Which level of it was refused and why (a link, another account's), if one was.
  std::u16string m_strRefusedFolder;
  std::chrono::steady_clock::time_point m_tNextResolve;
  bool m_bReportedNoFolder = false;
  // While no file of the set could be written for want of the right to:
  // the first refusal (a file and why), when the next try is due (at most
  // one a second), and whether the loss was reported.
  std::u16string m_strUnwritable;
  std::chrono::steady_clock::time_point m_tNextOpen;
  bool m_bReportedUnwritable = false;

  // Lines formatted and not written yet (one batch of the worker); its
  // storage is kept from batch to batch.
  std::string m_strPending;
  // Where each pending line ends in it.
  std::vector<std::size_t> m_vLineEnds;
  // Whether this thread is a worker that calls OnBatchEnd.
  static thread_local bool t_bBatchWrites;
  // The writer whose pending lines this thread formatted (one at a time).
  static thread_local CCommonTextFileWriter* t_pPending;
  // Bytes in the open file, those pending included (-1: not known after a
  // failed write).
  std::int64_t m_nPosition = 0;
  // Lines lost in all, whether lines are being lost now, and the count
  // before the present loss began.
  std::uint64_t m_nLostLines = 0;
  bool m_bLosingLines = false;
  std::uint64_t m_nLostBefore = 0;
  // The level letter of the last line and its level (0: none yet).
  std::uint32_t m_dwLetterLevel = 0;
  char m_chLetter = 0;
  // The time stamp down to the second, and the date-time fields it shows.
  std::string m_strStampPrefix;
  std::uint16_t m_anStampKey[6] = {};
  bool m_bStampValid = false;
  // Source paths as a line shows them (padded), by id, while the source
  // table's change counter stays at m_nPathChanges.
  struct CachedPath {
    std::string strText;
  };
  static constexpr std::size_t kMaxCachedPaths = 4096;
  std::unordered_map<std::uint32_t, CachedPath> m_mapPaths;
  std::uint32_t m_nPathChanges = 0;

  // The index of the open file, and of the one closed last (kNoFile: none).
  static constexpr std::uint32_t kNoFile = 0xFFFFFFFF;
  std::uint32_t m_nOpenIndex = kNoFile;
  std::uint32_t m_nClosedIndex = kNoFile;
  // When this writer last opened each file, counted in openings.
  std::map<std::uint32_t, std::uint64_t> m_mapWriteOrder;
  std::uint64_t m_nOpenings = 0;
};
