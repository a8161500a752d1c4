#include "tools/tracectl/tree_commands.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config/tracer_config.h"
#include "platform/file.h"
#include "platform/file_mapping.h"
#include "platform/paths.h"
#include "tools/tracectl/cli.h"
#include "tools/tracectl/command_support.h"
#include "tools/tracectl/source_tree.h"
#include "tools/tracectl/stored_config.h"
#include "tools/tracectl/table.h"
#include "tools/tracectl/target.h"
#include "tools/tracectl/values.h"

namespace tracectl {

namespace {

// The stored file that storing the tree would replace, when it is there and
// cannot be used; null otherwise.
const ConfigFile* UnusableFileInTheWay(const StoredTree& stored, const CCommonTracerConfigEx& config) {
  if (stored.primary.readable) return stored.primary.valid ? nullptr : &stored.primary;
  // The tree goes to the application folder when it can.
  if (!config.GetAppPath().empty() && platform::IsWritable(PrimaryConfigFile(config))) return nullptr;
  return stored.fallback.readable && !stored.fallback.valid ? &stored.fallback : nullptr;
}

// A mutex that could not be opened is told apart from one that another
// process holds: the remedy differs (the object folder's files, or waiting).
std::string LockFailedText(Target& target) {
  const int error = target.LockOpenError();
  if (error == 0) {
    return "the lock under which the source tree is changed cannot be taken (another process holds it "
           "and does not let go); nothing was changed.";
  }
  std::string why = error == EACCES || error == EPERM ? "this account may not use it"
                    : error == EINVAL                 ? "it is no such lock"
                                                      : std::strerror(error);
  // A local area's tree is changed under the local name alone; otherwise
  // the global name is tried first.
  std::string local = Show(platform::ObjectPath(kConfigMutexLocalName));
  std::string files = target.shared() && target.name_space() == "local"
                          ? local + " cannot be used"
                          : "neither " + Show(platform::ObjectPath(kConfigMutexGlobalName)) + " nor " +
                                local + " can be used";
  return "the lock under which the source tree is changed cannot be opened: " + files + " (" + why +
         "); nothing was changed.";
}

// A change that is to be stored never replaces a stored tree that could not
// be loaded, unless asked to: that file is somebody's tree all the same (a
// newer version, a damaged copy), and the area may hold only the root
// because of it. With --force the store keeps it aside first.
int CheckStoredFile(const Request& request, Target* target, Output* output) {
  if (request.live || request.force) return kExitOk;
  StoredTree stored = InspectStoredTree(target->config());
  // Without an area the stored tree is what the change starts from: one that
  // cannot be used is no tree to change either.
  const ConfigFile* used = stored.Used();
  const ConfigFile* bad = !target->shared() && used != nullptr && !used->valid
                              ? used
                              : UnusableFileInTheWay(stored, target->config());
  if (bad == nullptr) return kExitOk;
  return Fail(output, Show(bad->path) + " cannot be used: " + bad->problem +
                          (target->shared() ? "; the running processes started without it"
                                            : "; processes start without it") +
                          ". Nothing was changed, since storing the tree would replace that file. Give "
                          "--force to keep it as " +
                          Show(bad->path) +
                          ".unreadable-TIME and store the "
                          "tree, or move it aside yourself.");
}

// Opens what a change of the tree works on: the shared area, or, for a
// change that is to be stored, the stored tree when no area exists; in both
// cases under the change lock, held until the command ends.
int OpenTree(const Request& request, Target* target, Output* output) {
  switch (target->OpenForChange(!request.live)) {
    case Target::ChangeTarget::kLockFailed: return Fail(output, LockFailedText(*target));
    case Target::ChangeTarget::kNoArea:
      return Fail(output, NoAreaText() +
                              " to change.\nLeave out --live to change the stored tree, "
                              "which processes load when they start.");
    case Target::ChangeTarget::kNoStoredTree:
      return Fail(output,
                  "there is no application folder, so there is no stored tree to change. "
                  "Register one with 'tracectl register FOLDER'.");
    case Target::ChangeTarget::kShared:
      if (target->config().GetRootSource() == nullptr && request.command != Command::kRepair) {
        return Fail(output,
                    "the shared area holds no source tree (its root is missing); nothing was changed. "
                    "'tracectl repair' restores it.");
      }
      break;
    case Target::ChangeTarget::kStored: break;
  }
  return CheckStoredFile(request, target, output);
}

// Stores the tree and says where it went. True when processes that create
// the area later will load it.
bool StoreTree(Target* target, Output* output) {
  CCommonTracerConfigEx& config = target->config();
  std::string app = U8(config.GetAppPath());
  std::string primary = PrimaryConfigFile(config);
  std::string fallback = FallbackConfigFile();
  std::u16string kept;
  bool stored = config.Store(&kept);
  if (!kept.empty()) {
    Say(output, "Kept the stored tree that could not be used as " + Show(kept) + ".");
  }
  if (stored) {
    Say(output, "Stored: yes, in " + Show(primary) + ".");
    return true;
  }
  if (!app.empty() && FileHoldsTable(fallback, config.GetSourceTable())) {
    Say(output, "Stored: yes, in " + Show(fallback) + " (the temp folder), since " + Show(primary) +
                    " cannot be written.");
    if (InspectConfigFile(primary).readable) {
      Fail(output, "processes load " + Show(primary) +
                       " first, and it still holds the older tree: copy the stored file there, "
                       "or make " +
                       Show(app) + " writable and save again.");
      return false;
    }
    Say(output, "Processes load it from there as long as " + Show(primary) + " does not exist.");
    return true;
  }
  Fail(output, "the tree could not be stored: neither " + Show(primary) + " nor " + Show(fallback) +
                   " can be written.");
  return false;
}

int FinishTreeChange(const Request& request, Target* target, Output* output) {
  if (target->shared()) {
    Say(output, "Running processes: they see the change at once (" + AreaText(*target) + ").");
  } else {
    Say(output, "Running processes: none affected (" + NoAreaText() + ").");
  }
  if (request.live) {
    Say(output, "Stored: no (--live); traceconfig.dat keeps the previous tree until 'tracectl save'.");
    return kExitOk;
  }
  return StoreTree(target, output) ? kExitOk : kExitFailed;
}

}  // namespace

int RunAdd(const Request& request, Output* output) {
  Target target;
  if (int code = OpenTree(request, &target, output)) return code;
  CCommonTracerConfigEx& config = target.config();
  std::vector<std::u16string> parent_keys(request.path.begin(), request.path.end() - 1);
  const std::u16string& key = request.path.back();
  std::string path = Show(KeyPathText(request.path));
  TRACE_SOURCE* parent = FindByPath(config, parent_keys);
  if (parent == nullptr) {
    return Fail(output, "there is no source " + Show(KeyPathText(parent_keys)) + " to add " + Show(key) +
                            " to; nothing was changed. Add the parent first.");
  }
  if (TRACE_SOURCE* existing = parent->FindChild(key.c_str())) {
    return Fail(output, path + " exists already (\"" + Show(NameOf(*existing)) + "\"); nothing was changed.");
  }
  std::uint32_t used = 0, free = 0;
  if (!config.GetSourceCounts(used, free) || free == 0) {
    return Fail(output, "the source table is full (all " + std::to_string(kTraceSourceCount) +
                            " sources are in use); nothing was changed. Remove a source first.");
  }
  TRACE_SOURCE* source = config.FindSource(parent, key.c_str(), request.name.c_str(), true);
  if (source == nullptr) return Fail(output, "the source table is full; nothing was changed.");
  if (source == parent) {
    // There was room: it could not be linked, since the list of sources
    // below the parent never ends (it runs in a circle).
    return Fail(output, "the sources below " +
                            (parent_keys.empty() ? std::string("the root") : Show(KeyPathText(parent_keys))) +
                            " are linked in a circle, so " + path +
                            " cannot be added there; nothing was changed. The area or the stored tree is "
                            "damaged: 'tracectl load' a good stored tree, or remove and add again what lies "
                            "in the circle.");
  }
  Say(output, "Added " + path + " \"" + Show(NameOf(*source)) + "\" with the levels " +
                  LevelsText(MaskOf(*source)) + " (id " +
                  std::to_string(config.GetSourceTable()->GetIndex(source)) + ").");
  return FinishTreeChange(request, &target, output);
}

int RunRemove(const Request& request, Output* output) {
  Target target;
  if (int code = OpenTree(request, &target, output)) return code;
  CCommonTracerConfigEx& config = target.config();
  std::string path = Show(KeyPathText(request.path));
  TRACE_SOURCE* source = FindByPath(config, request.path);
  if (source == nullptr) return Fail(output, "there is no source " + path + "; nothing was changed.");
  std::size_t below = Subtree(config, source, request.path).size() - 1;
  if (!config.RemoveSource(source)) return Fail(output, "could not remove " + path + ".");
  std::string detail = below == 0   ? ""
                       : below == 1 ? " and the source below it"
                                    : " and the " + std::to_string(below) + " sources below it";
  Say(output, "Removed " + path + detail + ".");
  return FinishTreeChange(request, &target, output);
}

int RunLevel(const Request& request, Output* output) {
  Target target;
  if (int code = OpenTree(request, &target, output)) return code;
  CCommonTracerConfigEx& config = target.config();
  TRACE_SOURCE* source = FindByPath(config, request.path);
  if (source == nullptr) {
    return Fail(output, "there is no source " + Show(KeyPathText(request.path)) + "; nothing was changed.");
  }
  std::vector<SourceRow> rows;
  if (request.recursive) {
    rows = Subtree(config, source, request.path);
  } else {
    rows.push_back({source, request.path, 0, 0});
  }
  Table table({"", "", "", ""}, {});
  for (const SourceRow& row : rows) {
    std::uint32_t old_mask = MaskOf(*row.source);
    std::uint32_t new_mask = request.levels.Apply(old_mask);
    SetMask(*row.source, new_mask);
    table.AddRow({KeyPathText(row.keys), LevelsText(old_mask), "->", LevelsText(new_mask)});
  }
  output->out += table.Render();
  return FinishTreeChange(request, &target, output);
}

int RunSave(const Request& request, Output* output) {
  Target target;
  if (!target.OpenShared()) {
    StoredTree stored = InspectStoredTree(target.config());
    const ConfigFile* used = stored.Used();
    return Fail(output, NoAreaText() + " whose tree could be saved; the stored tree (" +
                            (used ? Show(used->path) : std::string("none")) + ") is unchanged.");
  }
  if (!target.LockTree()) return Fail(output, LockFailedText(target));
  if (target.config().GetRootSource() == nullptr) {
    return Fail(output,
                "the shared area holds no source tree (its root is missing), and a tree without a root is "
                "never stored: the stored tree is unchanged. 'tracectl repair' restores the root.");
  }
  if (int code = CheckStoredFile(request, &target, output)) return code;
  std::uint32_t used = 0, free = 0;
  target.config().GetSourceCounts(used, free);
  Say(output, "Saving the tree of " + AreaText(target) + " (" + Sources(used) + ").");
  return StoreTree(&target, output) ? kExitOk : kExitFailed;
}

int RunLoad(const Request&, Output* output) {
  Target target;
  bool shared = target.OpenShared();
  StoredTree stored = InspectStoredTree(target.config());
  const ConfigFile* used = stored.Used();
  if (!shared) {
    Say(output, "Nothing to reload: " + NoAreaText() + ".");
    if (used == nullptr) {
      Say(output, "There is no stored tree either: the next process starts with the root alone.");
    } else if (!used->valid) {
      Say(output, "The next process finds " + Show(used->path) + ", which cannot be used (" + used->problem +
                      "), and starts with the root alone.");
    } else {
      Say(output, "The next process loads " + Show(used->path) + " when it starts.");
    }
    return kExitOk;
  }
  if (used == nullptr) {
    return Fail(output, "there is no traceconfig.dat in " + Show(U8(target.config().GetAppPath())) +
                            " or in " + Show(platform::TempFolder()) +
                            "; the tree in the shared area was not changed.");
  }
  if (!used->valid) {
    return Fail(output, Show(used->path) + " cannot be used: " + used->problem +
                            "; the tree in the shared area was not changed.");
  }
  if (!target.LockTree()) return Fail(output, LockFailedText(target));
  target.config().Load();
  std::uint32_t count = 0, free = 0;
  target.config().GetSourceCounts(count, free);
  Say(output, "Loaded " + Show(used->path) + " into " + AreaText(target) + " (" + Sources(count) +
                  "): running processes use it at once.");
  return kExitOk;
}

int RunRepair(const Request& request, Output* output) {
  Target target;
  if (int code = OpenTree(request, &target, output)) return code;
  CCommonTracerConfigEx& config = target.config();
  // Without its root nothing of the table can be found: the root comes
  // first, then whatever it does not lead to is released. The stored tree
  // without a root was not loaded (the tree is the root alone): it is
  // replaced, kept aside, as any stored tree that cannot be used.
  bool root_restored = false;
  if (config.GetRootSource() == nullptr) {
    if (!config.RestoreRootSource()) return Fail(output, "the root source could not be restored.");
    Say(output, "Restored the root source \"" + Show(NameOf(*config.GetRootSource())) + "\".");
    root_restored = true;
  } else if (!target.shared()) {
    const StoredTree stored = InspectStoredTree(config);
    root_restored = stored.Used() != nullptr && stored.Used()->rootless;
    if (root_restored) Say(output, "The stored tree had no root: it starts again with the root alone.");
  }
  std::vector<std::uint32_t> unreachable = config.GetUnreachableSources();
  if (unreachable.empty()) {
    if (root_restored) return FinishTreeChange(request, &target, output);
    Say(output, "Nothing to repair: every slot in use belongs to a source of the tree.");
    return kExitOk;
  }
  std::uint32_t released = 0;
  if (target.shared()) {
    released = config.RepairSourceTable();
  } else {
    released = config.GetSourceTable()->ReleaseUnreachable();
  }
  Say(output, "Released " + std::to_string(released) + (released == 1 ? " slot" : " slots") +
                  " that no source of the tree led to (id" + (unreachable.size() == 1 ? " " : "s ") +
                  IdList(unreachable) + ").");
  return FinishTreeChange(request, &target, output);
}

}  // namespace tracectl
