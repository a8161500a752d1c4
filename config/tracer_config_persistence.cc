// CCommonTracerConfigEx: the stored tree, "traceconfig.dat", loaded into
// the area and stored from it.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>

#include "config/tracer_config.h"
#include "config/tracer_config_internal.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "support/datetime.h"
#include "support/text.h"

using config_internal::ChangeLock;
using config_internal::kSignature;
using config_internal::OpenForRead;
using config_internal::ReadUpTo;

namespace {

// Whether the stored form of a table (header and data) has its root slot in use.
bool HoldsRoot(const std::string& bytes) {
  constexpr std::size_t kAt = sizeof(TRACE_CONFIG_HEADER) + offsetof(CCommonAllocationTable, m_adwBitmap);
  std::uint32_t dwWord = 0;
  if (bytes.size() < kAt + sizeof dwWord) return false;
  std::memcpy(&dwWord, bytes.data() + kAt, sizeof dwWord);
  return (dwWord & 1u) != 0;
}

std::u16string TempConfigFilePath() {
  return support::FromUtf8(platform::TempFolder()) + u"/" + kConfigFileName;
}

}  // namespace

void CCommonTracerConfigEx::Load() {
  if (!m_pArea || !m_pszAppPath) return;
  std::u16string primary = *m_pszAppPath + u"/" + kConfigFileName;
  Log(support::FormatW(u"CCommonTracerConfigEx::Load() \t Trying to load %s", primary.c_str()));

  platform::File file;
  bool opened = false;
  std::u16string strOpened = primary;
  if (OpenForRead(file, primary)) {
    opened = true;
    Log(support::FormatW(u"CCommonTracerConfigEx::Load() \t %st opened", kConfigFileName));
    Log(support::FormatW(u"Trying to read %s.", kConfigFileName));
  } else {
    std::u16string fallback = TempConfigFilePath();
    if (OpenForRead(file, fallback)) {
      opened = true;
      strOpened = fallback;
      Log(support::FormatW(u"CCommonTracerConfigEx::Load() \t %s opened", fallback.c_str()));
      Log(support::FormatW(u"Trying to read %s.", fallback.c_str()));
    }
  }
  if (opened) {
    TRACE_CONFIG_HEADER header;
    std::memset(&header, 0, sizeof header);
    ReadUpTo(file, &header, sizeof header);
    if (IsValidHeader(&header)) {
      Log(u"CCommonTracerConfigEx::Load() \t Version from FileHeader is OK.");
      // Other processes may use the area (a reload): no change of theirs
      // comes in between.
      ChangeLock lock(*this, m_hMapping != nullptr);
      if (!lock.MayChange()) return;
      // A short file replaces only the start of the table; the rest keeps
      // what the area held. The contents are taken unchecked: every reader of
      // the table checks what it reads. The file's change counter is not
      // taken: the area's moves on once the tree is in, so that whoever kept
      // a look-up from before looks again.
      std::string data(kConfigFileDataSize, '\0');
      const std::size_t nRead = ReadUpTo(file, data.data(), data.size());
      std::uint8_t* pTable = m_pArea + kConfigTableOffset;
      constexpr std::size_t kRootWordEnd =
          offsetof(CCommonAllocationTable, m_adwBitmap) + sizeof(std::uint32_t);
      std::uint32_t dwRootWord = 0;
      std::memcpy(&dwRootWord,
                  (nRead >= kRootWordEnd ? reinterpret_cast<const std::uint8_t*>(data.data()) : pTable) +
                      offsetof(CCommonAllocationTable, m_adwBitmap),
                  sizeof dwRootWord);
      // Without its root the table has nothing a lookup can find: such a
      // file is no tree, as a wrong header is none.
      if ((dwRootWord & 1u) != 0) {
        if (nRead > sizeof(std::uint32_t)) {
          std::memcpy(pTable + sizeof(std::uint32_t), data.data() + sizeof(std::uint32_t),
                      nRead - sizeof(std::uint32_t));
        }
        CCommonAllocationTable* const pLoaded = CCommonAllocationTable::From(pTable);
        m_pSourceTable = pLoaded;
        pLoaded->NoteChange();
        SetCurrentSourceTable(pLoaded);
        return;
      }
      Log(
          support::FormatW(u"CCommonTracerConfigEx::Load() \t %s holds no root source: the table starts with "
                           u"the root alone",
                           strOpened.c_str()));
    } else {
      Log(u"CCommonTracerConfigEx::Load() \t Incorrect version in FileHeader.");
    }
  }
  InitSourceTable();
}

bool CCommonTracerConfigEx::Store(std::u16string* pstrKeptAside) {
  const std::uint8_t* const pArea = m_pArea;
  if (pArea == nullptr || !m_pszAppPath) return false;
  std::u16string primary = *m_pszAppPath + u"/" + kConfigFileName;
  Log(support::FormatW(u"Trying to store %s", primary.c_str()));
  // The tree as one moment had it: no change comes in between the copy (when
  // the lock cannot be had, the copy is taken all the same).
  std::string bytes(reinterpret_cast<const char*>(&m_header), sizeof m_header);
  {
    ChangeLock lock(*this, m_hMapping != nullptr);
    bytes.append(reinterpret_cast<const char*>(pArea + kConfigTableOffset), kConfigFileDataSize);
  }
  // A table without its root would be stored as a whole valid file that no
  // process can use; the file keeps the last tree that loads.
  if (!HoldsRoot(bytes)) {
    Log(u"CCommonTracerConfigEx::Store() \t The table holds no root source: it is not stored");
    return false;
  }
  if (StoreTreeFile(primary, bytes, pstrKeptAside)) return true;
  std::u16string fallback = TempConfigFilePath();
  if (StoreTreeFile(fallback, bytes, pstrKeptAside)) {
    Log(support::FormatW(u"Data stored in %s", fallback.c_str()));
  }
  return false;  // not where Load looks first
}

bool CCommonTracerConfigEx::IsLoadableConfigFile(const std::u16string& strPath) {
  platform::File file;
  if (!OpenForRead(file, strPath) || file.Size() != kConfigFileSize) return false;
  TRACE_CONFIG_HEADER header;
  std::memset(&header, 0, sizeof header);
  if (ReadUpTo(file, &header, sizeof header) != sizeof header) return false;
  if (!std::equal(kSignature, kSignature + std::size(kSignature), header.szSignature) ||
      header.dwVersion != kConfigVersion) {
    return false;
  }
  std::string bytes(kConfigFileSize, '\0');
  std::memcpy(bytes.data(), &header, sizeof header);
  const std::size_t nData = kConfigFileSize - sizeof header;
  return ReadUpTo(file, bytes.data() + sizeof header, nData) == nData && HoldsRoot(bytes);
}

bool CCommonTracerConfigEx::StoreTreeFile(const std::u16string& strPath, const std::string& strBytes,
                                          std::u16string* pstrKeptAside) {
  const std::string path = support::ToUtf8(strPath);
  // A file there that does not load is somebody's tree all the same (another
  // version, a damaged copy): it is kept under a name that says so, never
  // replaced. A folder or a link in its place is left alone, and nothing is
  // stored there.
  platform::File existing;
  if (existing.Open(path, platform::File::Mode::kRead) && !platform::IsDirectory(path) &&
      !IsLoadableConfigFile(strPath)) {
    existing.Close();
    const SYSTEMTIME now = support::GetSystemTime();
    const std::u16string stamp = support::FormatW(
        u"%04u%02u%02u-%02u%02u%02u", unsigned{now.wYear}, unsigned{now.wMonth}, unsigned{now.wDay},
        unsigned{now.wHour}, unsigned{now.wMinute}, unsigned{now.wSecond});
    std::u16string aside = strPath + kUnreadableSuffix + stamp;
    for (int n = 2; platform::FileExists(support::ToUtf8(aside)) && n < 100; ++n) {
      aside = strPath + kUnreadableSuffix + stamp + u"-" + support::FormatW(u"%d", n);
    }
    if (platform::FileExists(support::ToUtf8(aside)) || !platform::RenameFile(path, support::ToUtf8(aside))) {
      Log(
          support::FormatW(u"CCommonTracerConfigEx::Store() \t %s cannot be loaded and cannot be kept aside: "
                           u"it is not replaced",
                           strPath.c_str()));
      return false;
    }
    Log(support::FormatW(u"CCommonTracerConfigEx::Store() \t %s could not be loaded: kept as %s",
                         strPath.c_str(), aside.c_str()));
    if (pstrKeptAside) *pstrKeptAside = aside;
  }
  return platform::ReplaceFileContents(path, strBytes);
}
