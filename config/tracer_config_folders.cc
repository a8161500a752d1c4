// CCommonTracerConfigEx: the application and log folders it works in, the
// process's name and folder, and the checks of folders it is to use.
#include <algorithm>
#include <string>

#include "config/tracer_config.h"
#include "config/tracer_config_internal.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "support/registry.h"
#include "support/text.h"

using config_internal::kNoAppPath;
using support::CCommonRegistry;
using support::HKEY;
using support::HKEY_CURRENT_USER;
using support::HKEY_LOCAL_MACHINE;

namespace {

// A string value under root\kTracerKey. Reading makes no key: a missing
// one holds no value either, and a command that ends up changing nothing
// leaves the registry as it found it. An empty value counts as none: a
// folder path it is not.
bool ReadTracerString(HKEY root, const char16_t* name, std::u16string& value) {
  CCommonRegistry key;
  if (!key.Open(root, kTracerKey, false, false)) return false;
  return key.GetString(name, value, false) && !value.empty();
}

bool CopyOut(const std::u16string& text, char16_t* buffer, std::size_t size) {
  if (text.size() + 1 > size) return false;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return true;
}

}  // namespace

void CCommonTracerConfigEx::ResolveFolders() {
  std::u16string value;
  if (ReadTracerString(HKEY_LOCAL_MACHINE, u"LogPath", value)) {
    m_pszLogPath = value;
    Log(support::FormatW(u"Tracer LogPath got from LOCAL_MACHINE. %s", value.c_str()));
  }
  if (ReadTracerString(HKEY_CURRENT_USER, u"LogPath", value)) m_pszLogPath = value;
  if (ReadTracerString(HKEY_LOCAL_MACHINE, u"Path", value)) {
    m_pszAppPath = value;
    Log(support::FormatW(u"Tracer AppPath got from LOCAL_MACHINE. %s", value.c_str()));
  }
  if (ReadTracerString(HKEY_CURRENT_USER, u"Path", value)) {
    m_pszAppPath = value;
    Log(support::FormatW(u"Tracer AppPath got from CURRENT_USER. %s", value.c_str()));
  }
  if (!m_pszAppPath) {
    CCommonRegistry key;
    if (key.Open(HKEY_CURRENT_USER, kTraceControlAppPathsKey, false, false) &&
        key.GetString(u"Path", value, false) && !value.empty()) {
      m_pszAppPath = value;
      Log(support::FormatW(u"Tracer AppPath got from CURRENT_USER. %s", value.c_str()));
    }
  }
  if (!m_pszAppPath) {
    std::u16string fallback = GetDefaultAppPath();
    if (!fallback.empty()) {
      m_pszAppPath = fallback;
      Log(support::FormatW(u"Tracer AppPath --> Used default: %s", fallback.c_str()));
    }
  }
  if (!m_pszAppPath) {
    Log(kNoAppPath);
    return;
  }
  m_pszLogPath = *m_pszAppPath + u"/Logs";
}

std::u16string CCommonTracerConfigEx::GetLogPath() const { return m_pszLogPath.value_or(u""); }

std::u16string CCommonTracerConfigEx::GetAppPath() const { return m_pszAppPath.value_or(u""); }

std::u16string CCommonTracerConfigEx::GetDefaultAppPath() {
  return support::FromUtf8(platform::ProgramDataFolder() + "/Vandrel/Automation");
}

bool CCommonTracerConfigEx::ProcessNameFromPath(const std::u16string& strPath, std::u16string& strName) {
  std::size_t slash = strPath.rfind(u'/');
  if (slash == std::u16string::npos) return false;
  std::u16string name = strPath.substr(slash + 1);
  // A leading dot starts a hidden name, not an extension.
  std::size_t dot = name.rfind(u'.');
  if (dot != std::u16string::npos && dot > 0) name.resize(dot);
  if (name.empty()) return false;
  strName = name;
  return true;
}

bool CCommonTracerConfigEx::ModuleFolderFromPath(const std::u16string& strPath, std::u16string& strFolder) {
  std::size_t slash = strPath.rfind(u'/');
  if (slash == std::u16string::npos || slash + 1 == strPath.size()) return false;
  strFolder = strPath.substr(0, slash);
  return true;
}

bool CCommonTracerConfigEx::GetProcessName(char16_t* pszBuffer, std::size_t nSize) {
  if (pszBuffer == nullptr || nSize == 0) return false;
  std::u16string name;
  if (!ProcessNameFromPath(support::FromUtf8(platform::ExecutablePath()), name)) return false;
  return CopyOut(name, pszBuffer, nSize);
}

bool CCommonTracerConfigEx::GetModuleFolder(char16_t* pszBuffer, std::size_t nSize) {
  if (pszBuffer == nullptr || nSize == 0) return false;
  std::u16string folder;
  if (!ModuleFolderFromPath(support::FromUtf8(platform::ExecutablePath()), folder)) return false;
  return CopyOut(folder, pszBuffer, nSize);
}

bool CCommonTracerConfigEx::GetProcessName(std::u16string& strName) {
  return ProcessNameFromPath(support::FromUtf8(platform::ExecutablePath()), strName);
}

bool CCommonTracerConfigEx::GetModuleFolder(std::u16string& strFolder) {
  return ModuleFolderFromPath(support::FromUtf8(platform::ExecutablePath()), strFolder);
}

bool CCommonTracerConfigEx::CheckFolder(const char16_t* pszPath, bool bCreate) {
  return CheckFolder(pszPath, bCreate, nullptr);
}

bool CCommonTracerConfigEx::CheckFolder(const char16_t* pszPath, bool bCreate, std::u16string* pstrRefusal,
                                        bool bShared) {
  if (pstrRefusal) pstrRefusal->clear();
  if (pszPath == nullptr || pszPath[0] == 0) return false;
  std::string path = support::ToUtf8(pszPath);
  if (path[0] != '/') {
    if (platform::IsDirectory(path)) return true;
    return bCreate && platform::MakeDirectory(path);  // the last level only
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Level by level, as folders below a shared one may be another account's
  // doing: no links there, and no folder of another account written into.
  platform::FolderResult result = platform::CheckFolder(path, false);
  // The last level only is made.
  if (result.check == platform::FolderCheck::kMissing && bCreate && result.level == path) {
    result = bShared ? platform::CheckFolder(path, true, platform::TracingFolderMode())
                     : platform::CheckFolder(path, true);
  }
  if (result.check == platform::FolderCheck::kOk) return true;
  if (pstrRefusal && result.check != platform::FolderCheck::kMissing) {
    *pstrRefusal = support::FromUtf8(result.level + " " + platform::DescribeFolderCheck(result.check));
  }
  return false;
}
