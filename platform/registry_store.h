// The registry as a text store: one file per root (its text and tree are
// described in registry_text.h and registry_tree.h). A file with a UTF-16
// byte-order mark is rewritten as UTF-8 at the first change.
//
// Reading takes no lock: writers replace the file by rename, so a reader sees
// one whole version. Each process keeps the parsed text of each store and
// reads the file again only when it changed (device, inode, size, times).
// Every change holds an exclusive flock of "<store>.lock", a file that only
// those who may write the store can open, waits for it a bounded time,
// re-reads the store under it, writes "<store>.tmp" and renames it over the
// store. Changes line up for that lock by holding "<store>.turn" (made the
// same way) while they wait for it, so that a process that changes the store
// without pause cannot keep the others out. A store that does not parse completely is read for what parses
// and never rewritten (it may be a hand edit in progress); the first line that does not parse and why are
// kept for reports.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/registry_text.h"
#include "platform/registry_tree.h"

namespace platform {

// One version of a store, parsed. Shared by the callers of one process and
// never changed once made.
struct RegistrySnapshot {
  RegistryNode root;
  bool missing = false;     // no store file: empty
  bool readable = true;     // false: the file could not be read (or is a link not followed)
  bool complete = true;     // every line parsed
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
  explicit RegistryStore(std::string path, Kind kind = Kind::kMachine)
      : path_(std::move(path)), kind_(kind) {}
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

  // How long a change waits for its turn and the lock before it gives up.
  static constexpr int kLockWaitMs = 5000;

 private:
  // Tests reach the hook below through it.
  friend class RegistryStoreTestHelper;
  // Called after the new text is complete in the temporary file and before
  // it replaces the store.
  static void SetBeforeReplaceHook(std::function<void()> hook);

  std::string path_;
  Kind kind_;
};

}  // namespace platform
