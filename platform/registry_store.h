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
// UTF-8 and compare without regard to case (Unicode's simple case folding).
// A top-level key whose name begins with "-" is written "[\-name]", since
// "[-name]" would read as the deletion of a key.
//
// Files are UTF-8; a file with a UTF-16 byte-order mark (what a registry
// export usually is) is read as well, and rewritten as UTF-8.
//
// Reading takes no lock: writers replace the file by rename, so a reader sees
// one whole version. Each process keeps the parsed text of each store and
// reads the file again only when it changed (device, inode, size, times).
// Every change holds an exclusive flock of "<store>.lock", a file that only
// those who may write the store can open, waits for it a bounded time,
// re-reads the store under it, writes "<store>.tmp" and renames it over the
// store. Changes line up for that lock by holding "<store>.turn" (made the
// same way) while they wait for it, so that a process that changes the store
// without pause cannot keep the others out. A store that does not parse completely is read for what parses and
// never rewritten (it may be a hand edit in progress); the first line that
// does not parse and why are kept for reports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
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
  // SetValue for each in turn, in time linear in the values (copies of big
  // keys). False when a name cannot be stored; the others are set.
  bool SetValues(std::vector<RegistryValue> list);
  bool RemoveValue(std::string_view name);
};

// Why a store cannot be used as it stands: the first line (from 1) that does
// not parse, or 0 for the file as a whole, and the reason.
struct RegistryProblem {
  std::size_t line = 0;
  std::string reason;
};

// The text of a tree, and a tree from a text. Parsing keeps what parses and
// returns false when any line did not (the first such line in *problem).
std::string FormatRegistryText(const RegistryNode& root);
bool ParseRegistryText(std::string_view text, RegistryNode* root, RegistryProblem* problem = nullptr);
// The bytes of a store file as UTF-8 text: UTF-16 (little or big endian)
// with a byte-order mark is converted, anything else is taken as it stands.
bool DecodeRegistryFile(std::string_view bytes, std::string* text, RegistryProblem* problem);

// One version of a store, parsed. Shared by the callers of one process and
// never changed once made.
struct RegistrySnapshot {
  RegistryNode root;
  bool missing = false;   // no store file: empty
  bool readable = true;   // false: the file could not be read (or is a link not followed)
  bool complete = true;   // every line parsed
  RegistryProblem problem;  // why not readable or not complete
  bool ok() const { return readable && complete; }

  // RegistryNode::FindValue with an index, for keys with many values.
  const RegistryValue* FindValue(const RegistryNode& key, std::string_view name) const;

 private:
  mutable std::mutex index_mutex_;
  mutable std::unordered_map<const RegistryNode*, std::unordered_map<std::string, std::size_t>> index_;
};

class RegistryStore {
 public:
  // The machine's store lives in a system folder; the user's own store may
  // be a symbolic link (dotfile setups) and is kept private.
  enum class Kind { kMachine, kUser };
  explicit RegistryStore(std::string path, Kind kind = Kind::kMachine) : path_(std::move(path)), kind_(kind) {}
  const std::string& path() const { return path_; }

  // The store as it is now (a missing store is empty), from this process's
  // parsed copy when the file has not changed since.
  std::shared_ptr<const RegistrySnapshot> Load() const;

  // A copy of the store as it is now. False when the store cannot be read or
  // does not parse completely; *root then holds what parsed.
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

  // How long a change waits for its turn and the lock before it gives up.
  static constexpr int kLockWaitMs = 5000;

 private:
  std::string path_;
  Kind kind_;
};

}  // namespace platform
