// Registry access: one open key of the machine or the user registry store, with
// typed values, access that can change in place, subkeys that inherit it,
// enumeration, recursive deletion and copying of key trees.
//
// The two roots are text stores (see platform/registry_store.h). Every
// operation sees the store as it is now (through this process's parsed copy,
// read again when the file changed) and every change is atomic, so objects in
// several processes (or several objects in one) may use the same key; an
// object itself is used by one thread at a time. Nothing throws: every
// failure is a false result. A store that does not parse is read for what
// parses and never rewritten; that is said once per process and store in the
// debug output and the diagnostic log (see SetRegistryReportSink).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace support {

// A key handle: the store and the path of one key. Opaque to callers, who only
// pass the two predefined roots below or let CCommonRegistry manage handles.
struct RegistryKey;
using HKEY = RegistryKey*;

// The predefined roots: the machine store (writable by administrators only)
// and the calling user's store. Constant-initialised, so usable from static
// initialisers of any translation unit.
extern HKEY const HKEY_LOCAL_MACHINE;
extern HKEY const HKEY_CURRENT_USER;

// Value types, numbered as on Windows; any other number is kept as it stands.
inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_DWORD_BIG_ENDIAN = 5;
inline constexpr std::uint32_t REG_LINK = 6;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;
inline constexpr std::uint32_t REG_QWORD = 11;

// Access masks: only the read / read-write distinction matters here.
inline constexpr std::uint32_t KEY_READ = 0x20019;
inline constexpr std::uint32_t KEY_WRITE = 0x20006;

// Key paths are names separated by backslashes ("SOFTWARE\\VANDREL\\AUTSW");
// key and value names compare without regard to case. The empty value name
// is the key's default value.
class CCommonRegistry {
 public:
  CCommonRegistry();
  // Closed, then Open when hParent is not null.
  CCommonRegistry(HKEY hParent, const char16_t* pszSubKey, bool bCreate, bool bWrite);
  // A copy holds its own handle to the same key, with the same access.
  CCommonRegistry(const CCommonRegistry& other);
  CCommonRegistry& operator=(const CCommonRegistry& other);
  virtual ~CCommonRegistry();

  // Opens hParent\pszSubKey (a null subkey: the parent itself) for reading, or
  // reading and writing. With bCreate every missing level is created (in a
  // store this process may write); the access is still the one asked for.
  // Opening for writing fails in a store this process may not write.
  bool Open(HKEY hParent, const char16_t* pszSubKey, bool bCreate = false, bool bWrite = false);
  void Close();
  // target.Open(this key, name, bCreate, this object's access).
  bool OpenSubKey(const char16_t* pszSubKey, CCommonRegistry& target, bool bCreate = false) const;
  // Changes the access in place; on failure the old handle and access stay.
  bool SetWriteAccess(bool bWrite);
  bool ReopenKey(bool bWrite);
  bool IsOpen() const { return m_hKey != nullptr; }
  bool IsWritable() const { return m_hKey != nullptr && m_bWrite; }

  bool ValueExists(const char16_t* pszName) const;

  // True only for a REG_DWORD. As the platform query does, a value of at most
  // four bytes is copied into dwValue whatever its type. A missing value with
  // bCreate is written with dwValue (the object's access is restored after),
  // and the result is still false.
  bool GetDWORD(const char16_t* pszName, std::uint32_t& dwValue, bool bCreate = false);
  bool GetBool(const char16_t* pszName, bool& bValue, bool bCreate = false);
  // True for a REG_SZ of at least 2 bytes: its text up to the first null. A
  // missing value with bCreate is written with strValue; the result is false.
  bool GetString(const char16_t* pszName, std::u16string& strValue, bool bCreate = false);
  // dwSize: the capacity in, the value's size out. Fails when the value is
  // larger than the capacity (dwSize then tells the size needed). The type is
  // not checked.
  bool GetBinary(const char16_t* pszName, void* pData, std::uint32_t& dwSize) const;

  // Writes need write access; they fail without touching the store otherwise.
  bool SetDWORD(const char16_t* pszName, std::uint32_t dwValue);
  bool SetBool(const char16_t* pszName, bool bValue);
  // REG_SZ with the terminating null included.
  bool SetString(const char16_t* pszName, const std::u16string& strValue);
  bool SetBinary(const char16_t* pszName, const void* pData, std::uint32_t dwSize);
  // Any type, the bytes as given (tree copies, other value kinds).
  bool SetValue(const char16_t* pszName, std::uint32_t dwType, const void* pData, std::uint32_t dwSize);
  bool DeleteValue(const char16_t* pszName);

  // Enumeration by index (values in the order they were first set).
  bool EnumDWORD(std::uint32_t dwIndex, std::u16string& strName, std::uint32_t& dwValue) const;
  bool EnumBool(std::uint32_t dwIndex, std::u16string& strName, bool& bValue) const;
  bool EnumString(std::uint32_t dwIndex, std::u16string& strName, std::u16string& strValue) const;
  // Any value by index: name, type and bytes. False past the last one.
  bool EnumValue(std::uint32_t dwIndex, std::u16string& strName, std::uint32_t& dwType,
                 std::string& data) const;

  // Appends the names of the subkeys (sorted without regard to case): their
  // number, -1 when closed, -2 when the key can no longer be read.
  int GetSubKeyNames(std::vector<std::u16string>& names) const;
  // Deletes a subkey with its values; without bRecursive only one that has no
  // subkeys. One atomic change: the whole tree goes, or nothing.
  bool DeleteKey(const char16_t* pszSubKey, bool bRecursive);
  // Copies this key's values (and with bRecursive its subtree) into target,
  // which must be open for writing, in one atomic change of the target's
  // store. False when that change fails, or this key or the target was
  // deleted since it was opened (a deleted target stays deleted).
  bool CopyTree(CCommonRegistry& target, bool bRecursive) const;

 private:
  HKEY m_hKey = nullptr;
  bool m_bWrite = false;
};

// Where the once-per-process report of a store that cannot be changed goes
// besides the debug output: the diagnostic log installs itself here (it is
// built on this class). Reports made before a sink is set are handed to it
// when it is set.
using RegistryReportSink = std::function<void(const std::u16string& message)>;
void SetRegistryReportSink(RegistryReportSink sink);

// Whether a root's store can be changed as it stands (a missing store can).
struct RegistryStoreProblem {
  std::string store;     // the file
  std::size_t line = 0;  // the first line that does not parse (0: the file as a whole)
  std::string reason;
  bool readable = true;  // false: it cannot be read at all
};
bool CheckRegistryStore(HKEY hRoot, RegistryStoreProblem* problem);

}  // namespace support
