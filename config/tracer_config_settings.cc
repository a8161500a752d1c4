// CCommonTracerConfigEx: the settings block at the start of the area, and
// its copies in the registry value "SettingsEx" and in "Settings.dat".
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "config/tracer_config.h"
#include "config/tracer_config_internal.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "support/registry.h"
#include "support/text.h"

using config_internal::OpenForRead;
using config_internal::ReadUpTo;
using support::CCommonRegistry;
using support::HKEY;
using support::HKEY_CURRENT_USER;
using support::HKEY_LOCAL_MACHINE;

namespace {

// How long reading "Settings.dat" waits for another process's lock on it.
constexpr unsigned kSettingsLockWaitMs = 2000;
// How long a change of the stored settings waits for the settings lock: its
// holders replace "Settings.dat" and write two registry stores, each made to
// reach the disk.
constexpr unsigned kSettingsChangeWaitMs = 10000;
// Beside "Settings.dat": the lock under which the stored settings change.
// It lives in a file of its own, since "Settings.dat" itself is replaced.
constexpr char16_t kSettingsLockSuffix[] = u".lock";
// How platform::ReplaceFileContents names its new file beside the old one;
// one left there by a writer that was killed is removed by the next.
constexpr char kReplacementInfix[] = ".new-";
// The mode of a new "Settings.dat", as it always had.
constexpr unsigned kSettingsFileMode = 0644;

// Text mode without the end-of-file byte: CR LF reads as LF, and a byte
// 0x1A is data (it is a perfectly good byte of a number in the block).
std::string FromTextModeKeepingEof(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    out.push_back(bytes[i]);
  }
  return out;
}

// Written as one whole value, as LoadSetting reads it.
template <typename T>
void StoreField(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// The settings lock, held while it lives. Every account may store settings
// in the shared folder, so the lock file is opened for reading where it may
// not be written (a lock needs no more); a link or a FIFO planted in its
// place is refused.
class SettingsLock {
 public:
  explicit SettingsLock(const std::u16string& strSettingsFile) {
    const std::string path = support::ToUtf8(strSettingsFile + kSettingsLockSuffix);
    held_ = (file_.Open(path, platform::File::Mode::kCreate, kSettingsFileMode) ||
             file_.Open(path, platform::File::Mode::kRead)) &&
            file_.LockExclusiveFor(kSettingsChangeWaitMs);
  }
  bool IsHeld() const { return held_; }

 private:
  platform::File file_;
  bool held_ = false;
};

// The registry's block under root as LoadSettingsFromRegistry takes it: a
// value of at most 20 bytes over the defaults. False when there is none.
bool ReadRegistryBlock(HKEY root, TRACE_CONFIG_SETTINGS& block) {
  TRACE_CONFIG_SETTINGS value = CCommonTracerConfigEx::DefaultSettings();
  std::u16string path = std::u16string(kTracerKey) + u"\\" + kTracerSettingsSubKey;
  std::uint32_t count = sizeof value;
  CCommonRegistry trace;
  if (!trace.Open(root, path.c_str(), false, false) ||
      !trace.GetBinary(kTracerSettingsValue, &value, count)) {
    return false;
  }
  block = value;
  return true;
}

// Whether the key under root could be opened (or made), and whether the
// value was written; a write refused for lack of rights passes silently.
struct RegistryWrite {
  bool opened = false;
  bool written = false;
};

RegistryWrite WriteRegistryBlock(HKEY root, const TRACE_CONFIG_SETTINGS& block) {
  RegistryWrite result;
  CCommonRegistry key;
  if (!key.Open(root, kTracerKey, true, false)) return result;
  result.opened = true;
  CCommonRegistry trace;
  key.OpenSubKey(kTracerSettingsSubKey, trace, true);
  trace.SetWriteAccess(true);
  result.written = trace.SetBinary(kTracerSettingsValue, &block, sizeof block);
  trace.SetWriteAccess(false);
  return result;
}

// Replaces "Settings.dat" by a file holding block in text mode: a reader,
// and a writer killed on the way, leave either the old file or the new one.
// Called under the settings lock, so a new file of a replacement found
// beside it is a dead writer's, and goes.
bool WriteSettingsFile(const std::u16string& strPath, const TRACE_CONFIG_SETTINGS& block) {
  const std::string path = support::ToUtf8(strPath);
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    const std::string folder = path.substr(0, slash + 1);
    const std::string leftover = path.substr(slash + 1) + kReplacementInfix;
    for (const std::string& name : platform::ListDirectory(folder)) {
      if (name.starts_with(leftover)) platform::RemoveFile(folder + name);
    }
  }
  const std::string bytes = platform::ToTextMode(
      std::string_view(reinterpret_cast<const char*>(&block), sizeof(TRACE_CONFIG_SETTINGS)));
  return platform::ReplaceFileContents(path, bytes, kSettingsFileMode);
}

}  // namespace

TRACE_CONFIG_SETTINGS* CCommonTracerConfigEx::Settings() const {
  return reinterpret_cast<TRACE_CONFIG_SETTINGS*>(static_cast<std::uint8_t*>(m_pArea));
}

std::uint32_t CCommonTracerConfigEx::GetFileCount() const {
  const TRACE_CONFIG_SETTINGS* pSettings = SettingsOrNull();
  return pSettings != nullptr ? LoadSetting(pSettings->dwFileCount) : 0;
}
std::uint32_t CCommonTracerConfigEx::GetMaxFileSize() const {
  const TRACE_CONFIG_SETTINGS* pSettings = SettingsOrNull();
  return pSettings != nullptr ? LoadSetting(pSettings->dwMaxFileSize) : 0;
}
void CCommonTracerConfigEx::SetOutputIndex(std::int32_t nIndex) {
  if (TRACE_CONFIG_SETTINGS* pSettings = Settings()) StoreField(pSettings->nOutputIndex, nIndex);
}
void CCommonTracerConfigEx::SetFileCount(std::uint32_t dwCount) {
  if (TRACE_CONFIG_SETTINGS* pSettings = Settings()) StoreField(pSettings->dwFileCount, dwCount);
}
void CCommonTracerConfigEx::SetMaxFileSize(std::uint32_t dwSize) {
  if (TRACE_CONFIG_SETTINGS* pSettings = Settings()) StoreField(pSettings->dwMaxFileSize, dwSize);
}
void CCommonTracerConfigEx::SetQueueLimit(std::uint32_t dwLimit) {
  if (TRACE_CONFIG_SETTINGS* pSettings = Settings()) StoreField(pSettings->dwQueueLimit, dwLimit);
}
void CCommonTracerConfigEx::SetSynchronous(bool bSynchronous) {
  if (TRACE_CONFIG_SETTINGS* pSettings = Settings())
    StoreField(pSettings->bSynchronous, static_cast<std::uint8_t>(bSynchronous ? 1 : 0));
}

void CCommonTracerConfigEx::StoreAll() {
  StoreSettingsInRegistry();
  StoreGeneralSettingToFile();
}

void CCommonTracerConfigEx::LoadSettingsFromRegistry() {
  if (!m_pArea) return;
  Log(u"CCommonTracerConfigEx::LoadSettingsFromRegistry");
  // A value shorter than the block fills only its own bytes; the rest keep
  // the defaults.
  TRACE_CONFIG_SETTINGS value = m_defaults;
  bool read = false;
  // Opened without creating: the keys come with the first value stored
  // (StoreSettingsInRegistry), so a process that stores nothing leaves none.
  CCommonRegistry key;
  if (key.Open(HKEY_CURRENT_USER, kTracerKey, false, false)) {
    CCommonRegistry trace;
    if (key.OpenSubKey(kTracerSettingsSubKey, trace, false)) {
      std::uint32_t count = sizeof value;
      read = trace.GetBinary(kTracerSettingsValue, &value, count);
    }
  }
  std::memcpy(m_pArea, read ? &value : &m_defaults, sizeof value);
}

void CCommonTracerConfigEx::StoreSettingsInRegistry() {
  const std::uint8_t* const pArea = m_pArea;
  if (pArea == nullptr || m_bLookOnly) return;
  Log(u"CCommonTracerConfigEx::StoreSettingsInRegistry");
  TRACE_CONFIG_SETTINGS block;
  std::memcpy(&block, pArea, sizeof block);
  WriteRegistryBlock(HKEY_CURRENT_USER, block);
  if (!WriteRegistryBlock(HKEY_LOCAL_MACHINE, block).opened) {
    Log(u"CCommonTracerConfigEx::StoreSettingsInRegistry - can not store settings in registry");
  }
}

SettingsStoreResult CCommonTracerConfigEx::StoreSettingsChange(
    const std::function<void(TRACE_CONFIG_SETTINGS&)>& fnChange) {
  SettingsStoreResult result;
  if (m_bLookOnly) return result;
  Log(u"CCommonTracerConfigEx::StoreSettingsChange");
  const std::u16string path = GetSettingsFilePath();
  const bool folder = CreateSettingsFolder();
  if (!folder) {
    Log(u"CCommonTracerConfigEx::StoreSettingsChange - Cannot create settings path: " + GetSettingsFolder());
  }
  SettingsLock lock(path);
  if (folder && !lock.IsHeld()) {
    // Another process holds the lock beyond all reason (it may be another
    // account's): nothing is changed rather than a change lost.
    Log(u"CCommonTracerConfigEx::StoreSettingsChange - Unable to lock settings file: " + path);
    return result;
  }
  // Without a settings folder there is no file and no lock: the registry
  // alone is changed, as the stores are when the folder cannot be made.
  TRACE_CONFIG_SETTINGS next = DefaultSettings();
  if (!ReadSettingsFile(next)) ReadRegistryBlock(HKEY_CURRENT_USER, next);
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    TRACE_CONFIG_SETTINGS block = next;
    ReadRegistryBlock(root, block);
    fnChange(block);
    RegistryWrite write = WriteRegistryBlock(root, block);
    if (root == HKEY_CURRENT_USER) result.user_registry = write.written;
    if (root == HKEY_LOCAL_MACHINE && !write.opened) {
      Log(u"CCommonTracerConfigEx::StoreSettingsChange - can not store settings in registry");
    }
  }
  if (folder) {
    fnChange(next);
    result.file = WriteSettingsFile(path, next);
    if (!result.file) Log(u"CCommonTracerConfigEx::StoreSettingsChange - Unable to write settings file");
  }
  return result;
}

bool CCommonTracerConfigEx::LoadGeneralSettingsFromFile() {
  if (!m_pArea) return false;
  Log(u"CCommonTracerConfigEx::LoadGeneralSettingsFromFile");
  TRACE_CONFIG_SETTINGS block;
  bool damaged = false;
  if (!ReadSettingsFile(block, &damaged)) {
    if (damaged) {
      Log(u"CCommonTracerConfigEx::LoadGeneralSettingsFromFile - Settings file is damaged (shorter than the "
          u"settings), not used: " +
          GetSettingsFilePath());
    } else {
      Log(u"CCommonTracerConfigEx::LoadGeneralSettingsFromFile - Unable to open settings file: " +
          GetSettingsFilePath());
    }
    return false;
  }
  std::memcpy(m_pArea, &block, sizeof block);
  return true;
}

TRACE_CONFIG_SETTINGS CCommonTracerConfigEx::DefaultSettings() {
  return TRACE_CONFIG_SETTINGS{1, 10, 5000000, 200, 0, {0, 0, 0}};
}

bool CCommonTracerConfigEx::ReadSettingsFile(TRACE_CONFIG_SETTINGS& block, bool* pbDamaged) {
  if (pbDamaged) *pbDamaged = false;
  platform::File file;
  // A file held open without sharing is not opened, as on Windows. Writers
  // replace the file, so a reader never waits for one of them.
  if (!OpenForRead(file, GetSettingsFilePath()) || !file.LockSharedFor(kSettingsLockWaitMs)) return false;
  // The file's bytes are the block with a CR before every LF. Twice the
  // block's size in raw bytes always covers the block. A byte 0x1A is no end
  // of the file here: it is as good a byte of a setting as any (26 queued
  // records, say).
  char raw[2 * sizeof(TRACE_CONFIG_SETTINGS) + 1];
  std::size_t n = ReadUpTo(file, raw, sizeof raw);
  std::string bytes = FromTextModeKeepingEof(std::string_view(raw, n));
  // Less than a block is what a write cut short leaves: taken for
  // settings, its defaults would replace the stored ones everywhere.
  if (bytes.size() < sizeof block) {
    if (pbDamaged) *pbDamaged = true;
    return false;
  }
  std::memcpy(&block, bytes.data(), sizeof block);
  return true;
}

void CCommonTracerConfigEx::StoreGeneralSettingToFile() {
  const std::uint8_t* const pArea = m_pArea;
  if (pArea == nullptr) return;
  Log(u"CCommonTracerConfigEx::StoreGeneralSettingToFile");
  if (!CreateSettingsFolder()) {
    Log(u"CCommonTracerConfigEx::StoreGeneralSettingToFile - Cannot create settings path: " +
        GetSettingsFolder());
    return;
  }
  // Replaced whole, never rewritten in place: a write cut short would
  // leave a file that holds no settings.
  TRACE_CONFIG_SETTINGS block;
  std::memcpy(&block, pArea, sizeof block);
  SettingsLock lock(GetSettingsFilePath());
  if (!lock.IsHeld() || !WriteSettingsFile(GetSettingsFilePath(), block)) {
    Log(u"CCommonTracerConfigEx::StoreGeneralSettingToFile - Unable to write settings file");
  }
}

std::u16string CCommonTracerConfigEx::GetSettingsFolder() {
  std::string folder = platform::ProgramDataFolder();
  if (folder.empty()) return {};
  if (folder.back() != '/') folder.push_back('/');
  return support::FromUtf8(folder + "Vandrel/CommonTracer/");
}

std::u16string CCommonTracerConfigEx::GetSettingsFilePath() {
  return GetSettingsFolder() + kSettingsFileName;
}

bool CCommonTracerConfigEx::CreateSettingsFolder() {
  std::string folder = support::ToUtf8(GetSettingsFolder());
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty()) return false;
  if (platform::IsDirectory(folder)) return true;
  std::size_t slash = folder.rfind('/');
  if (slash != std::string::npos && slash > 0 && !platform::MakeDirectories(folder.substr(0, slash))) {
    return false;
  }
  // Every account may read and write the settings, as the folder is shared
  // by all users of the machine; the sticky bit keeps one user from removing
  // or replacing another's file there. Made with that mode in its parent as
  // opened, so that the mode never lands on a link's target.
  return platform::MakeSharedDirectory(folder);
}
