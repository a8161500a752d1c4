// The configuration a tracectl command works on: the shared area when one
// exists, or the stored settings and tree that the next area starts with.
#pragma once

#include <memory>
#include <string>

#include "config/tracer_config.h"
#include "tools/tracectl/json.h"

namespace tracectl {

class Target {
 public:
  // look_only: for commands that only show things; nothing is created or
  // written, not even the diagnostic log.
  explicit Target(bool look_only = false) : look_only_(look_only) {}
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  ~Target();

  // Takes the change lock of the source table for the rest of the command,
  // so that what it looks at before changing stays as it saw it, and no
  // other change is lost in between (every process changes the tree under
  // the same lock).
  bool LockTree();

  // The shared area when one exists; it is never created here.
  bool OpenShared();

  // The stored settings and tree in a private block: what the next area
  // starts with.
  bool OpenStored();

  // What a change of the tree works on, under the change lock (LockTree),
  // held until the command ends.
  enum class ChangeTarget { kShared, kStored, kNoArea, kNoStoredTree, kLockFailed };
  // The shared area when one exists; else, when stored is set, the stored
  // tree (kNoStoredTree without an application folder).
  ChangeTarget OpenForChange(bool stored);

  CCommonTracerConfigEx& config() { return *config_; }
  // Why the change lock could not be opened (an errno), 0 when it opened but
  // was held: of the lock a failed OpenForChange or LockTree asked for.
  int LockOpenError() const;
  bool shared() const { return shared_; }
  const std::string& name_space() const { return namespace_; }
  const std::string& object() const { return object_; }

 private:
  void Reset(bool online);

  bool look_only_;
  std::unique_ptr<CCommonTracerConfigEx> config_;
  std::unique_ptr<CCommonSourceTableLock> lock_;
  // The lock under which new areas are filled, and the configuration it was
  // taken through, which also holds the area it found (config_ changes
  // meanwhile).
  std::unique_ptr<CCommonTracerConfigEx> new_area_config_;
  std::unique_ptr<CCommonSourceTableLock> new_area_lock_;
  bool shared_ = false;
  std::string namespace_;
  std::string object_;
};

// "the global shared area" or "the local shared area".
std::string AreaText(const Target& target);
std::string NoAreaText();
// The "area" member of the --json outputs.
void AreaJson(JsonWriter& json, const Target& target);

}  // namespace tracectl
