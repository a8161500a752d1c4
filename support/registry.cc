#include "support/registry.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/debug_output.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry_store.h"
#include "support/text.h"

namespace support {

struct RegistryKey {
  std::string store;  // the store file, fixed when the key is opened
  std::string path;   // the key path below the store's root, UTF-8
  platform::RegistryStore::Kind kind = platform::RegistryStore::Kind::kMachine;
};

namespace {

// The predefined roots are told apart by address only; their contents are
// never read, so they are usable before any dynamic initialisation.
RegistryKey g_machine_root;
RegistryKey g_user_root;

// Enumeration capacities of the platform calls: 260 characters for a name
// (terminator included), 4096 bytes of data in tree copies.
constexpr std::size_t kNameCapacity = 260;
constexpr std::size_t kCopyDataCapacity = 4096;

enum class Lookup { kFound, kNoValue, kNoKey };

std::string JoinPath(const std::string& base, const std::string& sub) {
  if (base.empty()) return sub;
  if (sub.empty()) return base;
  return base + "\\" + sub;
}

std::string NameOf(const char16_t* name) { return name == nullptr ? std::string() : ToUtf8(name); }

std::string StringData(const std::u16string& text) {
  std::string data;
  data.reserve((text.size() + 1) * 2);
  for (char16_t u : text) {
    data.push_back(static_cast<char>(u & 0xFF));
    data.push_back(static_cast<char>(u >> 8));
  }
  data.append(2, '\0');
  return data;
}

// A value of at most four bytes lands in the low bytes of the number, the
// rest staying as the caller had them, as a query into a 4-byte buffer does.
bool CopySmallValue(const std::string& data, std::uint32_t& number) {
  if (data.size() > 4) return false;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const unsigned shift = static_cast<unsigned>(8 * i);
    number = (number & ~(0xFFu << shift)) |
             (static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << shift);
  }
  return true;
}

// The text of REG_SZ bytes: up to the first null, or to the end when the
// data has none. Less than one character is no text.
bool DecodeString(const std::string& data, std::u16string& text) {
  text.clear();
  if (data.size() < 2) return false;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const char16_t u = static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                             (static_cast<unsigned char>(data[i + 1]) << 8));
    if (u == 0) break;
    text.push_back(u);
  }
  return true;
}

bool TooLongForName(const std::string& utf8) { return FromUtf8(utf8).size() >= kNameCapacity; }

// Whether inner names a key strictly inside the tree of outer.
bool IsBelow(const std::string& inner, const std::string& outer) {
  if (outer.empty()) return !inner.empty();
  if (inner.size() <= outer.size() + 1 || inner[outer.size()] != '\\') return false;
  return platform::RegistryNamesEqual(inner.substr(0, outer.size()), outer);
}

// --- Stores that cannot be changed as they stand are reported, once per
// store and process: to the debug output at once, and to the diagnostic log
// through the sink it installs (it is built on this class, so it cannot be
// called from here directly).
struct DamageReports {
  std::mutex mutex;
  std::set<std::string> reported;
  std::vector<std::u16string> pending;  // not yet handed to a sink
  RegistryReportSink sink;
};

void ReportsInChild();

// Never destroyed: usable at exit. A forked child starts afresh (another
// thread may have held the mutex at the fork; and it is a process of its
// own, which says so once itself), keeping the sink.
std::atomic<DamageReports*>& ReportsPointer() {
  static std::atomic<DamageReports*> reports{[] {
    platform::RegisterForkHandlers(nullptr, nullptr, &ReportsInChild);
    return new DamageReports();
  }()};
  return reports;
}

void ReportsInChild() {
  auto* fresh = new DamageReports();
  fresh->sink = ReportsPointer().load()->sink;
  ReportsPointer().store(fresh);
}

DamageReports& Reports() { return *ReportsPointer().load(); }

void Report(const std::string& store, const platform::RegistrySnapshot& snap) {
  DamageReports& r = Reports();
  std::u16string message;
  RegistryReportSink sink;
  {
    std::lock_guard<std::mutex> guard(r.mutex);
    if (!r.reported.insert(store).second) return;
    std::string text = "CCommonRegistry \t The registry store " + store + " ";
    if (!snap.readable) {
      text += "cannot be used: it is " + snap.problem.reason;
    } else {
      text +=
          "does not parse at line " + std::to_string(snap.problem.line) + " (" + snap.problem.reason + ")";
    }
    text +=
        "; it is read for what parses and never rewritten, so no setting can be stored there until it is "
        "mended";
    message = FromUtf8(text);
    sink = r.sink;
    if (!sink) r.pending.push_back(message);
  }
  platform::OutputDebugText(ToUtf8(message));
  platform::OutputDebugText("\r\n");
  if (sink) sink(message);
}

platform::RegistryStore StoreOf(const RegistryKey& key) {
  return platform::RegistryStore(key.store, key.kind);
}

// The store as it is now; a store that parses only in part is still read
// for what parses (and said so, once).
std::shared_ptr<const platform::RegistrySnapshot> Snapshot(const RegistryKey& key) {
  auto snap = StoreOf(key).Load();
  if (!snap->ok()) Report(key.store, *snap);
  return snap;
}

// A change; a store that cannot be changed is said so, once.
bool Change(const RegistryKey& key, const std::function<bool(platform::RegistryNode&)>& edit) {
  platform::RegistryStore store = StoreOf(key);
  if (store.Change(edit)) return true;
  auto snap = store.Load();
  if (!snap->ok()) Report(key.store, *snap);
  return false;
}

Lookup Query(const RegistryKey& key, const std::string& name, platform::RegistryValue* out) {
  const auto snap = Snapshot(key);
  const platform::RegistryNode* node = snap->root.Find(key.path);
  if (node == nullptr) return Lookup::kNoKey;
  const platform::RegistryValue* v = snap->FindValue(*node, name);
  if (v == nullptr) return Lookup::kNoValue;
  *out = *v;
  return Lookup::kFound;
}

}  // namespace

constinit HKEY const HKEY_LOCAL_MACHINE = &g_machine_root;
constinit HKEY const HKEY_CURRENT_USER = &g_user_root;

CCommonRegistry::CCommonRegistry() = default;

CCommonRegistry::CCommonRegistry(HKEY hParent, const char16_t* pszSubKey, bool bCreate, bool bWrite) {
  if (hParent != nullptr) Open(hParent, pszSubKey, bCreate, bWrite);
}

CCommonRegistry::CCommonRegistry(const CCommonRegistry& other) {
  if (other.IsOpen()) Open(other.m_hKey, nullptr, false, other.m_bWrite);
}

CCommonRegistry& CCommonRegistry::operator=(const CCommonRegistry& other) {
  if (this != &other) {
    if (other.IsOpen()) {
      Open(other.m_hKey, nullptr, false, other.m_bWrite);
    } else {
      Close();
    }
  }
  return *this;
}

CCommonRegistry::~CCommonRegistry() { Close(); }

bool CCommonRegistry::Open(HKEY hParent, const char16_t* pszSubKey, bool bCreate, bool bWrite) {
  // The parent is resolved before closing: it may be this object's own key.
  RegistryKey key;
  if (hParent == HKEY_LOCAL_MACHINE) {
    key.store = platform::MachineRegistryFile();
  } else if (hParent == HKEY_CURRENT_USER) {
    key.store = platform::UserRegistryFile();
    key.kind = platform::RegistryStore::Kind::kUser;
  } else if (hParent != nullptr) {
    key = *hParent;
  }
  Close();
  if (hParent == nullptr) return false;
  const std::string sub = NameOf(pszSubKey);
  if (!sub.empty() && !platform::IsValidRegistryPath(sub)) return false;
  key.path = JoinPath(key.path, sub);

  const platform::RegistryStore store = StoreOf(key);
  if (bWrite && !store.IsWritable()) {
    Snapshot(key);  // says why, when the store is damaged
    return false;
  }
  if (Snapshot(key)->root.Find(key.path) == nullptr) {
    if (!bCreate) return false;
    const bool created =
        Change(key, [&](platform::RegistryNode& latest) { return latest.Create(key.path) != nullptr; });
    if (!created) return false;
  }
  m_hKey = new RegistryKey(std::move(key));
  m_bWrite = bWrite;
  return true;
}

void CCommonRegistry::Close() {
  delete m_hKey;
  m_hKey = nullptr;
}

bool CCommonRegistry::OpenSubKey(const char16_t* pszSubKey, CCommonRegistry& target, bool bCreate) const {
  if (!IsOpen()) return false;
  return target.Open(m_hKey, pszSubKey, bCreate, m_bWrite);
}

bool CCommonRegistry::SetWriteAccess(bool bWrite) {
  if (!IsOpen()) return false;
  if (m_bWrite == bWrite) return true;
  return ReopenKey(bWrite);
}

bool CCommonRegistry::ReopenKey(bool bWrite) {
  if (!IsOpen()) return false;
  CCommonRegistry fresh;
  if (!fresh.Open(m_hKey, nullptr, false, bWrite)) return false;
  delete m_hKey;
  m_hKey = fresh.m_hKey;
  fresh.m_hKey = nullptr;
  m_bWrite = bWrite;
  return true;
}

bool CCommonRegistry::ValueExists(const char16_t* pszName) const {
  if (!IsOpen() || pszName == nullptr) return false;
  platform::RegistryValue v;
  return Query(*m_hKey, NameOf(pszName), &v) == Lookup::kFound;
}

namespace {

// Writes the caller's default for a missing value, with write access for that
// write only: an object opened read-only stays read-only.
template <typename Write>
void WriteDefault(CCommonRegistry& key, Write write) {
  const bool was_writable = key.IsWritable();
  if (!key.SetWriteAccess(true)) return;
  write();
  if (!was_writable) key.SetWriteAccess(false);
}

}  // namespace

bool CCommonRegistry::GetDWORD(const char16_t* pszName, std::uint32_t& dwValue, bool bCreate) {
  if (!IsOpen() || pszName == nullptr) return false;
  platform::RegistryValue v;
  const Lookup found = Query(*m_hKey, NameOf(pszName), &v);
  if (found == Lookup::kFound) return CopySmallValue(v.data, dwValue) && v.type == REG_DWORD;
  if (found == Lookup::kNoValue && bCreate) WriteDefault(*this, [&] { SetDWORD(pszName, dwValue); });
  return false;
}

bool CCommonRegistry::GetBool(const char16_t* pszName, bool& bValue, bool bCreate) {
  std::uint32_t number = bValue ? 1 : 0;
  if (!GetDWORD(pszName, number, bCreate)) return false;
  bValue = number != 0;
  return true;
}

bool CCommonRegistry::GetString(const char16_t* pszName, std::u16string& strValue, bool bCreate) {
  if (!IsOpen()) return false;
  platform::RegistryValue v;
  const Lookup found = Query(*m_hKey, NameOf(pszName), &v);
  if (found != Lookup::kFound || v.type != REG_SZ) {
    if (found == Lookup::kNoValue && bCreate) WriteDefault(*this, [&] { SetString(pszName, strValue); });
    return false;
  }
  return DecodeString(v.data, strValue);
}

bool CCommonRegistry::GetBinary(const char16_t* pszName, void* pData, std::uint32_t& dwSize) const {
  if (!IsOpen() || pData == nullptr || dwSize == 0) return false;
  platform::RegistryValue v;
  if (Query(*m_hKey, NameOf(pszName), &v) != Lookup::kFound) return false;
  const std::size_t capacity = dwSize;
  dwSize = static_cast<std::uint32_t>(v.data.size());
  if (v.data.size() > capacity) return false;
  if (!v.data.empty()) std::memcpy(pData, v.data.data(), v.data.size());
  return true;
}

bool CCommonRegistry::SetValue(const char16_t* pszName, std::uint32_t dwType, const void* pData,
                               std::uint32_t dwSize) {
  if (!IsWritable() || pszName == nullptr || (pData == nullptr && dwSize != 0)) return false;
  platform::RegistryValue v;
  v.name = NameOf(pszName);
  v.type = dwType;
  if (dwSize != 0) v.data.assign(static_cast<const char*>(pData), dwSize);
  const std::string& path = m_hKey->path;
  return Change(*m_hKey, [&](platform::RegistryNode& root) {
    platform::RegistryNode* key = root.Find(path);  // a deleted key stays deleted
    return key != nullptr && key->SetValue(std::move(v));
  });
}

bool CCommonRegistry::SetDWORD(const char16_t* pszName, std::uint32_t dwValue) {
  unsigned char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(dwValue >> (8 * i));
  return SetValue(pszName, REG_DWORD, bytes, 4);
}

bool CCommonRegistry::SetBool(const char16_t* pszName, bool bValue) {
  return SetDWORD(pszName, bValue ? 1 : 0);
}

bool CCommonRegistry::SetString(const char16_t* pszName, const std::u16string& strValue) {
  const std::string data = StringData(strValue);
  return SetValue(pszName, REG_SZ, data.data(), static_cast<std::uint32_t>(data.size()));
}

bool CCommonRegistry::SetBinary(const char16_t* pszName, const void* pData, std::uint32_t dwSize) {
  if (pData == nullptr) return false;
  return SetValue(pszName, REG_BINARY, pData, dwSize);
}

bool CCommonRegistry::DeleteValue(const char16_t* pszName) {
  if (!IsWritable()) return false;
  const std::string name = NameOf(pszName);
  const std::string& path = m_hKey->path;
  return Change(*m_hKey, [&](platform::RegistryNode& root) {
    platform::RegistryNode* key = root.Find(path);
    return key != nullptr && key->RemoveValue(name);
  });
}

bool CCommonRegistry::EnumValue(std::uint32_t dwIndex, std::u16string& strName, std::uint32_t& dwType,
                                std::string& data) const {
  if (!IsOpen()) return false;
  // From the parsed copy: enumerating costs one look at the file per index.
  const auto snap = Snapshot(*m_hKey);
  const platform::RegistryNode* key = snap->root.Find(m_hKey->path);
  if (key == nullptr || dwIndex >= key->values.size()) return false;
  const platform::RegistryValue& v = key->values[dwIndex];
  strName = FromUtf8(v.name);
  dwType = v.type;
  data = v.data;
  return true;
}

bool CCommonRegistry::EnumDWORD(std::uint32_t dwIndex, std::u16string& strName,
                                std::uint32_t& dwValue) const {
  std::u16string name;
  std::uint32_t type;
  std::string data;
  if (!EnumValue(dwIndex, name, type, data) || name.size() >= kNameCapacity) return false;
  if (!CopySmallValue(data, dwValue) || type != REG_DWORD) return false;
  strName = name;
  return true;
}

bool CCommonRegistry::EnumBool(std::uint32_t dwIndex, std::u16string& strName, bool& bValue) const {
  std::uint32_t number = 0;
  if (!EnumDWORD(dwIndex, strName, number)) return false;
  bValue = number != 0;
  return true;
}

bool CCommonRegistry::EnumString(std::uint32_t dwIndex, std::u16string& strName,
                                 std::u16string& strValue) const {
  std::u16string name;
  std::uint32_t type;
  std::string data;
  if (!EnumValue(dwIndex, name, type, data) || name.size() >= kNameCapacity || type != REG_SZ) return false;
  strName = name;
  return DecodeString(data, strValue);
}

int CCommonRegistry::GetSubKeyNames(std::vector<std::u16string>& names) const {
  if (!IsOpen()) return -1;
  const auto snap = Snapshot(*m_hKey);
  const platform::RegistryNode* key = snap->root.Find(m_hKey->path);
  if (key == nullptr) return -2;
  for (const auto& sub : key->subkeys) names.push_back(FromUtf8(sub.name));
  return static_cast<int>(key->subkeys.size());
}

bool CCommonRegistry::DeleteKey(const char16_t* pszSubKey, bool bRecursive) {
  if (!IsWritable() || pszSubKey == nullptr) return false;
  const std::string sub = NameOf(pszSubKey);
  // The empty name would be this key itself (or a whole root).
  if (sub.empty() || !platform::IsValidRegistryPath(sub)) return false;

  const std::string path = JoinPath(m_hKey->path, sub);
  const std::size_t cut = path.rfind('\\');
  const std::string parent_path = cut == std::string::npos ? std::string() : path.substr(0, cut);
  const std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
  // The whole tree goes in one change: one rewrite of the store, and nobody
  // (nor a crash) ever sees a part of it deleted.
  return Change(*m_hKey, [&](platform::RegistryNode& root) {
    const platform::RegistryNode* doomed = root.Find(path);
    if (doomed == nullptr || (!bRecursive && !doomed->subkeys.empty())) return false;
    platform::RegistryNode* parent = root.Find(parent_path);
    return parent != nullptr && parent->RemoveSubKey(last);
  });
}

namespace {

// What a copy takes of a key: its values in enumeration order up to the
// first that does not fit the enumeration buffers, and (with recursive) its
// subkeys likewise up to the first name that does not fit, each taken in turn.
void TakeForCopy(const platform::RegistryNode& from, bool recursive, platform::RegistryNode* out) {
  for (const platform::RegistryValue& v : from.values) {
    if (TooLongForName(v.name) || v.data.size() > kCopyDataCapacity) break;
    out->values.push_back(v);
  }
  if (!recursive) return;
  out->subkeys.reserve(from.subkeys.size());
  for (const platform::RegistryNode& sub : from.subkeys) {
    if (TooLongForName(sub.name)) break;
    out->subkeys.emplace_back();
    out->subkeys.back().name = sub.name;
    TakeForCopy(sub, true, &out->subkeys.back());
  }
}

// Puts a taken copy into a key that is depth names below the root: values
// set, subkeys created where missing, none deeper than a path may go.
void MergeCopy(platform::RegistryNode copy, std::size_t depth, platform::RegistryNode& to) {
  to.SetValues(std::move(copy.values));
  if (depth >= platform::kMaxRegistryDepth) return;
  for (platform::RegistryNode& sub : copy.subkeys) {
    // Pointers into to.subkeys hold until its next insertion.
    if (platform::RegistryNode* child = to.Create(sub.name)) MergeCopy(std::move(sub), depth + 1, *child);
  }
}

std::size_t DepthOf(const std::string& path) {
  return path.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(path.begin(), path.end(), '\\'));
}

bool IsEmptyCopy(const platform::RegistryNode& copy) { return copy.values.empty() && copy.subkeys.empty(); }

}  // namespace

bool CCommonRegistry::CopyTree(CCommonRegistry& target, bool bRecursive) const {
  if (!IsOpen() || !target.IsWritable()) return false;
  const bool same_store = target.m_hKey->store == m_hKey->store;
  // A copy into its own subtree would copy what it has just made.
  if (bRecursive && same_store && IsBelow(target.m_hKey->path, m_hKey->path)) return false;

  // The whole copy is one change of the target's store: one rewrite, and
  // nobody (nor a crash) ever sees a part of it. Within one store the source
  // is taken from the same version as the change is made to.
  const std::string& from_path = m_hKey->path;
  const std::string& to_path = target.m_hKey->path;
  platform::RegistryNode copy;
  if (!same_store) {
    const auto snap = Snapshot(*m_hKey);
    const platform::RegistryNode* key = snap->root.Find(from_path);
    if (key == nullptr) return false;  // deleted since it was opened
    TakeForCopy(*key, bRecursive, &copy);
    if (IsEmptyCopy(copy)) return true;
  }
  bool nothing_to_copy = false;
  const bool changed = Change(*target.m_hKey, [&](platform::RegistryNode& root) {
    if (same_store) {
      const platform::RegistryNode* key = root.Find(from_path);
      if (key == nullptr) return false;
      TakeForCopy(*key, bRecursive, &copy);
      if (IsEmptyCopy(copy)) {
        nothing_to_copy = true;
        return false;  // no rewrite for nothing
      }
    }
    platform::RegistryNode* key = root.Find(to_path);  // a deleted key stays deleted
    if (key == nullptr) return false;
    MergeCopy(std::move(copy), DepthOf(to_path), *key);
    return true;
  });
  return changed || nothing_to_copy;
}

void SetRegistryReportSink(RegistryReportSink sink) {
  DamageReports& r = Reports();
  std::vector<std::u16string> pending;
  {
    std::lock_guard<std::mutex> guard(r.mutex);
    r.sink = sink;
    if (sink) pending.swap(r.pending);
  }
  for (const auto& message : pending) sink(message);
}

bool CheckRegistryStore(HKEY hRoot, RegistryStoreProblem* problem) {
  RegistryKey key;
  if (hRoot == HKEY_LOCAL_MACHINE) {
    key.store = platform::MachineRegistryFile();
  } else if (hRoot == HKEY_CURRENT_USER) {
    key.store = platform::UserRegistryFile();
    key.kind = platform::RegistryStore::Kind::kUser;
  } else {
    return false;
  }
  const auto snap = StoreOf(key).Load();
  problem->store = key.store;
  problem->line = snap->problem.line;
  problem->reason = snap->problem.reason;
  problem->readable = snap->readable;
  return snap->ok();
}

}  // namespace support
