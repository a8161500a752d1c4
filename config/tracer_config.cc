#include "config/tracer_config.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/file.h"
#include "platform/file_mapping.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/datetime.h"
#include "support/registry.h"
#include "support/text.h"
#include "support/tracer_log.h"

using support::CCommonRegistry;
using support::HKEY;
using support::HKEY_CURRENT_USER;
using support::HKEY_LOCAL_MACHINE;

namespace {

constexpr char16_t kSignature[] = u"TRACE_CONFIG_EX";
constexpr char16_t kRootSourceName[] = u"Trace Sources";
constexpr char16_t kNoAppPath[] = u"Couldn't get App path for Tracer";

// Reads until n bytes arrived or the file ends; the count read.
std::size_t ReadUpTo(platform::File& file, void* buffer, std::size_t n) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < n) {
    long got = file.Read(out + done, n - done);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// Opens a file for reading. A folder of that name is no file, although the
// system would open it.
bool OpenForRead(platform::File& file, const std::u16string& path) {
  std::string name = support::ToUtf8(path);
  return !platform::IsDirectory(name) && file.Open(name, platform::File::Mode::kRead);
}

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

// The changes of the source table of one object folder are serialised by
// one mutex per process and name, never closed: every configuration object
// of the process (and every thread) takes the same one, so that holding it
// across several steps and taking it again inside each is the recursion of
// one mutex.
platform::NamedMutex* ChangeMutex(const std::string& name) {
  static std::mutex guard;
  static auto* mutexes = new std::map<std::string, platform::NamedMutex*>();
  const std::string path = platform::ObjectPath(name);
  if (path.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(guard);
  platform::NamedMutex*& mutex = (*mutexes)[path];
  if (mutex == nullptr) {
    auto opened = std::make_unique<platform::NamedMutex>();
    if (!opened->Open(name)) {
      mutexes->erase(path);
      return nullptr;
    }
    mutex = opened.release();
  }
  return mutex;
}

// The mutex a configuration takes; per thread, the one it took, so that the
// release goes to the same one.
thread_local std::vector<platform::NamedMutex*> t_heldChangeMutexes;

// The change lock around one change of an area that other processes see; a
// private block (or an area being filled, which nobody sees yet) needs none.
class ChangeLock {
 public:
  ChangeLock(CCommonTracerConfigEx& config, bool bShared)
      : m_config(config), m_bHeld(bShared && config.LockSourceTable()), m_bMayChange(!bShared || m_bHeld) {}
  ~ChangeLock() {
    if (m_bHeld) m_config.UnlockSourceTable();
  }
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;
  bool MayChange() const { return m_bMayChange; }

 private:
  CCommonTracerConfigEx& m_config;
  bool m_bHeld;
  bool m_bMayChange;
};

std::u16string TempConfigFilePath() {
  return support::FromUtf8(platform::TempFolder()) + u"/" + kConfigFileName;
}

// A string value under root\kTracerKey; the key is created when missing
// and create is set (where the caller may create it). An empty value counts
// as none: a folder path it is not.
bool ReadTracerString(HKEY root, const char16_t* name, std::u16string& value, bool create) {
  CCommonRegistry key;
  if (!key.Open(root, kTracerKey, create, false)) return false;
  return key.GetString(name, value, false) && !value.empty();
}

}  // namespace

CCommonTracerConfigEx::CCommonTracerConfigEx(bool bOnline, bool bInitialize, bool bLookOnly)
    : m_bOnline(bOnline), m_dwAreaSize(kConfigAreaSize), m_bLookOnly(bLookOnly) {
  std::memset(&m_header, 0, sizeof m_header);
  std::copy(std::begin(kSignature), std::end(kSignature), m_header.szSignature);
  m_header.dwVersion = kConfigVersion;
  m_defaults = DefaultSettings();

  ResolveFolders();
  if (!m_pszAppPath) return;  // no area, whatever bInitialize says
  if (bInitialize) Initialize();
}

CCommonTracerConfigEx::~CCommonTracerConfigEx() {
  StoreSettingsInRegistry();
  Close();
}

void CCommonTracerConfigEx::Log(const std::u16string& strMessage) const {
  // Looking writes nothing, the diagnostic log included (the first message
  // of a process empties it).
  if (m_bLookOnly) return;
  support::CCommonTracerLog::Instance().Write(strMessage);
}

// --- The area ---------------------------------------------------------------

bool CCommonTracerConfigEx::Initialize() {
  if (!m_pszAppPath) {
    Log(kNoAppPath);
    return false;
  }
  return Access();
}

bool CCommonTracerConfigEx::Access() {
  const char16_t* app = m_pszAppPath ? m_pszAppPath->c_str() : nullptr;
  if (Open()) {
    Log(support::FormatW(u"CCommonTracerConfigEx::Access() \t %s opened from %s", kConfigFileName, app));
    return true;
  }
  Log(support::FormatW(u"CCommonTracerConfigEx::Access() \t Couldn't open %s from %s", kConfigFileName, app));
  Log(support::FormatW(u"CCommonTracerConfigEx::Access() \t Trying to create new %s.", kConfigFileName));
  return Create();
}

bool CCommonTracerConfigEx::Open() {
  if (m_pArea) return true;
  Log(u"CCommonTracerConfigEx::Open");
  if (m_bOnline) {
    Log(u"CCommonTracerConfigEx::Open -> Online mode");
    if (!m_hMapping) {
      auto mapping = std::make_unique<platform::FileMapping>();
      bool opened = m_bGlobal && mapping->Open(kConfigGlobalName, m_dwAreaSize);
      m_bAreaLocal = !opened;
      if (!opened) opened = mapping->Open(kConfigLocalName, m_dwAreaSize);
      if (opened) m_hMapping = std::move(mapping);
    }
    if (m_hMapping) {
      // Taken as it stands: neither the settings nor the table are checked here;
      // every reader of the table checks what it reads.
      AttachArea(static_cast<std::uint8_t*>(m_hMapping->data()));
    }
  }
  return m_pArea != nullptr;
}

bool CCommonTracerConfigEx::Create() {
  if (m_pArea) return true;
  Log(u"CCommonTracerConfigEx::Create");
  Close();
  if (m_bOnline) {
    // Looking never brings an area into being.
    if (m_bLookOnly) return false;
    // Filled before any other process can open it, so that nobody sees an
    // area without its settings and tree; one that exists already (another
    // process was quicker) is taken as it stands, never filled again.
    auto mapping = std::make_unique<platform::FileMapping>();
    auto fill = [this](void* pData) {
      m_pArea = static_cast<std::uint8_t*>(pData);
      FillNewArea();
    };
    bool existed = false;
    bool created = m_bGlobal && mapping->Create(kConfigGlobalName, m_dwAreaSize, &existed, fill);
    if (!created) {
      created = mapping->Create(kConfigLocalName, m_dwAreaSize, &existed, fill);
      m_bGlobal = false;
    }
    m_bAreaLocal = !m_bGlobal;
    // What the fill pointed at may be a mapping that lost the race and is gone.
    m_pArea = nullptr;
    m_pSourceTable = nullptr;
    SetCurrentSourceTable(nullptr);
    if (created) {
      m_hMapping = std::move(mapping);
      AttachArea(static_cast<std::uint8_t*>(m_hMapping->data()));
    }
  } else {
    m_pPrivateBlock = std::make_unique<std::uint8_t[]>(m_dwAreaSize);
    m_pArea = m_pPrivateBlock.get();
    FillNewArea();
  }
  if (!m_pArea) Close();
  return m_pArea != nullptr;
}

void CCommonTracerConfigEx::AttachArea(std::uint8_t* pArea) {
  m_pArea = pArea;
  m_pSourceTable = CCommonAllocationTable::From(m_pArea + kConfigTableOffset);
  SetCurrentSourceTable(m_pSourceTable);
  m_pAreaLost.store(m_hMapping ? m_hMapping->LostFlag() : &kNeverLost, std::memory_order_release);
}

bool CCommonTracerConfigEx::ReopenIfLost() {
  if (!IsAreaLost()) return true;
  if (!m_hMapping || !m_pArea) return false;
  // A new file is filled before anyone sees it, as at creation; m_pArea is
  // already its address.
  bool bFilled = false;
  auto fill = [this, &bFilled](void*) {
    FillNewArea();
    bFilled = true;
  };
  std::size_t nKept = 0;
  if (!m_hMapping->ReopenIfLost(fill, &nKept)) {
    Log(u"CCommonTracerConfigEx::ReopenIfLost() \t The configuration area was cut short and cannot be opened again");
    return false;
  }
  if (!bFilled && nKept < m_dwAreaSize && m_pSourceTable) {
    // The same file made whole, with zeros where the cut was: what is left
    // of the tree cannot be trusted to hang together, so the stored one is
    // loaded again (under the change lock, against the other processes
    // that noticed the cut).
    ChangeLock lock(*this, true);
    if (lock.MayChange()) {
      if (nKept < sizeof(TRACE_CONFIG_SETTINGS) && !LoadGeneralSettingsFromFile()) LoadSettingsFromRegistry();
      Load();
    }
  }
  if (m_pSourceTable) m_pSourceTable->NoteReplaced();
  Log(u"CCommonTracerConfigEx::ReopenIfLost() \t The configuration area was cut short by another process and is opened again");
  return true;
}

void CCommonTracerConfigEx::FillNewArea() {
  if (!LoadGeneralSettingsFromFile()) LoadSettingsFromRegistry();
  if (m_bOnline) {
    Load();
  } else {
    InitSourceTable();
  }
}

void CCommonTracerConfigEx::Close() { CloseArea(/*bLeaveZeros=*/false); }

void CCommonTracerConfigEx::CloseLeavingZeros() { CloseArea(/*bLeaveZeros=*/true); }

void CCommonTracerConfigEx::CloseArea(bool bLeaveZeros) {
  m_pAreaLost.store(&kNeverLost, std::memory_order_release);
  if (m_pArea) {
    // Both the object's and the process-wide reference point into the area
    // that is going away.
    CCommonAllocationTable* table = CCommonAllocationTable::From(m_pArea + kConfigTableOffset);
    if (CurrentSourceTable() == table || (m_pSourceTable && CurrentSourceTable() == m_pSourceTable)) {
      SetCurrentSourceTable(nullptr);
    }
    m_pArea = nullptr;
    m_pPrivateBlock.reset();
  }
  m_pSourceTable = nullptr;
  if (m_hMapping) {
    if (bLeaveZeros) {
      m_hMapping->CloseLeavingZeros();
    } else {
      m_hMapping->Close();
    }
    m_hMapping.reset();
  }
}

bool CCommonTracerConfigEx::Reopen(bool bOnline) {
  Close();
  m_bOnline = bOnline;
  return Access();
}

bool CCommonTracerConfigEx::IsValidHeader(const TRACE_CONFIG_HEADER* pHeader) const {
  if (!m_pArea || pHeader == nullptr) return false;
  // Compared as a zero-terminated string, but never beyond the field.
  constexpr std::size_t n = std::size(kSignature);  // with its zero
  static_assert(n <= std::size(TRACE_CONFIG_HEADER{}.szSignature));
  if (!std::equal(kSignature, kSignature + n, pHeader->szSignature)) return false;
  return pHeader->dwVersion == kConfigVersion;
}

// --- Settings -----------------------------------------------------------------

TRACE_CONFIG_SETTINGS* CCommonTracerConfigEx::Settings() const {
  return reinterpret_cast<TRACE_CONFIG_SETTINGS*>(static_cast<std::uint8_t*>(m_pArea));
}

namespace {
// Written as one whole value, as LoadSetting reads it.
template <typename T>
void StoreField(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
}  // namespace

std::uint32_t CCommonTracerConfigEx::GetFileCount() const {
  const TRACE_CONFIG_SETTINGS* pSettings = SettingsOrNull();
  return pSettings != nullptr ? LoadSetting(pSettings->dwFileCount) : 0;
}
std::uint32_t CCommonTracerConfigEx::GetMaxFileSize() const {
  const TRACE_CONFIG_SETTINGS* pSettings = SettingsOrNull();
  return pSettings != nullptr ? LoadSetting(pSettings->dwMaxFileSize) : 0;
}
void CCommonTracerConfigEx::SetOutputIndex(std::int32_t nIndex) {
  if (m_pArea) StoreField(Settings()->nOutputIndex, nIndex);
}
void CCommonTracerConfigEx::SetFileCount(std::uint32_t dwCount) {
  if (m_pArea) StoreField(Settings()->dwFileCount, dwCount);
}
void CCommonTracerConfigEx::SetMaxFileSize(std::uint32_t dwSize) {
  if (m_pArea) StoreField(Settings()->dwMaxFileSize, dwSize);
}
void CCommonTracerConfigEx::SetQueueLimit(std::uint32_t dwLimit) {
  if (m_pArea) StoreField(Settings()->dwQueueLimit, dwLimit);
}
void CCommonTracerConfigEx::SetSynchronous(bool bSynchronous) {
  if (m_pArea) StoreField(Settings()->bSynchronous, static_cast<std::uint8_t>(bSynchronous ? 1 : 0));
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
  CCommonRegistry key;
  if (key.Open(HKEY_CURRENT_USER, kTracerKey, !m_bLookOnly, false)) {
    CCommonRegistry trace;
    if (key.OpenSubKey(kTracerSettingsSubKey, trace, !m_bLookOnly)) {
      std::uint32_t count = sizeof value;
      read = trace.GetBinary(kTracerSettingsValue, &value, count);
    }
  }
  std::memcpy(m_pArea, read ? &value : &m_defaults, sizeof value);
}

void CCommonTracerConfigEx::StoreSettingsInRegistry() {
  if (!m_pArea || m_bLookOnly) return;
  Log(u"CCommonTracerConfigEx::StoreSettingsInRegistry");
  TRACE_CONFIG_SETTINGS block;
  std::memcpy(&block, m_pArea, sizeof block);
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    CCommonRegistry key;
    if (!key.Open(root, kTracerKey, true, false)) {
      if (root == HKEY_LOCAL_MACHINE) {
        Log(u"CCommonTracerConfigEx::StoreSettingsInRegistry - can not store settings in registry");
      }
      continue;
    }
    // A write refused for lack of rights passes silently.
    CCommonRegistry trace;
    key.OpenSubKey(kTracerSettingsSubKey, trace, true);
    trace.SetWriteAccess(true);
    trace.SetBinary(kTracerSettingsValue, &block, sizeof block);
    trace.SetWriteAccess(false);
  }
}

bool CCommonTracerConfigEx::LoadGeneralSettingsFromFile() {
  if (!m_pArea) return false;
  Log(u"CCommonTracerConfigEx::LoadGeneralSettingsFromFile");
  TRACE_CONFIG_SETTINGS block;
  if (!ReadSettingsFile(block)) {
    Log(u"CCommonTracerConfigEx::LoadGeneralSettingsFromFile - Unable to open settings file: " +
        GetSettingsFilePath());
    return false;
  }
  std::memcpy(m_pArea, &block, sizeof block);
  return true;
}

TRACE_CONFIG_SETTINGS CCommonTracerConfigEx::DefaultSettings() {
  return TRACE_CONFIG_SETTINGS{1, 10, 5000000, 200, 0, {0, 0, 0}};
}

bool CCommonTracerConfigEx::ReadSettingsFile(TRACE_CONFIG_SETTINGS& block) {
  platform::File file;
  // Processes that start together all read it: a shared lock, waited for
  // briefly while a writer holds it (only for the moment of its write).
  if (!OpenForRead(file, GetSettingsFilePath()) || !file.LockSharedFor(kSettingsLockWaitMs)) return false;
  // The file's bytes are the block with a CR before every LF. Twice the
  // block's size in raw bytes always covers the block. A byte 0x1A is no end
  // of the file here: it is as good a byte of a setting as any (26 queued
  // records, say). A short file leaves the defaults in the fields it lacks.
  char raw[2 * sizeof(TRACE_CONFIG_SETTINGS) + 1];
  std::size_t n = ReadUpTo(file, raw, sizeof raw);
  std::string bytes = FromTextModeKeepingEof(std::string_view(raw, n));
  block = DefaultSettings();
  std::memcpy(&block, bytes.data(), std::min(bytes.size(), sizeof block));
  return true;
}

void CCommonTracerConfigEx::StoreGeneralSettingToFile() {
  if (!m_pArea) return;
  Log(u"CCommonTracerConfigEx::StoreGeneralSettingToFile");
  if (!CreateSettingsFolder()) {
    Log(u"CCommonTracerConfigEx::StoreGeneralSettingToFile - Cannot create settings path: " +
        GetSettingsFolder());
    return;
  }
  platform::File file;
  // Opened without sharing, and emptied only once that is certain.
  // A reader holds its lock only while it reads: wait for it briefly.
  if (!file.Open(support::ToUtf8(GetSettingsFilePath()), platform::File::Mode::kCreate) ||
      !file.LockExclusiveFor(kSettingsLockWaitMs) || !file.Truncate(0)) {
    Log(u"CCommonTracerConfigEx::StoreGeneralSettingToFile - Unable to write settings file");
    return;
  }
  std::string bytes = platform::ToTextMode(
      std::string_view(reinterpret_cast<const char*>(static_cast<std::uint8_t*>(m_pArea)), sizeof(TRACE_CONFIG_SETTINGS)));
  file.Write(bytes.data(), bytes.size());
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

std::u16string CCommonTracerConfigEx::GetDefaultAppPath() {
  return support::FromUtf8(platform::ProgramDataFolder() + "/Vandrel/Automation");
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

// --- Sources ------------------------------------------------------------------

void CCommonTracerConfigEx::InitSourceTable() {
  if (!m_pArea) return;
  ChangeLock lock(*this, m_hMapping != nullptr);
  if (!lock.MayChange()) return;
  m_pSourceTable = CCommonAllocationTable::Construct(m_pArea + kConfigTableOffset);
  m_pSourceTable->Allocate(nullptr, kRootSourceName);
}

bool CCommonTracerConfigEx::LockSourceTable() {
  // A private block is this object's alone; changes of the stored tree made
  // through one are serialised all the same, as others change that file too.
  const bool bLocal = m_pArea != nullptr && m_bOnline ? m_bAreaLocal : !m_bGlobal;
  platform::NamedMutex* mutex = bLocal ? nullptr : ChangeMutex(kConfigMutexGlobalName);
  if (mutex == nullptr) mutex = ChangeMutex(kConfigMutexLocalName);
  if (mutex == nullptr) {
    Log(u"CCommonTracerConfigEx::LockSourceTable() \t Cannot open the mutex of the source table: "
        u"the table is not changed");
    return false;
  }
  // Bounded: anyone who may write the mutex's file can make it look held.
  switch (mutex->Lock(kSourceTableLockWaitMs)) {
    case platform::NamedMutex::LockResult::kFailed:
      Log(u"CCommonTracerConfigEx::LockSourceTable() \t Cannot take the mutex of the source table: "
          u"the table is not changed");
      return false;
    case platform::NamedMutex::LockResult::kAbandoned:
      // What the dead holder left half done shows as unreachable slots,
      // which RepairSourceTable releases.
      Log(u"CCommonTracerConfigEx::LockSourceTable() \t A process ended while it changed the source table");
      break;
    case platform::NamedMutex::LockResult::kAcquired:
      break;
  }
  t_heldChangeMutexes.push_back(mutex);
  return true;
}

void CCommonTracerConfigEx::UnlockSourceTable() {
  if (t_heldChangeMutexes.empty()) return;
  t_heldChangeMutexes.back()->Unlock();
  t_heldChangeMutexes.pop_back();
}

std::vector<std::uint32_t> CCommonTracerConfigEx::GetUnreachableSources() const {
  return m_pSourceTable ? m_pSourceTable->FindUnreachable() : std::vector<std::uint32_t>{};
}

std::uint32_t CCommonTracerConfigEx::RepairSourceTable() {
  if (m_pSourceTable == nullptr || m_pSourceTable->GetEntry(0) == nullptr) return 0;
  ChangeLock lock(*this, m_hMapping != nullptr);
  if (!lock.MayChange()) return 0;
  const std::uint32_t released = m_pSourceTable->ReleaseUnreachable();
  if (released != 0) {
    Log(support::FormatW(u"CCommonTracerConfigEx::RepairSourceTable() \t Released %u unreachable slots",
                         static_cast<unsigned>(released)));
  }
  return released;
}

TRACE_SOURCE* CCommonTracerConfigEx::FindSource(TRACE_SOURCE* pParent, const char16_t* pszKey,
                                                const char16_t* pszName, bool bCreate) {
  if (pszKey == nullptr || m_pSourceTable == nullptr) return nullptr;
  TRACE_SOURCE* root = m_pSourceTable->GetEntry(0);
  if (root == nullptr) return nullptr;
  if (pParent == nullptr) pParent = root;
  TRACE_SOURCE* child = pParent->FindChild(pszKey);
  if (child == nullptr && bCreate) {
    // Looked for again under the lock: another process may have added it
    // meanwhile, or removed the parent.
    ChangeLock lock(*this, m_hMapping != nullptr);
    if (!lock.MayChange()) return nullptr;
    if (pParent != root && m_pSourceTable->GetIndex(pParent) == 0) return nullptr;
    child = pParent->FindChild(pszKey);
    if (child == nullptr) {
      child = m_pSourceTable->Allocate(pszKey, pszName);
      if (child == nullptr) return nullptr;  // full: no source, not the parent
      if (!pParent->AddChild(child)) {
        m_pSourceTable->Free(child);
        child = nullptr;
      }
    }
  }
  return child ? child : pParent;
}

TRACE_SOURCE* CCommonTracerConfigEx::FindSourceByPath(const char16_t* pszPath, const TRACE_SOURCE* pSource) {
  if (pszPath == nullptr || pSource == nullptr) return nullptr;
  TRACE_SOURCE* current = GetRootSource();
  if (current == nullptr) return nullptr;
  std::u16string_view path(pszPath);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of(u"\\/", start);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > start) {
      std::u16string component(path.substr(start, end - start));
      current = current->FindChild(component.c_str());
      if (current == nullptr) return nullptr;
    }
    start = end + 1;
  }
  // The source's key, read within its field.
  char16_t key[std::size(TRACE_SOURCE{}.szKey) + 1] = {};
  std::copy_n(pSource->szKey, std::size(pSource->szKey), key);
  return FindSource(current, key, nullptr, false);
}

bool CCommonTracerConfigEx::RemoveSource(TRACE_SOURCE*& pSource) {
  if (m_pSourceTable == nullptr) return false;
  ChangeLock lock(*this, m_hMapping != nullptr);
  return lock.MayChange() && m_pSourceTable->Free(pSource);
}

bool CCommonTracerConfigEx::GetSourceCounts(std::uint32_t& dwUsed, std::uint32_t& dwFree) const {
  if (m_pSourceTable == nullptr) return false;
  m_pSourceTable->GetCounts(dwUsed, dwFree);
  return true;
}

TRACE_SOURCE* CCommonTracerConfigEx::GetRootSource() { return GetSourceById(0); }

std::uint32_t CCommonTracerConfigEx::GetSourceChangeCount() const {
  return m_pSourceTable ? m_pSourceTable->GetChangeCount() : 0;
}

TRACE_SOURCE* CCommonTracerConfigEx::GetSourceById(std::uint32_t dwId) {
  return m_pSourceTable ? m_pSourceTable->GetEntry(dwId) : nullptr;
}

// --- Persistence ----------------------------------------------------------------

void CCommonTracerConfigEx::Load() {
  if (!m_pArea || !m_pszAppPath) return;
  std::u16string primary = *m_pszAppPath + u"/" + kConfigFileName;
  Log(support::FormatW(u"CCommonTracerConfigEx::Load() \t Trying to load %s", primary.c_str()));

  platform::File file;
  bool opened = false;
  if (OpenForRead(file, primary)) {
    opened = true;
    Log(support::FormatW(u"CCommonTracerConfigEx::Load() \t %st opened", kConfigFileName));
    Log(support::FormatW(u"Trying to read %s.", kConfigFileName));
  } else {
    std::u16string fallback = TempConfigFilePath();
    if (OpenForRead(file, fallback)) {
      opened = true;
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
      std::uint32_t dwFileCount = 0;
      if (ReadUpTo(file, &dwFileCount, sizeof dwFileCount) == sizeof dwFileCount) {
        ReadUpTo(file, m_pArea + kConfigTableOffset + sizeof dwFileCount,
                 kConfigFileDataSize - sizeof dwFileCount);
      }
      m_pSourceTable = CCommonAllocationTable::From(m_pArea + kConfigTableOffset);
      m_pSourceTable->NoteChange();
      SetCurrentSourceTable(m_pSourceTable);
      return;
    }
    Log(u"CCommonTracerConfigEx::Load() \t Incorrect version in FileHeader.");
  }
  InitSourceTable();
}

bool CCommonTracerConfigEx::Store(std::u16string* pstrKeptAside) {
  if (!m_pArea || !m_pszAppPath) return false;
  std::u16string primary = *m_pszAppPath + u"/" + kConfigFileName;
  Log(support::FormatW(u"Trying to store %s", primary.c_str()));
  // The tree as one moment had it: no change comes in between the copy (when
  // the lock cannot be had, the copy is taken all the same).
  std::string bytes(reinterpret_cast<const char*>(&m_header), sizeof m_header);
  {
    ChangeLock lock(*this, m_hMapping != nullptr);
    bytes.append(reinterpret_cast<const char*>(m_pArea + kConfigTableOffset), kConfigFileDataSize);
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
  return std::equal(kSignature, kSignature + std::size(kSignature), header.szSignature) &&
         header.dwVersion == kConfigVersion;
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
    const std::u16string stamp =
        support::FormatW(u"%04u%02u%02u-%02u%02u%02u", unsigned{now.wYear}, unsigned{now.wMonth},
                         unsigned{now.wDay}, unsigned{now.wHour}, unsigned{now.wMinute}, unsigned{now.wSecond});
    std::u16string aside = strPath + kUnreadableSuffix + stamp;
    for (int n = 2; platform::FileExists(support::ToUtf8(aside)) && n < 100; ++n) {
      aside = strPath + kUnreadableSuffix + stamp + u"-" + support::FormatW(u"%d", n);
    }
    if (platform::FileExists(support::ToUtf8(aside)) || !platform::RenameFile(path, support::ToUtf8(aside))) {
      Log(support::FormatW(u"CCommonTracerConfigEx::Store() \t %s cannot be loaded and cannot be kept aside: "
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

// --- Folders and the process ------------------------------------------------------

void CCommonTracerConfigEx::ResolveFolders() {
  std::u16string value;
  if (ReadTracerString(HKEY_LOCAL_MACHINE, u"LogPath", value, !m_bLookOnly)) {
    m_pszLogPath = value;
    Log(support::FormatW(u"Tracer LogPath got from LOCAL_MACHINE. %s", value.c_str()));
  }
  if (ReadTracerString(HKEY_CURRENT_USER, u"LogPath", value, !m_bLookOnly)) m_pszLogPath = value;
  if (ReadTracerString(HKEY_LOCAL_MACHINE, u"Path", value, !m_bLookOnly)) {
    m_pszAppPath = value;
    Log(support::FormatW(u"Tracer AppPath got from LOCAL_MACHINE. %s", value.c_str()));
  }
  if (ReadTracerString(HKEY_CURRENT_USER, u"Path", value, !m_bLookOnly)) {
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

namespace {
bool CopyOut(const std::u16string& text, char16_t* buffer, std::size_t size) {
  if (text.size() + 1 > size) return false;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return true;
}
}  // namespace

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

bool CCommonTracerConfigEx::CheckFolder(const char16_t* pszPath, bool bCreate, std::u16string* pstrRefusal) {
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
    result = platform::CheckFolder(path, true);
  }
  if (result.check == platform::FolderCheck::kOk) return true;
  if (pstrRefusal && result.check != platform::FolderCheck::kMissing) {
    *pstrRefusal = support::FromUtf8(result.level + " " + platform::DescribeFolderCheck(result.check));
  }
  return false;
}
