#include "tools/tracectl/target.h"

#include "platform/file_mapping.h"

namespace tracectl {

// Closed first: the destructor of the configuration would store the
// settings in the registry, which only `set` means to do (through StoreAll).
Target::~Target() {
  lock_.reset();
  if (config_) config_->Close();
  new_area_lock_.reset();
  if (new_area_config_) new_area_config_->Close();
}

bool Target::LockTree() {
  if (!lock_) lock_ = std::make_unique<CCommonSourceTableLock>(*config_);
  return lock_->IsHeld();
}

bool Target::OpenShared() {
  Reset(true);
  if (!config_->Open()) return false;
  shared_ = true;
  // The configuration tries the global name first and takes the local one
  // when that cannot be opened; something else standing under the global
  // name (a folder, a file of the wrong size) does not make it global.
  platform::FileMapping global;
  if (global.Open(kConfigGlobalName, kConfigAreaSize)) {
    namespace_ = "global";
    object_ = platform::ObjectPath(kConfigGlobalName);
  } else {
    namespace_ = "local";
    object_ = platform::ObjectPath(kConfigLocalName);
  }
  return true;
}

bool Target::OpenStored() {
  Reset(false);
  if (!config_->Initialize()) return false;
  config_->Load();
  return config_->GetSourceTable() != nullptr;
}

Target::ChangeTarget Target::OpenForChange(bool stored) {
  if (OpenShared()) return LockTree() ? ChangeTarget::kShared : ChangeTarget::kLockFailed;
  if (!stored) return ChangeTarget::kNoArea;
  // A process that starts now creates and fills its area under the change
  // lock. Taken before looking once more, it orders this change and that
  // fill: the area exists already, and the change goes there, or it is
  // filled later, from the tree this change stores.
  new_area_config_ = std::make_unique<CCommonTracerConfigEx>(true, false, look_only_);
  new_area_lock_ = std::make_unique<CCommonSourceTableLock>(*new_area_config_);
  if (!new_area_lock_->IsHeld()) return ChangeTarget::kLockFailed;
  if (new_area_config_->Open() && OpenShared()) {
    return LockTree() ? ChangeTarget::kShared : ChangeTarget::kLockFailed;
  }
  if (!OpenStored()) return ChangeTarget::kNoStoredTree;
  // Read again under the lock: another tracectl may have stored meanwhile.
  if (!LockTree()) return ChangeTarget::kLockFailed;
  config_->Load();
  return ChangeTarget::kStored;
}

int Target::LockOpenError() const {
  // A change without an area fails at the lock taken before the second look.
  if (new_area_lock_ && !new_area_lock_->IsHeld()) return new_area_config_->GetSourceTableLockOpenError();
  return config_->GetSourceTableLockOpenError();
}

void Target::Reset(bool online) {
  lock_.reset();
  if (config_) config_->Close();
  config_ = std::make_unique<CCommonTracerConfigEx>(online, false, look_only_);
  shared_ = false;
}

std::string AreaText(const Target& target) { return "the " + target.name_space() + " shared area"; }

std::string NoAreaText() { return "no traced process is running, so there is no shared area"; }

void AreaJson(JsonWriter& json, const Target& target) {
  json.Key("area").BeginObject().Member("exists", target.shared());
  if (target.shared()) {
    json.Member("namespace", target.name_space()).Member("object", target.object());
  } else {
    json.Key("namespace").Null().Key("object").Null();
  }
  json.EndObject();
}

}  // namespace tracectl
