// The configuration every process on the machine shares: the settings block
// and the trace-source table in one named memory area, "Global\KELD_TRACE_CONF"
// (or "Local\KELD_TRACE_CONF"). The first process creates and fills it
// (settings from "Settings.dat" or the registry, sources from
// "traceconfig.dat"); later processes open it. Nothing is copied into the
// process: every getter reads the area afresh, so a change made by any
// process takes effect at once everywhere. Reading takes no lock: each
// setting is one aligned value, and lookups in the source table check every
// link they follow. Changes of the source table are made one process at a
// time, under a named mutex ("…\KELD_TRACE_CONF_MUTEX").
//
// The area is filled before any other process can open it, and a process
// that finds it existing takes it as it stands. "traceconfig.dat" is replaced
// in one step (a new file renamed over it), so a reader never finds half a
// file; a stored file that could not be loaded is kept aside before it is
// replaced.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/allocation_table.h"

namespace platform {
class FileMapping;
}

// The first 20 bytes of the area, and the bytes of the registry value
// "SettingsEx" and of "Settings.dat".
struct TRACE_CONFIG_SETTINGS {
  std::int32_t nOutputIndex;    // 0 debugger, 1 text files, 2 shared memory; else none
  std::uint32_t dwFileCount;    // log files the text writer rotates over
  std::uint32_t dwMaxFileSize;  // bytes at which the text writer moves on
  std::uint32_t dwQueueLimit;   // pending commands at which records are dropped
  std::uint8_t bSynchronous;    // 0 or 1 (a byte, since anyone may write it)
  std::uint8_t abPadding[3];
};

static_assert(sizeof(TRACE_CONFIG_SETTINGS) == 20);
static_assert(offsetof(TRACE_CONFIG_SETTINGS, nOutputIndex) == 0);
static_assert(offsetof(TRACE_CONFIG_SETTINGS, dwFileCount) == 4);
static_assert(offsetof(TRACE_CONFIG_SETTINGS, dwMaxFileSize) == 8);
static_assert(offsetof(TRACE_CONFIG_SETTINGS, dwQueueLimit) == 12);
static_assert(offsetof(TRACE_CONFIG_SETTINGS, bSynchronous) == 16);

// The head of "traceconfig.dat".
struct TRACE_CONFIG_HEADER {
  char16_t szSignature[17];  // "TRACE_CONFIG_EX" and zeros
  std::uint16_t wPadding;
  std::uint32_t dwVersion;  // 1
};

static_assert(sizeof(TRACE_CONFIG_HEADER) == 40);
static_assert(offsetof(TRACE_CONFIG_HEADER, szSignature) == 0);
static_assert(offsetof(TRACE_CONFIG_HEADER, wPadding) == 34);
static_assert(offsetof(TRACE_CONFIG_HEADER, dwVersion) == 36);

// Layout of the area and of the file.
constexpr std::uint32_t kConfigAreaSize = 164000;  // 28 + 132 + 160 * 1024
constexpr std::uint32_t kConfigTableOffset = 20;
constexpr std::uint32_t kConfigSlotsOffset = 152;
constexpr std::uint32_t kConfigFileDataSize = kConfigAreaSize - kConfigTableOffset;  // 163980
constexpr std::uint32_t kConfigFileSize = 40 + kConfigFileDataSize;                  // 164020
constexpr std::uint32_t kConfigVersion = 1;

static_assert(kConfigTableOffset + sizeof(CCommonAllocationTable) + 8 == kConfigAreaSize);
static_assert(kConfigTableOffset + offsetof(CCommonAllocationTable, m_aSlots) == kConfigSlotsOffset);
static_assert(kConfigFileSize == 164020);

// The fixed names.
inline constexpr char kConfigGlobalName[] = "Global\\KELD_TRACE_CONF";
inline constexpr char kConfigLocalName[] = "Local\\KELD_TRACE_CONF";
// The mutex under which the source table is changed.
inline constexpr char kConfigMutexGlobalName[] = "Global\\KELD_TRACE_CONF_MUTEX";
inline constexpr char kConfigMutexLocalName[] = "Local\\KELD_TRACE_CONF_MUTEX";
// A stored tree that could not be loaded is kept under its name followed by
// this and the UTC time (yyyymmdd-hhmmss) before it is replaced.
inline constexpr char16_t kUnreadableSuffix[] = u".unreadable-";
inline constexpr char16_t kConfigFileName[] = u"traceconfig.dat";
inline constexpr char16_t kSettingsFileName[] = u"Settings.dat";
inline constexpr char16_t kTracerKey[] = u"SOFTWARE\\VANDREL\\AUTSW\\TRACER";
inline constexpr char16_t kTracerSettingsSubKey[] = u"Trace";
inline constexpr char16_t kTracerSettingsValue[] = u"SettingsEx";
inline constexpr char16_t kTraceControlAppPathsKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\keldcommontracecontrolx.exe";

// Where CCommonTracerConfigEx::StoreSettingsChange wrote the changed settings.
struct SettingsStoreResult {
  bool file = false;           // "Settings.dat"
  bool user_registry = false;  // "SettingsEx" of the user store
};

class CCommonTracerConfigEx {
 public:
  // online: the named area, else a private block of the same layout.
  // initialise: attach to the area at once (open it, else create it).
  // look only: change nothing outside the object: no registry key is
  // created, nothing is logged, the named area is opened but never created,
  // and the destructor stores nothing (for tools that only show things).
  CCommonTracerConfigEx(bool bOnline, bool bInitialize, bool bLookOnly = false);
  // Stores the settings in the registry and releases the area.
  virtual ~CCommonTracerConfigEx();
  CCommonTracerConfigEx(const CCommonTracerConfigEx&) = delete;
  CCommonTracerConfigEx& operator=(const CCommonTracerConfigEx&) = delete;

  // The area.
  bool Initialize();
  bool Access();  // Open, else Create
  bool Open();
  bool Create();
  void Close();
  // As Close, for a process that is exiting while other threads may still
  // read the area through sources they hold: those reads see zeros (every
  // level off) instead of faulting.
  void CloseLeavingZeros();
  bool Reopen(bool bOnline);
  bool IsValidHeader(const TRACE_CONFIG_HEADER* pHeader) const;
  bool HasArea() const { return m_pArea != nullptr; }
  // Whether another process cut the area's file short: what was lost reads
  // as zeros (levels off) until ReopenIfLost. Two loads and no call or
  // test of a null, for the trace path.
  bool IsAreaLost() const {
    return m_pAreaLost.load(std::memory_order_acquire)->load(std::memory_order_relaxed);
  }
  // Opens a lost area afresh at the same addresses, so that the sources
  // handed out stay valid, and fills again what the cut took (the settings,
  // the tree from "traceconfig.dat"). The change counter then moves on far,
  // so that no look-up kept from before is taken for current. True when the
  // area is not lost (any more).
  bool ReopenIfLost();
  bool IsOnline() const { return m_bOnline; }
  bool IsLookOnly() const { return m_bLookOnly; }

  // The settings block, read and written in the area without a lock.
  // Without an area: −1, 0, 0, 0, false; the setters do nothing.
  // The three that every trace call reads are inline, with one load of the
  // area's address each.
  std::int32_t GetOutputIndex() const {
    const TRACE_CONFIG_SETTINGS* pSettings = SettingsOrNull();
    return pSettings != nullptr ? LoadSetting(pSettings->nOutputIndex) : -1;
  }
  std::uint32_t GetFileCount() const;
  std::uint32_t GetMaxFileSize() const;
  std::uint32_t GetQueueLimit() const {
    const TRACE_CONFIG_SETTINGS* pSettings = SettingsOrNull();
    return pSettings != nullptr ? LoadSetting(pSettings->dwQueueLimit) : 0;
  }
  bool IsSynchronous() const {
    const TRACE_CONFIG_SETTINGS* pSettings = SettingsOrNull();
    return pSettings != nullptr && LoadSetting(pSettings->bSynchronous) != 0;
  }
  void SetOutputIndex(std::int32_t nIndex);
  void SetFileCount(std::uint32_t dwCount);
  void SetMaxFileSize(std::uint32_t dwSize);
  void SetQueueLimit(std::uint32_t dwLimit);
  void SetSynchronous(bool bSynchronous);
  // Registry, then "Settings.dat".
  void StoreAll();
  // One change of the stored settings, made by one process at a time (under
  // a lock file beside "Settings.dat"): the blocks of "Settings.dat" and of
  // the registry values "SettingsEx" (user, then machine) are each read
  // afresh, changed by fnChange and written back, so that a field the change
  // leaves alone keeps what that store holds, and simultaneous changes of
  // other fields are all kept. A store without a whole block of its own
  // starts from the settings a new area would take. The area is not touched.
  SettingsStoreResult StoreSettingsChange(const std::function<void(TRACE_CONFIG_SETTINGS&)>& fnChange);

  // Sources.
  //
  // One operation's hold of the source table: the table is loaded once, and
  // a close of the area waits (within kTableReaderWaitMs) until every hold
  // begun before it has ended before it clears or unmaps the table, so
  // that a lookup running while another thread closes (the exit) answers
  // wholly from the table as it was, or as one without a table.
  class SourceTableScope {
   public:
    explicit SourceTableScope(const CCommonTracerConfigEx& config);
    ~SourceTableScope();
    SourceTableScope(const SourceTableScope&) = delete;
    SourceTableScope& operator=(const SourceTableScope&) = delete;
    CCommonAllocationTable* table() const { return table_; }

   private:
    const CCommonTracerConfigEx& config_;
    std::uint32_t phase_;
    CCommonAllocationTable* table_;
  };
  // How long a close waits for the lookups in flight (which take
  // microseconds) before it goes on without them.
  static constexpr unsigned kTableReaderWaitMs = 1000;

  void InitSourceTable();  // only the root "Trace Sources"
  // The child of parent (the root when null) keyed key, created when missing
  // and create is set. Without creation an unknown key gives the parent.
  // Creation gives null when the table is full, when the change lock cannot
  // be had, or when another process removed the parent meanwhile.
  TRACE_SOURCE* FindSource(TRACE_SOURCE* pParent, const char16_t* pszKey, const char16_t* pszName,
                           bool bCreate);
  // Walks the keys of the path (split at \ and /) from the root, then looks
  // up the key of pSource below what it reached.
  TRACE_SOURCE* FindSourceByPath(const char16_t* pszPath, const TRACE_SOURCE* pSource);
  // The same in the table of a hold the caller has (null without a table).
  TRACE_SOURCE* FindSource(const SourceTableScope& scope, TRACE_SOURCE* pParent, const char16_t* pszKey,
                           const char16_t* pszName, bool bCreate);
  TRACE_SOURCE* FindSourceByPath(const SourceTableScope& scope, const char16_t* pszPath,
                                 const TRACE_SOURCE* pSource);
  // The key path (TRACE_SOURCE::BuildKeyPath) of the source in use in the
  // slot, appended to strPath; false when there is none.
  bool GetSourceKeyPath(std::uint32_t dwId, std::u16string& strPath) const;
  bool RemoveSource(TRACE_SOURCE*& pSource);
  // Slots in use that no source of the tree leads to, and their release
  // (under the change lock; the count released, 0 when the lock could not be
  // had).
  std::vector<std::uint32_t> GetUnreachableSources() const;
  std::uint32_t RepairSourceTable();
  // A table whose root slot is not in use is unusable: every lookup finds
  // nothing. Puts the root back in slot 0 (under the change lock): as the
  // slot still holds it when only its bit was lost, else a new root alone.
  // False when there is a root already, or it could not be done.
  bool RestoreRootSource();
  // The mutex under which every change of the source table is made, by every
  // process (the object's own changes take it themselves; a caller that
  // looks before it changes holds it across both). Recursive. False when it
  // could be neither opened nor taken: change nothing then. Lookups never
  // take it. Without an area (online or not) it is the mutex under which a
  // new area is created and filled: a change of the stored tree made under
  // it, after looking once more for an area, is in every area filled later.
  bool LockSourceTable();
  // After a LockSourceTable that gave false: why its mutex could not be
  // opened (an errno; EINVAL when its name holds no such mutex), or 0 when
  // it opened and another holder kept it past the wait.
  int GetSourceTableLockOpenError() const { return m_nLockOpenError.load(std::memory_order_relaxed); }
  void UnlockSourceTable();
  bool GetSourceCounts(std::uint32_t& dwUsed, std::uint32_t& dwFree) const;
  TRACE_SOURCE* GetRootSource();
  TRACE_SOURCE* GetSourceById(std::uint32_t dwId);
  CCommonAllocationTable* GetSourceTable() const { return m_pSourceTable; }
  // The change counter of the source table (0 without one): it moves on with
  // every change of the tree, so a look-up kept from when it had the same
  // value still holds. Level masks do not move it.
  std::uint32_t GetSourceChangeCount() const;

  // "traceconfig.dat" in the application folder, or in the temp folder.
  void Load();
  // True when the file in the application folder was written. A file that
  // is to be replaced and does not hold a whole tree that loads is first kept
  // aside (kUnreadableSuffix); its new path goes to *pstrKeptAside.
  bool Store(std::u16string* pstrKeptAside = nullptr);
  // Whether the file holds a whole stored tree that loads: a valid header
  // and exactly the size of the file Store writes.
  static bool IsLoadableConfigFile(const std::u16string& strPath);

  // The settings block in the registry value "SettingsEx" and in "Settings.dat".
  void LoadSettingsFromRegistry();
  void StoreSettingsInRegistry();
  bool LoadGeneralSettingsFromFile();
  void StoreGeneralSettingToFile();
  // Reads "Settings.dat" as LoadGeneralSettingsFromFile does, into block.
  // False when the file cannot be opened, and when it holds less than a
  // whole block: such a file is damaged (a write cut short), never settings;
  // *pbDamaged then says so.
  static bool ReadSettingsFile(TRACE_CONFIG_SETTINGS& block, bool* pbDamaged = nullptr);
  static TRACE_CONFIG_SETTINGS DefaultSettings();
  static std::u16string GetSettingsFolder();  // with a trailing slash
  static std::u16string GetSettingsFilePath();
  static std::u16string GetDefaultAppPath();
  static bool CreateSettingsFolder();

  // Folders and the process.
  std::u16string GetLogPath() const;  // empty when there is none
  std::u16string GetAppPath() const;  // empty when there is none
  // The executable's file name without folder and extension; the buffer is
  // left unchanged on failure, also when the result does not fit.
  static bool GetProcessName(char16_t* pszBuffer, std::size_t nSize);
  // The executable's folder, without a trailing slash.
  static bool GetModuleFolder(char16_t* pszBuffer, std::size_t nSize);
  // The same whatever their length (a folder may be longer than any buffer
  // of 260 characters).
  static bool GetProcessName(std::u16string& strName);
  static bool GetModuleFolder(std::u16string& strFolder);
  // The same from a given path (what the two above apply to the executable).
  static bool ProcessNameFromPath(const std::u16string& strPath, std::u16string& strName);
  static bool ModuleFolderFromPath(const std::u16string& strPath, std::u16string& strFolder);
  // The folder exists, or create is set and its last level could be made.
  static bool CheckFolder(const char16_t* pszPath, bool bCreate);
  // As CheckFolder; *pstrRefusal says which level was refused and why when
  // it exists but may not be used (a link, a folder of another account).
  // With bShared, a last level made here is a folder that every tracing
  // account writes into (platform::TracingFolderMode), whatever the umask.
  static bool CheckFolder(const char16_t* pszPath, bool bCreate, std::u16string* pstrRefusal,
                          bool bShared = false);

 private:
  // Tests reach the hook below through it.
  friend class CCommonTracerConfigTestHelper;
  // Called in a process that creates the named area, once the area is filled
  // and before any other process can see it.
  static void SetNewAreaFilledHook(std::function<void()> hook);

  void CloseArea(bool bLeaveZeros);
  // After the table's address was withdrawn: until the holds begun before
  // have ended, or kTableReaderWaitMs passed.
  void WaitForTableReaders();
  // The change lock, for the creation and filling of a new area: waits
  // briefly, and false when the area is to be filled without it.
  bool LockForNewArea();
  bool LockChangeMutex(bool bLocal, unsigned dwWaitMs, const char16_t* pszWhere, const char16_t* pszWithout);
  // Takes the memory as the area: its source table becomes current.
  void AttachArea(std::uint8_t* pArea);
  // A new area: the stored settings and the stored tree.
  void FillNewArea();
  // The area's file had been cut short to nKept bytes and is whole again,
  // zeros where the cut was: what is left of the tree cannot be trusted to
  // hang together, so the stored one is loaded again (and the stored
  // settings, when the cut reached them).
  void RestoreAfterCut(std::size_t nKept);
  bool StoreTreeFile(const std::u16string& strPath, const std::string& strBytes,
                     std::u16string* pstrKeptAside);
  TRACE_CONFIG_SETTINGS* Settings() const;
  // The settings block at the area's start; null without an area.
  const TRACE_CONFIG_SETTINGS* SettingsOrNull() const {
    return reinterpret_cast<const TRACE_CONFIG_SETTINGS*>(static_cast<std::uint8_t*>(m_pArea));
  }
  // Other processes write the block at any time, without a lock: each field
  // is read as one whole value.
  template <typename T>
  static T LoadSetting(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
  }
  void ResolveFolders();
  void Log(const std::u16string& strMessage) const;

  bool m_bOnline;
  std::unique_ptr<platform::FileMapping> m_hMapping;
  // m_hMapping's flag; without a mapping, one that is never set.
  static constexpr std::atomic<bool> kNeverLost{false};
  std::atomic<const std::atomic<bool>*> m_pAreaLost{&kNeverLost};
  TRACE_CONFIG_HEADER m_header;
  TRACE_CONFIG_SETTINGS m_defaults;
  // Read by client threads at every call, cleared by the exit's release
  // while they may still run: a pointer read and written atomically.
  template <typename T>
  class CPublishedPointer {
   public:
    CPublishedPointer& operator=(T* p) {
      m_p.store(p, std::memory_order_release);
      return *this;
    }
    // No operator->: each use would load the pointer again, and the close
    // may clear it between two of them. An operation loads it once.
    operator T*() const { return m_p.load(std::memory_order_acquire); }

   private:
    std::atomic<T*> m_p{nullptr};
  };
  CPublishedPointer<std::uint8_t> m_pArea;
  std::unique_ptr<std::uint8_t[]> m_pPrivateBlock;  // the area when offline
  CPublishedPointer<CCommonAllocationTable> m_pSourceTable;
  // The holds of the table (SourceTableScope) in progress, counted by the
  // phase they began in: a close moves the phase on and waits only for the
  // old one's, so holds that keep beginning (and find no table) do not
  // hold it up.
  mutable std::atomic<std::uint32_t> m_anTableReaders[2] = {};
  std::atomic<std::uint32_t> m_nTableReaderPhase{0};
  std::uint32_t m_dwAreaSize;
  std::optional<std::u16string> m_pszLogPath;
  std::optional<std::u16string> m_pszAppPath;
  bool m_bGlobal = true;
  bool m_bLookOnly = false;
  bool m_bAreaLocal = false;  // the area was found under the local name
  // Any thread may lock; see GetSourceTableLockOpenError.
  std::atomic<int> m_nLockOpenError{0};
};

// Holds the change lock of a configuration's source table for its lifetime.
class CCommonSourceTableLock {
 public:
  explicit CCommonSourceTableLock(CCommonTracerConfigEx& config)
      : m_config(config), m_bHeld(config.LockSourceTable()) {}
  ~CCommonSourceTableLock() {
    if (m_bHeld) m_config.UnlockSourceTable();
  }
  CCommonSourceTableLock(const CCommonSourceTableLock&) = delete;
  CCommonSourceTableLock& operator=(const CCommonSourceTableLock&) = delete;
  bool IsHeld() const { return m_bHeld; }

 private:
  CCommonTracerConfigEx& m_config;
  bool m_bHeld;
};
