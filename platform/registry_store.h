// The registry as a text store: one file per root in the registry export
// format, editable by hand.
//
//   Windows Registry Editor Version 5.00
//
//   [SOFTWARE\VANDREL\AUTSW\TRACER]
//   "Path"="/opt/automation"
//   "Log"=dword:00000001
//   "SettingsEx"=hex:01,00,00,00
//   @=hex(2):41,00,00,00
//
// Key paths are relative to the store's root. A string value is written as
// text only when its bytes are exactly UTF-16LE text with one terminating
// null (and no line break); any other bytes of any type are written as hex(N),
// so every value comes back with the type and bytes it was given. Names are
// UTF-8 and compare without regard to case (ASCII and Latin-1 letters).
//
// Reading takes no lock: writers replace the file by rename, so a reader sees
// one whole version. Every change holds an exclusive flock of "<store>.lock",
// re-reads the store under it, writes "<store>.tmp" and renames it over the
// store. A store that does not parse completely is read for what parses and
// never rewritten.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct RegistryValue {
  std::string name;  // empty: the default value ("@")
  std::uint32_t type = 0;
  std::string data;  // the value's bytes
};

// Whether two names are equal without regard to case.
bool RegistryNamesEqual(std::string_view a, std::string_view b);
// A key path: names separated by single backslashes, no empty name, no line
// break, at most kMaxRegistryDepth names. The empty path is the key itself.
constexpr std::size_t kMaxRegistryDepth = 512;
bool IsValidRegistryPath(std::string_view path);

class RegistryNode {
 public:
  std::string name;
  std::vector<RegistryValue> values;   // in the order they were first set
  std::vector<RegistryNode> subkeys;   // sorted without regard to case

  // The key at a relative path ("" is this one); null when it is missing or
  // the path is not valid.
  RegistryNode* Find(std::string_view path);
  const RegistryNode* Find(std::string_view path) const;
  // The key at a relative path, created with every missing level; null for a
  // path that is not valid. Pointers into the tree may move.
  RegistryNode* Create(std::string_view path);
  // Removes the direct subkey of that name with all below it.
  bool RemoveSubKey(std::string_view name);

  const RegistryValue* FindValue(std::string_view name) const;
  // Replaces the value of the same name where it stands, or appends it.
  // False for a name that cannot be stored (a line break).
  bool SetValue(RegistryValue value);
  bool RemoveValue(std::string_view name);
};

// The text of a tree, and a tree from a text. Parsing keeps what parses and
// returns false when any line did not.
std::string FormatRegistryText(const RegistryNode& root);
bool ParseRegistryText(std::string_view text, RegistryNode* root);

class RegistryStore {
 public:
  explicit RegistryStore(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // The store as it is now. A missing store is empty. False when the store
  // cannot be read or does not parse completely; *root then holds what parsed.
  bool Read(RegistryNode* root) const;

  // Whether this process may change the store: the file (or, while it is
  // missing, the folder it would be created in) is writable and it parses.
  bool IsWritable() const;

  // One atomic change: under the lock, edit gets the tree as it is now and
  // returns true to have it written. False when the edit declined, or the
  // store cannot be written or does not parse (its text then stays as it was).
  bool Change(const std::function<bool(RegistryNode& root)>& edit);

  // Tests: called after the new text is complete in the temporary file and
  // before it replaces the store.
  static void SetBeforeReplaceHook(std::function<void()> hook);

 private:
  std::string path_;
};

}  // namespace platform
