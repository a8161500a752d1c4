/*
 * Carries out one parsed request and collects its text in an Output, out for results and err for
 * failures, while the return value is the exit code. RunRequest picks a Run function; those that
 * need a configuration reach it through a Target, which holds either the shared area or a private
 * block filled from what is stored. A change of the tree takes one path: OpenTree opens, locks and
 * checks the stored file, the command edits the sources in place, and FinishTreeChange reports who
 * sees it and stores it unless --live was given. Settings take a path of their own in RunSet,
 * without the tree lock, and are read back after storing. Status and sources open a look-only
 * Target and gather everything before they print.
 */
#include "tools/tracectl/commands.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "config/tracer_config.h"
#include "platform/file.h"
#include "platform/file_mapping.h"
#include "platform/paths.h"
#include "platform/registry_store.h"
#include "platform/process.h"
#include "support/registry.h"
#include "support/text.h"
#include "tools/tracectl/json.h"
#include "tools/tracectl/table.h"
#include "tools/tracectl/values.h"

namespace tracectl {

namespace {

using support::CCommonRegistry;
using support::HKEY;
using support::HKEY_CURRENT_USER;
using support::HKEY_LOCAL_MACHINE;

// The switch of the configuration's diagnostic log, in the machine store.
constexpr char16_t kLogSwitchKey[] = u"Software\\Vandrel\\autsw\\tracer\\log";
constexpr char16_t kLogSwitchValue[] = u"Log";
// Used under two different keys: kTracerKey, looked up in the user and the machine store, and
// kTraceControlAppPathsKey, which RunRegister writes. AppFolderInfo needs both to tell where the
// folder came from.
constexpr char16_t kPathValue[] = u"Path";
constexpr char16_t kLogPathValue[] = u"LogPath";
// The key as messages print it. Lookups go through kTracerKey, so a change of that constant has to
// be repeated here or the messages name the wrong place.
constexpr char kTracerKeyText[] = "SOFTWARE\\VANDREL\\AUTSW\\TRACER";

std::string U8(const std::u16string& text) { return support::ToUtf8(text); }
// Text that comes from outside (the area, a file, the registry), for the terminal.
std::string Show(const std::string& text) { return Printable(text); }
std::string Show(const std::u16string& text) { return Printable(U8(text)); }

void Say(Output* output, const std::string& line) { output->out += line + "\n"; }
// Returns the exit code so that a command can end with "return Fail(...)". It only appends: lines
// already said stay in out, and StoreTree and ReportSettingsStored ignore the code and return
// false instead.
int Fail(Output* output, const std::string& message) {
  output->err += "tracectl: " + message + "\n";
  return kExitFailed;
}

std::string DiagnosticLogFile() {
  return platform::TempFolder() + "/Log/TRACER/ComonTracerConfig.log";
}
std::string ConfigFileIn(const std::string& folder) { return folder + "/" + U8(kConfigFileName); }
// With an empty application path the result is a name directly under the root folder, which is why
// InspectStoredTree and UnusableFileInTheWay test the path before they look at this file.
std::string PrimaryConfigFile(const CCommonTracerConfigEx& config) {
  return ConfigFileIn(U8(config.GetAppPath()));
}
std::string FallbackConfigFile() { return ConfigFileIn(platform::TempFolder()); }

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".". A slash at the
// end counts as a separator too, so "/a/b/" gives "/a/b".
std::string Parent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A string value in a store, read without creating anything. An empty one
// counts as none, as it does for the library.
bool ReadRegistryString(HKEY root, const char16_t* key_path, const char16_t* name,
                        std::u16string* value) {
  CCommonRegistry key;
  if (!key.Open(root, key_path, false, false)) return false;
  return key.GetString(name, *value, false) && !value->empty();
}

// --- Stored files ---------------------------------------------------------------------

// At most `limit` bytes from the start of a file. Anyone may put files into
// the temp folder and the settings folder, so a file found there is read only
// as far as a real one goes, as the library reads it.
bool ReadHead(platform::File& file, std::size_t limit, std::string* out) {
  // Starts from an empty string whatever the caller passed. After a failed read the string still
  // holds the bytes read before it, so only a true result makes it usable.
  out->clear();
  char buf[8192];
  while (out->size() < limit) {
    // A read may bring less than asked for, so the loop goes on until the limit is reached or
    // nothing more comes. The second bound keeps the last piece from passing the limit: with a
    // limit of 10000 a full first read takes 8192 bytes and the next asks for 1808.
    long n = file.Read(buf, std::min(sizeof buf, limit - out->size()));
    if (n < 0) return false;
    if (n == 0) break;
    out->append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// A "traceconfig.dat" as the configuration would find it.
struct ConfigFile {
  // Three states matter. Not readable: the place is passed over and problem is empty. Readable but
  // not valid: problem holds the reason. Valid: bytes holds exactly kConfigFileSize bytes.
  std::string path;
  bool readable = false;  // it opens for reading, so the configuration takes it
  bool valid = false;     // its header is accepted and it is complete
  std::string problem;    // why it is not valid
  std::string bytes;
};

// Stops at the first thing wrong and reports just that. Signature and version are judged before
// the size, so a foreign file or one of another version is named as such and not merely called too
// long or too short.
ConfigFile InspectConfigFile(const std::string& path) {
  ConfigFile file;
  file.path = path;
  platform::File in;
  // A folder of that name is no file: the configuration passes it over.
  if (platform::IsDirectory(path) || !in.Open(path, platform::File::Mode::kRead)) return file;
  // Set before any content is looked at, because StoredTree::Used chooses by whether a file opens.
  // A file that turns out to be damaged further down therefore stays readable and still stands in
  // the way of the fallback.
  file.readable = true;
  // One byte more than a stored tree tells a longer file.
  if (!ReadHead(in, kConfigFileSize + 1, &file.bytes)) {
    file.problem = "it cannot be read";
    return file;
  }
  // The copy of the header below needs this many bytes; an empty file ends here as well.
  if (file.bytes.size() < sizeof(TRACE_CONFIG_HEADER)) {
    file.problem = "it is too short to hold a header";
    return file;
  }
  TRACE_CONFIG_HEADER header;
  // Copied out instead of being read in place, since the bytes of a string promise no alignment
  // for the struct.
  std::memcpy(&header, file.bytes.data(), sizeof header);
  // The length is bounded by the array, so a signature without a terminator is not read past its
  // end.
  std::u16string signature(header.szSignature,
                           support::BoundedLength(header.szSignature, std::size(header.szSignature)));
  if (signature != u"TRACE_CONFIG_EX") {
    file.problem = "it is not a trace configuration file";
    return file;
  }
  if (header.dwVersion != kConfigVersion) {
    file.problem = "it has version " + std::to_string(header.dwVersion) + ", not 1";
    return file;
  }
  // Reading stopped one byte after the expected size, so the true length of a longer file is not
  // known here and the message can only say "more than".
  if (file.bytes.size() > kConfigFileSize) {
    file.problem = "it has more than " + std::to_string(kConfigFileSize) + " bytes";
    return file;
  }
  // Anything longer has already returned, so this is a file cut short, and its exact size can be
  // given.
  if (file.bytes.size() != kConfigFileSize) {
    file.problem = "it has " + std::to_string(file.bytes.size()) + " bytes, not " +
                   std::to_string(kConfigFileSize);
    return file;
  }
  file.valid = true;
  return file;
}

// The two places of the stored tree; the configuration loads the first that opens.
struct StoredTree {
  ConfigFile primary;
  ConfigFile fallback;
  // Goes by readable alone: a damaged primary hides a good fallback, just as it does when a
  // process starts. Callers therefore have to test valid on the result, and null means that
  // neither place has a file that opens.
  const ConfigFile* Used() const {
    if (primary.readable) return &primary;
    if (fallback.readable) return &fallback;
    return nullptr;
  }
};

// Needs only the application path of the configuration, so it also works on a Target whose
// OpenShared has failed. Without an application folder primary keeps its defaults and counts as
// not readable.
StoredTree InspectStoredTree(const CCommonTracerConfigEx& config) {
  StoredTree tree;
  if (!config.GetAppPath().empty()) tree.primary = InspectConfigFile(PrimaryConfigFile(config));
  tree.fallback = InspectConfigFile(FallbackConfigFile());
  return tree;
}

// Whether the file holds the tree of the table now (the bytes after its header).
bool FileHoldsTable(const std::string& path, const CCommonAllocationTable* table) {
  // Reads the file back from disk. The validity test has to come first, since it proves that the
  // bytes are all there before memcmp runs over them. The callers hold the tree lock, so the table
  // does not change during the comparison.
  ConfigFile file = InspectConfigFile(path);
  return file.valid && table != nullptr &&
         std::memcmp(file.bytes.data() + sizeof(TRACE_CONFIG_HEADER), table, kConfigFileDataSize) == 0;
}

// The settings a new area starts with, found as the configuration finds them.
struct StoredSettings {
  std::string from;  // "settings file", "user registry" or "defaults"
  // The path of the file the settings were read from, or empty for the defaults. RunSet leaves it
  // out of its message when it is empty.
  std::string where;
  TRACE_CONFIG_SETTINGS block;
};

StoredSettings ReadStoredSettings() {
  StoredSettings stored;
  // Read as a new area reads it.
  if (CCommonTracerConfigEx::ReadSettingsFile(stored.block)) {
    stored.from = "settings file";
    stored.where = U8(CCommonTracerConfigEx::GetSettingsFilePath());
    return stored;
  }
  // Fills the block afresh, whatever the failed attempt to read the settings file left in it.
  stored.block = CCommonTracerConfigEx::DefaultSettings();
  CCommonRegistry key;
  std::u16string trace_key = std::u16string(kTracerKey) + u"\\" + kTracerSettingsSubKey;
  // The registry value is read into a copy that starts with the defaults. A failed read then
  // leaves stored.block untouched, and bytes that a read does not fill keep their default.
  TRACE_CONFIG_SETTINGS value = stored.block;
  std::uint32_t size = sizeof value;
  if (key.Open(HKEY_CURRENT_USER, trace_key.c_str(), false, false) &&
      key.GetBinary(kTracerSettingsValue, &value, size)) {
    stored.block = value;
    stored.from = "user registry";
    stored.where = platform::UserRegistryFile();
    return stored;
  }
  stored.from = "defaults";
  return stored;
}

// Compares member by member and not with memcmp, so the unused bytes at the end do not count. Any
// nonzero bSynchronous means on: 1 and 2 are the same setting.
bool SameSettings(const TRACE_CONFIG_SETTINGS& a, const TRACE_CONFIG_SETTINGS& b) {
  return a.nOutputIndex == b.nOutputIndex && a.dwFileCount == b.dwFileCount &&
         a.dwMaxFileSize == b.dwMaxFileSize && a.dwQueueLimit == b.dwQueueLimit &&
         (a.bSynchronous != 0) == (b.bSynchronous != 0);
}

// A snapshot of the live values in the layout used for storing. The initializer goes by position,
// so it has to follow the order of the members of TRACE_CONFIG_SETTINGS; the last three zeros fill
// its unused bytes.
TRACE_CONFIG_SETTINGS SettingsOf(const CCommonTracerConfigEx& config) {
  return TRACE_CONFIG_SETTINGS{config.GetOutputIndex(), config.GetFileCount(), config.GetMaxFileSize(),
                               config.GetQueueLimit(),
                               static_cast<std::uint8_t>(config.IsSynchronous() ? 1 : 0), {0, 0, 0}};
}

// --- The configuration tracectl works on ----------------------------------------------

class Target {
 public:
  // look_only: for commands that only show things; nothing is created or
  // written, not even the diagnostic log.
  explicit Target(bool look_only = false) : look_only_(look_only) {}
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  // Closed first: the destructor of the configuration would store the
  // settings in the registry, which only `set` means to do (through StoreAll).
  ~Target() {
    // The lock was built on the configuration, so it is released while that is still open.
    lock_.reset();
    if (config_) config_->Close();
  }

  // Takes the change lock of the source table for the rest of the command,
  // so that what it looks at before changing stays as it saw it, and no
  // other change is lost in between (every process changes the tree under
  // the same lock).
  bool LockTree() {
    // OpenShared or OpenStored has to come first, since the lock is built on the configuration
    // they create. A second call makes no new attempt: it reports on the lock object already
    // there, including one that could not be taken.
    if (!lock_) lock_ = std::make_unique<CCommonSourceTableLock>(*config_);
    return lock_->IsHeld();
  }

  // The shared area when one exists; it is never created here.
  bool OpenShared() {
    // Even when this returns false a configuration object is left behind, so config() can still be
    // asked for the application folder. RunSave, RunLoad, RunStatus and RunSources rely on that to
    // look at the stored files when there is no area.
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

  // The stored settings and tree in a private block: what the next area
  // starts with.
  bool OpenStored() {
    Reset(false);
    if (!config_->Initialize()) return false;
    // Whether a file was loaded is not an error here: without a usable one the block still offers
    // a tree to work on, so success is judged by the table alone. What is wrong with the file is
    // found separately, through InspectStoredTree.
    config_->Load();
    return config_->GetSourceTable() != nullptr;
  }

  // Usable only after OpenShared or OpenStored has been called, whatever they returned; before
  // that there is no object to refer to.
  CCommonTracerConfigEx& config() { return *config_; }
  bool shared() const { return shared_; }
  const std::string& name_space() const { return namespace_; }
  const std::string& object() const { return object_; }

 private:
  // Runs at the start of both open functions, so a Target can go from a failed OpenShared to
  // OpenStored. The old configuration is closed explicitly before it is replaced, for the same
  // reason as in the destructor, and shared_ falls back to false until an area has really been
  // opened.
  void Reset(bool online) {
    lock_.reset();
    if (config_) config_->Close();
    config_ = std::make_unique<CCommonTracerConfigEx>(online, false, look_only_);
    shared_ = false;
  }

  bool look_only_;
  std::unique_ptr<CCommonTracerConfigEx> config_;
  // Declared after config_, so it is also destroyed before the configuration it was built on.
  std::unique_ptr<CCommonSourceTableLock> lock_;
  bool shared_ = false;
  // This and object_ are filled only by a successful OpenShared; messages may use them only when
  // shared() is true.
  std::string namespace_;
  std::string object_;
};

std::string AreaText(const Target& target) {
  return "the " + target.name_space() + " shared area";
}

// --- Sources ---------------------------------------------------------------------------

std::u16string KeyOf(const TRACE_SOURCE& source) {
  // The array lies in memory that other processes write, so a terminator cannot be counted on; the
  // length is limited to the size of the array.
  return std::u16string(source.szKey, support::BoundedLength(source.szKey, std::size(source.szKey)));
}
std::u16string NameOf(const TRACE_SOURCE& source) {
  return std::u16string(source.szName, support::BoundedLength(source.szName, std::size(source.szName)));
}

// The pointer leads into the table of the open Target and must not outlive it. The keys are the
// whole path from the root, hence empty for the root itself, whose parent_id carries no meaning.
struct SourceRow {
  TRACE_SOURCE* source;
  std::vector<std::u16string> keys;
  std::uint32_t id;
  std::uint32_t parent_id;
};

// The source and everything below it, parents before children, children in
// list order. Anyone may write the area, so a source met twice (a cycle) is
// not followed again, and an ancestor is never taken as a descendant.
std::vector<SourceRow> Subtree(CCommonTracerConfigEx& config, TRACE_SOURCE* top,
                               const std::vector<std::u16string>& top_keys) {
  std::vector<SourceRow> rows;
  CCommonAllocationTable* table = config.GetSourceTable();
  if (table == nullptr || top == nullptr) return rows;
  // Marked when first queued, so every source is taken at most once.
  std::vector<bool> queued(kTraceSourceCount, false);
  struct Pending {
    TRACE_SOURCE* source;
    std::vector<std::u16string> keys;
    std::uint32_t parent_id;
  };
  // Marking the top and all its ancestors in advance keeps a child link that points back upwards
  // from pulling the upper tree into the result. The loop stops at a marked source, so a parent
  // chain that runs in a circle ends as well.
  std::uint32_t top_id = table->GetIndex(top);
  queued[top_id] = true;
  for (TRACE_SOURCE* up = top->GetParent(); up != nullptr; up = up->GetParent()) {
    std::uint32_t up_id = table->GetIndex(up);
    if (queued[up_id]) break;
    queued[up_id] = true;
  }
  std::vector<Pending> stack = {{top, top_keys, table->GetIndex(top->GetParent())}};
  // Depth first with a stack of its own, so the depth of the tree costs no call stack. A top A
  // with the children B and C, and D below B, gives the rows A, B, D, C.
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    std::uint32_t id = table->GetIndex(item.source);
    rows.push_back({item.source, item.keys, id, item.parent_id});
    std::vector<Pending> children;
    for (TRACE_SOURCE* child = item.source->GetChild(nullptr); child != nullptr;
         child = child->GetNextSibling()) {
      std::uint32_t child_id = table->GetIndex(child);
      // Ends the sibling list and does not merely skip the entry: in a list that runs from B to C
      // and back to B, going on would never finish.
      if (queued[child_id]) break;
      queued[child_id] = true;
      std::vector<std::u16string> keys = item.keys;
      keys.push_back(KeyOf(*child));
      children.push_back({child, std::move(keys), id});
    }
    // Pushed in reverse because the last one pushed is taken first. With the children B and C, C
    // goes in before B, so B and all below it come out ahead of C.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
  return rows;
}

// The source at the key path (the root for no keys), or null.
TRACE_SOURCE* FindByPath(CCommonTracerConfigEx& config, const std::vector<std::u16string>& keys) {
  // Walks down one key at a time and stops at the first that is missing. The root itself can be
  // null in a damaged area, so a null result does not prove that the last key is the one at fault.
  TRACE_SOURCE* current = config.GetRootSource();
  for (const std::u16string& key : keys) {
    if (current == nullptr) return nullptr;
    current = current->FindChild(key.c_str());
  }
  return current;
}

std::string LevelsText(std::uint32_t mask) {
  std::string text = LevelLetters(mask);
  // The letters stand for known levels only; other bits are appended in hexadecimal so that they
  // do not go unnoticed. A leftover bit 0x100, for instance, adds " +0x100".
  if (mask & ~kAllLevels) {
    char extra[16];
    // The longest text is four characters, eight digits and the terminator, 13 bytes in all, so 16
    // are enough.
    std::snprintf(extra, sizeof extra, " +0x%X", mask & ~kAllLevels);
    text += extra;
  }
  return text;
}

std::uint32_t MaskOf(const TRACE_SOURCE& source) {
  // Another process may store the mask at the same moment; the atomic load gives the old or the
  // new value and never a mixture. Relaxed order is enough, since no other data is published
  // through this word.
  return std::atomic_ref<const std::uint32_t>(source.dwLevelMask).load(std::memory_order_relaxed);
}
// Other processes read the mask at any time: one whole 32-bit store.
void SetMask(TRACE_SOURCE& source, std::uint32_t mask) {
  std::atomic_ref<std::uint32_t>(source.dwLevelMask).store(mask, std::memory_order_relaxed);
}

std::string Sources(std::uint32_t count) {
  return std::to_string(count) + (count == 1 ? " source" : " sources");
}

std::string NoAreaText() {
  return "no traced process is running, so there is no shared area";
}

// The stored file that storing the tree would replace, when it is there and
// cannot be used; null otherwise.
const ConfigFile* UnusableFileInTheWay(const StoredTree& stored, const CCommonTracerConfigEx& config) {
  // A primary that opens is the file storing would replace, so its state alone decides and the
  // fallback does not matter.
  if (stored.primary.readable) return stored.primary.valid ? nullptr : &stored.primary;
  // The tree goes to the application folder when it can.
  if (!config.GetAppPath().empty() && platform::IsWritable(PrimaryConfigFile(config))) return nullptr;
  // Reached only when the tree cannot go to the application folder, so the copy in the temp folder
  // is the one that would be overwritten.
  return stored.fallback.readable && !stored.fallback.valid ? &stored.fallback : nullptr;
}

std::string LockFailedText() {
  return "the lock under which the source tree is changed cannot be taken (another process holds it "
         "and does not let go); nothing was changed.";
}

// A change that is to be stored never replaces a stored tree that could not
// be loaded, unless asked to: that file is somebody's tree all the same (a
// newer version, a damaged copy), and the area may hold only the root
// because of it. With --force the store keeps it aside first.
int CheckStoredFile(const Request& request, Target* target, Output* output) {
  // With --live nothing is stored, and --force accepts that the file is moved aside, so in both
  // cases the stored files are not even looked at.
  if (request.live || request.force) return kExitOk;
  StoredTree stored = InspectStoredTree(target->config());
  // Without an area the stored tree is what the change starts from: one that
  // cannot be used is no tree to change either.
  const ConfigFile* used = stored.Used();
  // The two tests differ when the application folder has no file yet but can be written, and the
  // temp folder holds a damaged one. Storing would replace nothing, so with an area the change may
  // go on; without one the damaged file is what the change would start from, and it is refused.
  const ConfigFile* bad = !target->shared() && used != nullptr && !used->valid
                              ? used
                              : UnusableFileInTheWay(stored, target->config());
  if (bad == nullptr) return kExitOk;
  return Fail(output, Show(bad->path) + " cannot be used: " + bad->problem +
                          (target->shared() ? "; the running processes started without it"
                                            : "; processes start without it") +
                          ". Nothing was changed, since storing the tree would replace that file. Give "
                          "--force to keep it as " + Show(bad->path) + ".unreadable-TIME and store the "
                          "tree, or move it aside yourself.");
}

// Opens what a change of the tree works on: the shared area, or, for a
// change that is to be stored, the stored tree when no area exists; in both
// cases under the change lock, held until the command ends.
int OpenTree(const Request& request, Target* target, Output* output) {
  // Returns kExitOk, which is 0, on success, so callers write "if (int code = OpenTree(...))
  // return code;". In both branches the lock is taken before the tree and the stored file are
  // judged, so the answers still hold when the command acts on them.
  if (target->OpenShared()) {
    if (!target->LockTree()) return Fail(output, LockFailedText());
    if (target->config().GetRootSource() == nullptr) {
      return Fail(output, "the shared area holds no source tree (its root is missing); "
                          "'tracectl load' puts the stored tree back");
    }
    return CheckStoredFile(request, target, output);
  }
  // A live change has nowhere to go without an area. Commands that get past this point with --live
  // can therefore count on a shared area.
  if (request.live) {
    return Fail(output, NoAreaText() + " to change.\nLeave out --live to change the stored tree, "
                        "which processes load when they start.");
  }
  if (!target->OpenStored()) {
    return Fail(output, "there is no application folder, so there is no stored tree to change. "
                        "Register one with 'tracectl register FOLDER'.");
  }
  // Read again under the lock: another tracectl may have stored meanwhile.
  if (!target->LockTree()) return Fail(output, LockFailedText());
  target->config().Load();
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
  // True stands for the primary file only. False does not yet mean failure, since the tree may
  // have gone to the temp folder, so the branches below find out by looking at the files. The path
  // of a file that was moved aside comes back in kept.
  bool stored = config.Store(&kept);
  if (!kept.empty()) {
    Say(output, "Kept the stored tree that could not be used as " + Show(kept) + ".");
  }
  if (stored) {
    Say(output, "Stored: yes, in " + Show(primary) + ".");
    return true;
  }
  // The temp file counts only if its contents equal the table now in memory; a file left there by
  // an earlier save does not pass for this one.
  if (!app.empty() && FileHoldsTable(fallback, config.GetSourceTable())) {
    Say(output, "Stored: yes, in " + Show(fallback) + " (the temp folder), since " + Show(primary) +
                    " cannot be written.");
    // The primary can be read but not replaced, and processes look there first, so the tree just
    // stored would never be loaded. The result is false although the tree is on disk.
    if (InspectConfigFile(primary).readable) {
      Fail(output, "processes load " + Show(primary) +
                       " first, and it still holds the older tree: copy the stored file there, "
                       "or make " + Show(app) + " writable and save again.");
      return false;
    }
    Say(output, "Processes load it from there as long as " + Show(primary) + " does not exist.");
    return true;
  }
  Fail(output, "the tree could not be stored: neither " + Show(primary) + " nor " + Show(fallback) +
                   " can be written.");
  return false;
}

// Called when the change has already been made in memory. A failed store therefore gives
// kExitFailed while running processes go on with the changed tree; that is why what they see is
// reported first.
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

// The order of the checks lets each refusal say that nothing was changed: up to the call of
// FindSource the tree is only read, and the lock from OpenTree keeps the answers true until then.
int RunAdd(const Request& request, Output* output) {
  Target target;
  if (int code = OpenTree(request, &target, output)) return code;
  CCommonTracerConfigEx& config = target.config();
  // The path must hold at least one key, since both this range and back() need it. For a single
  // key parent_keys is empty and FindByPath returns the root.
  std::vector<std::u16string> parent_keys(request.path.begin(), request.path.end() - 1);
  const std::u16string& key = request.path.back();
  std::string path = Show(KeyPathText(request.path));
  TRACE_SOURCE* parent = FindByPath(config, parent_keys);
  if (parent == nullptr) {
    return Fail(output, "there is no source " + Show(KeyPathText(parent_keys)) + " to add " +
                            Show(key) + " to; nothing was changed. Add the parent first.");
  }
  if (TRACE_SOURCE* existing = parent->FindChild(key.c_str())) {
    return Fail(output, path + " exists already (\"" + Show(NameOf(*existing)) +
                            "\"); nothing was changed.");
  }
  std::uint32_t used = 0, free = 0;
  // Asked beforehand so that the failures of FindSource can be told apart: once a free slot is
  // known to exist, getting the parent back means that the new source could not be linked.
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
  // Name and levels are read back from the table and not taken from the request, so the line shows
  // what the source really holds, including levels the command was not given.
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
  // Counted before the removal, while the links can still be followed. Subtree includes the source
  // itself, hence the 1 taken off: two children and one grandchild make 4 rows and 3 sources
  // below. The source was found, so there is at least one row and the subtraction cannot wrap.
  std::size_t below = Subtree(config, source, request.path).size() - 1;
  if (!config.RemoveSource(source)) return Fail(output, "could not remove " + path + ".");
  std::string detail = below == 0   ? ""
                       : below == 1 ? " and the source below it"
                                    : " and the " + std::to_string(below) + " sources below it";
  Say(output, "Removed " + path + detail + ".");
  return FinishTreeChange(request, &target, output);
}

// Changes the masks directly in the table and lists each source with its old and new levels, also
// when both are the same. Everything that can be refused is refused before the first mask is
// stored.
int RunLevel(const Request& request, Output* output) {
  Target target;
  if (int code = OpenTree(request, &target, output)) return code;
  CCommonTracerConfigEx& config = target.config();
  TRACE_SOURCE* source = FindByPath(config, request.path);
  if (source == nullptr) {
    return Fail(output, "there is no source " + Show(KeyPathText(request.path)) +
                            "; nothing was changed.");
  }
  std::vector<SourceRow> rows;
  if (request.recursive) {
    rows = Subtree(config, source, request.path);
  } else {
    // Only the source and its keys are used below, so the two ids are filled with zeros.
    rows.push_back({source, request.path, 0, 0});
  }
  Table table({"", "", "", ""}, {});
  for (const SourceRow& row : rows) {
    std::uint32_t old_mask = MaskOf(*row.source);
    // The change is applied to the mask each source has now and not to that of the top source, so
    // with a recursive change every source gets a result from its own old levels.
    std::uint32_t new_mask = request.levels.Apply(old_mask);
    SetMask(*row.source, new_mask);
    table.AddRow({KeyPathText(row.keys), LevelsText(old_mask), "->", LevelsText(new_mask)});
  }
  output->out += table.Render();
  return FinishTreeChange(request, &target, output);
}

// Needs the shared area: without one the only tree is the stored one, and there is nothing newer
// to save. The check of the stored file is the one a change goes through, so an unusable file is
// replaced only with --force.
int RunSave(const Request& request, Output* output) {
  Target target;
  if (!target.OpenShared()) {
    StoredTree stored = InspectStoredTree(target.config());
    const ConfigFile* used = stored.Used();
    return Fail(output, NoAreaText() + " whose tree could be saved; the stored tree (" +
                            (used ? Show(used->path) : std::string("none")) + ") is unchanged.");
  }
  if (!target.LockTree()) return Fail(output, LockFailedText());
  if (int code = CheckStoredFile(request, &target, output)) return code;
  std::uint32_t used = 0, free = 0;
  target.config().GetSourceCounts(used, free);
  Say(output, "Saving the tree of " + AreaText(target) + " (" + Sources(used) + ").");
  return StoreTree(&target, output) ? kExitOk : kExitFailed;
}

// Without an area this is no failure: the command explains what the next process will find and
// returns kExitOk.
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
      Say(output, "The next process finds " + Show(used->path) + ", which cannot be used (" +
                      used->problem + "), and starts with the root alone.");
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
  // Refused before Load is called, so that an unusable file cannot cost the running processes the
  // tree they have.
  if (!used->valid) {
    return Fail(output, Show(used->path) + " cannot be used: " + used->problem +
                            "; the tree in the shared area was not changed.");
  }
  // Loading rewrites the shared table, so it needs the same lock as any other change. Unlike
  // OpenTree it does not ask for a root first, since loading is the way out that OpenTree names
  // when the root is missing.
  if (!target.LockTree()) return Fail(output, LockFailedText());
  target.config().Load();
  std::uint32_t count = 0, free = 0;
  target.config().GetSourceCounts(count, free);
  Say(output, "Loaded " + Show(used->path) + " into " + AreaText(target) + " (" + Sources(count) +
                  "): running processes use it at once.");
  return kExitOk;
}

std::string IdList(const std::vector<std::uint32_t>& ids) {
  std::string text;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Eight ids are shown at most. A ninth turns the list into eight ids and ", ...", while a list
    // of exactly eight ends without the dots.
    if (i == 8) return text + ", ...";
    text += (i == 0 ? "" : ", ") + std::to_string(ids[i]);
  }
  return text;
}

std::string UnreachableText(const std::vector<std::uint32_t>& ids) {
  return std::to_string(ids.size()) + (ids.size() == 1 ? " slot is" : " slots are") +
         " in use, but no source of the tree leads to " + (ids.size() == 1 ? "it" : "them") + " (id" +
         (ids.size() == 1 ? " " : "s ") + IdList(ids) +
         "): no lookup finds them, yet they take room. 'tracectl repair' releases them.";
}

int RunRepair(const Request& request, Output* output) {
  Target target;
  if (int code = OpenTree(request, &target, output)) return code;
  CCommonTracerConfigEx& config = target.config();
  // Taken before anything is released, because the closing message names these ids and the table
  // no longer shows them afterwards. When the list is empty the command ends without storing
  // anything.
  std::vector<std::uint32_t> unreachable = config.GetUnreachableSources();
  if (unreachable.empty()) {
    Say(output, "Nothing to repair: every slot in use belongs to a source of the tree.");
    return kExitOk;
  }
  std::uint32_t released = 0;
  // The shared table is repaired through the configuration, the private block directly through its
  // table. Both give back the number of slots released.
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

// --- Settings --------------------------------------------------------------------------

std::string SettingText(const TRACE_CONFIG_SETTINGS& block, Setting setting) {
  switch (setting) {
    case Setting::kOutput:
      // A value outside 0 to 2 gets its number appended, so that 7 and 8 can be told apart in a
      // before and after line.
      return OutputName(block.nOutputIndex) +
             (block.nOutputIndex >= 0 && block.nOutputIndex <= 2
                  ? std::string()
                  : " (index " + std::to_string(block.nOutputIndex) + ")");
    case Setting::kFiles: return std::to_string(block.dwFileCount);
    case Setting::kSize: return SizeText(block.dwMaxFileSize);
    case Setting::kQueue: return std::to_string(block.dwQueueLimit);
    case Setting::kSync: return block.bSynchronous ? "on" : "off";
  }
  // Reached only for a value that is none of the enumerators.
  return "";
}

// The casts cut a 64-bit number down to 32 bits without a test, so the request has to be
// range-checked before it gets here, which the parser is there for.
void ApplySetting(CCommonTracerConfigEx& config, const Request& request) {
  switch (request.setting) {
    case Setting::kOutput: config.SetOutputIndex(static_cast<std::int32_t>(request.number)); break;
    case Setting::kFiles: config.SetFileCount(static_cast<std::uint32_t>(request.number)); break;
    case Setting::kSize: config.SetMaxFileSize(static_cast<std::uint32_t>(request.number)); break;
    case Setting::kQueue: config.SetQueueLimit(static_cast<std::uint32_t>(request.number)); break;
    case Setting::kSync: config.SetSynchronous(request.on); break;
  }
}

// After StoreAll: whether processes that create the area later start with
// these settings, said plainly either way.
bool ReportSettingsStored(const TRACE_CONFIG_SETTINGS& block, Output* output) {
  // Success is judged by reading the stored places again and comparing all five settings, not by a
  // result of StoreAll.
  std::string file = U8(CCommonTracerConfigEx::GetSettingsFilePath());
  StoredSettings stored = ReadStoredSettings();
  bool in_file = stored.from == "settings file" && SameSettings(stored.block, block);
  TRACE_CONFIG_SETTINGS registry_block{};
  std::uint32_t size = sizeof registry_block;
  CCommonRegistry key;
  std::u16string trace_key = std::u16string(kTracerKey) + u"\\" + kTracerSettingsSubKey;
  // Looked up separately, because ReadStoredSettings stops at the settings file and would not say
  // whether the registry has the values too. A value of another size does not count as stored.
  bool in_registry = key.Open(HKEY_CURRENT_USER, trace_key.c_str(), false, false) &&
                     key.GetBinary(kTracerSettingsValue, &registry_block, size) &&
                     size == sizeof registry_block && SameSettings(registry_block, block);
  if (in_file) {
    Say(output, "Stored: yes, in " + Show(file) + (in_registry ? " and the user registry" : "") +
                    "; processes started later use it too.");
    return true;
  }
  // The registry is enough only when there is no settings file. A file that is still there with
  // older values is read first, so the new ones in the registry would never be used.
  if (in_registry && stored.from != "settings file") {
    Say(output, "Stored: yes, in the user registry (" + Show(platform::UserRegistryFile()) +
                    "); the settings file " + Show(file) + " could not be written.");
    return true;
  }
  std::string folder = U8(CCommonTracerConfigEx::GetSettingsFolder());
  Fail(output, "the setting could not be stored: " + Show(file) + " cannot be written (this needs "
               "write access to " + Show(folder) + ")" +
               (stored.from == "settings file"
                    ? ", and it keeps the older settings, which processes started later use."
                    : "."));
  return false;
}

// Works on the shared area when there is one and otherwise on a private block with the stored
// settings, which is opened only to be changed and stored again.
int RunSet(const Request& request, Output* output) {
  Target target;
  bool shared = target.OpenShared();
  if (!shared && request.live) {
    return Fail(output, NoAreaText() + " to change.\nLeave out --live to store the setting "
                        "for processes started from now on.");
  }
  if (!shared && !target.OpenStored()) {
    return Fail(output, "there is no application folder, so no process can use the settings. "
                        "Register one with 'tracectl register FOLDER'.");
  }
  CCommonTracerConfigEx& config = target.config();
  std::string name = SettingName(request.setting);
  // Taken as text before the change, since the setters overwrite the value in place. The later
  // text comes from the configuration again and so shows what it took over, not what was asked
  // for.
  std::string before = SettingText(SettingsOf(config), request.setting);
  ApplySetting(config, request);
  TRACE_CONFIG_SETTINGS block = SettingsOf(config);
  std::string after = SettingText(block, request.setting);
  Say(output, before == after ? name + " is " + after + " (unchanged)."
                              : name + ": " + before + " -> " + after + ".");
  if (shared) {
    Say(output, "Running processes: they use it at once (" + AreaText(target) + ").");
  } else {
    Say(output, "Running processes: none affected (" + NoAreaText() + ").");
  }
  if (request.live) {
    // A live change ends with the area, so the message looks up what a new area would start with
    // and names the value and its origin.
    StoredSettings stored = ReadStoredSettings();
    std::string later = SettingText(stored.block, request.setting);
    Say(output, "Stored: no (--live). Once the shared area is discarded, new processes start with " +
                    name + " " + later + " (from the " + stored.from +
                    (stored.where.empty() ? std::string() : ", " + Show(stored.where)) + ").");
    if (stored.from != "settings file") {
      Say(output, "Note: without a settings file the next area takes its settings from the user "
                  "registry, where every traced process writes the live settings when it ends.");
    }
    return kExitOk;
  }
  // Done also when the value did not change, so repeating a live setting without --live stores it.
  // The whole block is stored, which means that other settings changed live before are stored
  // along with this one.
  config.StoreAll();
  return ReportSettingsStored(block, output) ? kExitOk : kExitFailed;
}

// --- Status and sources ----------------------------------------------------------------

struct FolderInfo {
  std::string path;
  std::string from;  // short: "default", "user registry", …
  std::string detail;
};

FolderInfo AppFolderInfo(const CCommonTracerConfigEx& config) {
  FolderInfo info;
  info.path = U8(config.GetAppPath());
  // No folder means no origin either: from and detail stay empty, and the status shows "none".
  if (info.path.empty()) return info;
  // The order the configuration follows: the user's TRACER value over the
  // machine's, then the registration, then the default.
  std::u16string value;
  std::u16string found;
  if (ReadRegistryString(HKEY_CURRENT_USER, kTracerKey, kPathValue, &value)) {
    info.from = "user registry";
    info.detail = std::string("user registry, ") + kTracerKeyText + " \"Path\"";
    found = value;
  } else if (ReadRegistryString(HKEY_LOCAL_MACHINE, kTracerKey, kPathValue, &value)) {
    info.from = "machine registry";
    info.detail = std::string("machine registry, ") + kTracerKeyText + " \"Path\"";
    found = value;
  } else if (ReadRegistryString(HKEY_CURRENT_USER, kTraceControlAppPathsKey, kPathValue, &value)) {
    info.from = "registration";
    info.detail = "registered with 'tracectl register'";
    found = value;
  } else {
    info.from = "default";
    info.detail = "default";
    found = CCommonTracerConfigEx::GetDefaultAppPath();
  }
  // The origin is worked out here a second time, apart from the path the configuration already
  // holds. If the two differ, the stores changed in between, and naming an origin would be wrong.
  if (U8(found) != info.path) {
    info.from = "unknown";
    info.detail = "changed while tracectl looked";
  }
  return info;
}

// An application folder decides the log folder by itself; the LogPath value matters only without
// one.
FolderInfo LogFolderInfo(const CCommonTracerConfigEx& config, const FolderInfo& app) {
  FolderInfo info;
  info.path = U8(config.GetLogPath());
  if (!app.path.empty()) {
    info.from = "application folder";
    info.detail = "the Logs folder of the application folder";
  } else if (!info.path.empty()) {
    std::u16string value;
    // Only the user store is asked. The configuration does have a path, so if it is not from there
    // the machine store is what remains.
    bool user = ReadRegistryString(HKEY_CURRENT_USER, kTracerKey, kLogPathValue, &value);
    info.from = user ? "user registry" : "machine registry";
    info.detail = info.from + ", " + kTracerKeyText + " \"LogPath\"";
  }
  return info;
}

// Every reason records would be lost without notice, as plain sentences.
std::vector<std::string> Warnings(const TRACE_CONFIG_SETTINGS& block, const FolderInfo& app,
                                  const FolderInfo& log) {
  // The tests are independent and can add several warnings at once. Those on file size and file
  // count are given for the other outputs too, worded as what would happen, because switching to
  // the text files would bring the loss about.
  std::vector<std::string> warnings;
  if (app.path.empty()) {
    warnings.push_back("There is no application folder: processes attach no configuration, so every "
                       "record is lost. Register one with 'tracectl register FOLDER'.");
  }
  if (block.nOutputIndex < 0 || block.nOutputIndex > 2) {
    warnings.push_back("The output index is " + std::to_string(block.nOutputIndex) +
                       ", which is no output: every record is discarded. Choose one with "
                       "'tracectl set output files' (or debug, ring).");
  }
  if (block.dwQueueLimit == 0) {
    warnings.push_back("The queue limit is 0: every record is dropped. "
                       "Set one with 'tracectl set queue 200'.");
  }
  if (block.dwMaxFileSize == 0) {
    warnings.push_back(std::string("The maximum file size is 0: every record goes into a log file of its own, so ") +
                       (block.nOutputIndex == 1 ? "only the last few records sent to the text files are kept"
                                                : "only the last few would be kept if the output were the text files") +
                       ". Set one with 'tracectl set size 5M'.");
  }
  if (block.dwFileCount == 0) {
    warnings.push_back(std::string("The file count is 0: no log file is ever opened, so records ") +
                       (block.nOutputIndex == 1 ? "sent to the text files are lost"
                                                : "would be lost if the output were the text files") +
                       ". Set one with 'tracectl set files 10'.");
  }
  if (block.nOutputIndex == 1 && !log.path.empty()) {
    if (platform::IsDirectory(log.path)) {
      if (!platform::IsWritable(log.path)) {
        warnings.push_back("The output is the text files, but the log folder " + Show(log.path) +
                           " is not writable for this user: processes of this user cannot make "
                           "their folders there, and their records are lost.");
      }
    } else {
      // Only the last level is created when the first record is written.
      std::string parent = Parent(log.path);
      // Two things can stop the folder from being made. With /srv/app/Logs as the log folder, a
      // missing /srv/app is reported as not existing; if it is there but closed to this user, it
      // is reported as not writable.
      if (!platform::IsDirectory(parent) || !platform::IsWritable(log.path)) {
        warnings.push_back("The output is the text files, but the log folder " + Show(log.path) +
                           " does not exist and cannot be created (" + Show(parent) +
                           (platform::IsDirectory(parent) ? " is not writable" : " does not exist") +
                           "): records are lost. Create it, or register an existing application "
                           "folder with 'tracectl register FOLDER'.");
      }
    }
  }
  return warnings;
}

// A running process attached to the shared area, and the log file it holds
// open (empty when none).
struct AttachedProcess {
  std::uint32_t pid = 0;
  std::string name;
  std::string log_file;
};

// The processes that have the area mapped, this one aside. A process holds
// its log file open under the log folder from its first record on.
std::vector<AttachedProcess> AttachedProcesses(const Target& target, const FolderInfo& log) {
  std::vector<AttachedProcess> out;
  // Without a shared area there is no object to ask about, so the list is empty.
  if (!target.shared()) return out;
  for (const std::uint32_t pid : platform::ProcessesMapping(target.object())) {
    // tracectl has the area mapped itself while it looks, but it is no traced process.
    if (pid == platform::ProcessId()) continue;
    AttachedProcess process{pid, platform::ProcessNameOf(pid), {}};
    if (process.name.empty()) continue;  // ended meanwhile
    if (!log.path.empty()) {
      for (const std::string& file : platform::OpenFilesOf(pid)) {
        // The slash is part of the comparison, so for the log folder /a/Logs a file /a/Logs/x.log
        // counts and /a/Logs2/x.log does not. The length test asks for something after the slash.
        // The first file that fits is taken.
        if (file.size() > log.path.size() + 1 && file.compare(0, log.path.size() + 1, log.path + "/") == 0 &&
            file.size() > 4 && file.compare(file.size() - 4, 4, ".log") == 0) {
          process.log_file = file;
          break;
        }
      }
    }
    out.push_back(std::move(process));
  }
  return out;
}

std::string ProcessText(const AttachedProcess& process) {
  return process.name + " (" + std::to_string(process.pid) + ")";
}

void ProcessWarning(const TRACE_CONFIG_SETTINGS& block, const std::vector<AttachedProcess>& processes,
                    std::vector<std::string>* warnings) {
  // With another output a process without a log file is normal. Otherwise all such processes go
  // into one warning, and it also names those that have simply not logged anything yet.
  if (block.nOutputIndex != 1) return;
  std::string names;
  for (const AttachedProcess& process : processes) {
    if (!process.log_file.empty()) continue;
    names += (names.empty() ? "" : ", ") + ProcessText(process);
  }
  if (names.empty()) return;
  warnings->push_back("The output is the text files, but these running processes have no log file: " + names +
                      ". A process opens its log file at its first record; one that cannot make its log "
                      "folder loses its records (it says so once on its debug output) and tries again "
                      "every second.");
}

// Where and why a registry store does not parse: " (line N: reason)", or
// empty when it parses (or is missing).
std::string RegistryProblemText(HKEY root) {
  support::RegistryStoreProblem problem;
  if (support::CheckRegistryStore(root, &problem)) return "";
  return problem.readable && problem.line != 0
             ? " (line " + std::to_string(problem.line) + ": " + problem.reason + ")"
             : " (it is " + problem.reason + ")";
}

// The machine store: what no process can store there (the user's store has
// a warning of its own in RunStatus, for the settings that stop reaching it).
void RegistryWarnings(std::vector<std::string>* warnings) {
  const std::string problem = RegistryProblemText(HKEY_LOCAL_MACHINE);
  if (problem.empty()) return;
  warnings->push_back("The machine registry store " + Show(platform::MachineRegistryFile()) +
                      " cannot be read whole" + problem +
                      ", and a store that does not parse is never rewritten: nothing can be stored there "
                      "until it is mended.");
}

// What another account can do to this account's tracing: change shared
// objects that everyone may write, squat its Local folder, own a level of
// its log folder.
void AccountWarnings(const Target& target, const TRACE_CONFIG_SETTINGS& block, const FolderInfo& log,
                     std::vector<std::string>* warnings) {
  // Asked only with a shared area, since the name of the object is known only then.
  if (target.shared() && platform::IsWorldWritableFile(target.object())) {
    warnings->push_back("The shared objects (" + Show(target.object()) +
                        " and the others) are writable by every account: any local account can change what "
                        "every traced process logs, fill or truncate the ring. Create a group named commontracer "
                        "and add the accounts that trace to it; objects made afterwards are kept to its members.");
  }
  if (const std::string problem = platform::LocalObjectFolderProblem(); !problem.empty()) {
    warnings->push_back("This account's Local objects cannot be kept: " + problem +
                        ". Processes of this account that cannot use the Global objects have no area and no "
                        "ring until it is removed.");
  }
  if (block.nOutputIndex == 1 && !log.path.empty() && log.path[0] == '/') {
    const platform::FolderResult walk = platform::CheckFolder(log.path, false);
    // Only these two results are reported here. A folder that is missing or not writable is dealt
    // with in Warnings, so the same trouble is not listed twice under this name.
    if (walk.check == platform::FolderCheck::kOtherAccount || walk.check == platform::FolderCheck::kNotAFolder) {
      warnings->push_back("The output is the text files, but the log folder " + Show(log.path) + " is refused: " +
                          Show(walk.level) + " " + platform::DescribeFolderCheck(walk.check) +
                          ", and records sent to the text files are lost.");
    }
  }
}

bool DiagnosticLogOn() {
  CCommonRegistry key;
  if (!key.Open(HKEY_LOCAL_MACHINE, kLogSwitchKey, false, false) || !key.ValueExists(kLogSwitchValue)) {
    return false;
  }
  // Starts at zero because the result of the read is not tested: a value that cannot be read as a
  // number counts as off, like a missing key or value.
  std::uint32_t value = 0;
  key.GetDWORD(kLogSwitchValue, value, false);
  return value != 0;
}

// Writes one complete member into the object the caller has open. The keys are the same with and
// without an area, null standing for what does not exist, so readers need not test for missing
// keys.
void AreaJson(JsonWriter& json, const Target& target) {
  json.Key("area").BeginObject().Member("exists", target.shared());
  if (target.shared()) {
    json.Member("namespace", target.name_space()).Member("object", target.object());
  } else {
    json.Key("namespace").Null().Key("object").Null();
  }
  json.EndObject();
}

void PathJson(JsonWriter& json, const char* key, const std::string& path) {
  // An empty path means "none" throughout this code and becomes null, not an empty string.
  if (path.empty()) {
    json.Key(key).Null();
  } else {
    json.Member(key, path);
  }
}

// Gathers all facts and warnings first and only then chooses between JSON and text, so both forms
// report the same state.
int RunStatus(const Request& request, Output* output) {
  Target target(/*look_only=*/true);
  bool shared = target.OpenShared();
  StoredTree stored_tree = InspectStoredTree(target.config());
  StoredSettings stored_settings;
  if (!shared) {
    // Read only when there is no area. With one, stored_settings keeps an empty from, and its
    // block must not be used.
    stored_settings = ReadStoredSettings();
    // Without an application folder there is no block at all; the stored
    // settings are still what the next area would hold.
    target.OpenStored();
  }
  CCommonTracerConfigEx& config = target.config();
  // The configuration has no block when OpenStored failed too, and its getters would have nothing
  // to show.
  TRACE_CONFIG_SETTINGS block = config.HasArea() ? SettingsOf(config) : stored_settings.block;
  FolderInfo app = AppFolderInfo(config);
  FolderInfo log = LogFolderInfo(config, app);
  std::uint32_t used = 0, free = 0;
  bool counted = config.GetSourceCounts(used, free);
  bool log_on = DiagnosticLogOn();
  std::vector<std::string> warnings = Warnings(block, app, log);
  const std::vector<AttachedProcess> processes = AttachedProcesses(target, log);
  ProcessWarning(block, processes, &warnings);
  RegistryWarnings(&warnings);
  AccountWarnings(target, block, log, &warnings);
  const ConfigFile* tree_file = stored_tree.Used();
  if (tree_file != nullptr && !tree_file->valid) {
    warnings.push_back("The stored tree " + Show(tree_file->path) + " cannot be used (" + tree_file->problem +
                       "): processes that create the area start with the root alone, and changes of the "
                       "tree are not stored over it unless --force is given (it is then kept as " +
                       Show(tree_file->path) + ".unreadable-TIME).");
  }
  if (std::vector<std::uint32_t> unreachable = config.GetUnreachableSources(); !unreachable.empty()) {
    warnings.push_back(UnreachableText(unreachable));
  }
  // Every process stores the live settings in the user store when it ends, and
  // the next area takes them from there without a settings file: a store that
  // does not parse is never rewritten, so they silently stop reaching it.
  if (const std::string problem = RegistryProblemText(HKEY_CURRENT_USER); !problem.empty()) {
    warnings.push_back("The user registry store " + Show(platform::UserRegistryFile()) + " cannot be read whole" +
                       problem + ", and a store that does not parse is never rewritten: the "
                       "settings that processes store when they end no longer reach it" +
                       (stored_settings.from == "settings file" || shared
                            ? std::string(".")
                            : std::string(", and processes that start without a settings file do not get "
                                          "the settings of the last ones.")) +
                       " Mend or remove the file.");
  }

  if (request.json) {
    JsonWriter json;
    json.BeginObject();
    AreaJson(json, target);
    json.Member("settings_from", shared ? std::string("shared area") : stored_settings.from);
    PathJson(json, "settings_file", U8(CCommonTracerConfigEx::GetSettingsFilePath()));
    json.Key("settings").BeginObject()
        .Member("output", block.nOutputIndex)
        .Member("output_name", OutputName(block.nOutputIndex))
        .Member("files", block.dwFileCount)
        .Member("size", block.dwMaxFileSize)
        .Member("queue", block.dwQueueLimit)
        .Member("sync", block.bSynchronous != 0)
        .EndObject();
    json.Key("application_folder").BeginObject();
    PathJson(json, "path", app.path);
    json.Member("from", app.from).Member("exists", !app.path.empty() && platform::IsDirectory(app.path));
    json.EndObject();
    json.Key("log_folder").BeginObject();
    PathJson(json, "path", log.path);
    json.Member("from", log.from).Member("exists", !log.path.empty() && platform::IsDirectory(log.path));
    json.EndObject();
    // If the sources could not be counted, both numbers are given as 0, so the members keep their
    // type.
    json.Key("sources").BeginObject().Member("used", used).Member("free", counted ? free : 0u).EndObject();
    json.Key("configuration_file").BeginObject()
        .Member("path", tree_file ? tree_file->path : PrimaryConfigFile(config))
        .Member("exists", tree_file != nullptr)
        .Member("usable", tree_file != nullptr && tree_file->valid)
        .EndObject();
    json.Key("diagnostic_log").BeginObject().Member("on", log_on).Member("file", DiagnosticLogFile())
        .EndObject();
    json.Key("processes").BeginArray();
    for (const AttachedProcess& process : processes) {
      json.BeginObject().Member("pid", process.pid).Member("name", process.name);
      PathJson(json, "log_file", process.log_file);
      json.EndObject();
    }
    json.EndArray();
    json.Key("warnings").BeginArray();
    for (const std::string& warning : warnings) json.String(warning);
    json.EndArray();
    json.EndObject();
    output->out += json.Text();
    return kExitOk;
  }

  // Three tables are rendered one after the other, because the settings in the middle need a third
  // column for their explanation and the others do not.
  Table lines({"", ""}, {});
  if (shared) {
    lines.AddRow({"Shared area:", target.name_space() + " (" + target.object() +
                                      "), in use: running processes follow every change"});
    lines.AddRow({"Settings:", "those of the shared area"});
  } else {
    lines.AddRow({"Shared area:", "none (no traced process is running)"});
    lines.AddRow({"Settings:", (stored_settings.from == "defaults"
                                    ? std::string("the defaults")
                                    : "stored in the " + stored_settings.from + " " + stored_settings.where) +
                                   ": the next process starts with these"});
  }
  output->out += lines.Render();
  Table settings({"", "", ""}, {});
  settings.AddRow({"  output", OutputName(block.nOutputIndex), OutputDescription(block.nOutputIndex)});
  settings.AddRow({"  files", std::to_string(block.dwFileCount), "log files per process"});
  settings.AddRow({"  size", SizeText(block.dwMaxFileSize), "bytes per log file"});
  settings.AddRow({"  queue", std::to_string(block.dwQueueLimit), "pending records at which records are dropped"});
  settings.AddRow({"  sync", block.bSynchronous ? "on" : "off",
                   block.bSynchronous ? "trace calls wait until their record is written"
                                      : "trace calls do not wait"});
  output->out += settings.Render();
  Table rest({"", ""}, {});
  rest.AddRow({"Application folder:", app.path.empty() ? "none" : app.path + " (" + app.detail + ")"});
  rest.AddRow({"Log folder:", log.path.empty() ? "none" : log.path + " (" + log.detail + ")"});
  rest.AddRow({"Sources:", counted ? std::to_string(used) + " used, " + std::to_string(free) + " free"
                                   : "none"});
  rest.AddRow({"Stored tree:", tree_file == nullptr ? "none (processes start with the root alone)"
                               : tree_file->valid   ? tree_file->path
                                                    : tree_file->path + " (cannot be used: " +
                                                        tree_file->problem + ")"});
  rest.AddRow({"Diagnostic log:", log_on ? "on, " + DiagnosticLogFile() : "off"});
  if (shared) {
    // Only root sees into the processes of other accounts.
    std::string seen = processes.empty() ? "none seen" : std::to_string(processes.size()) + " seen";
    if (!platform::IsRoot()) seen += " (of this user only; root sees all)";
    rest.AddRow({"Processes:", seen});
    for (const AttachedProcess& process : processes) {
      // A missing log file is mentioned only when the output is the text files; with another
      // output none is expected.
      rest.AddRow({"", ProcessText(process) + (process.log_file.empty() ? (block.nOutputIndex == 1 ? ": no log file" : "")
                                                                       : ": " + process.log_file)});
    }
  }
  output->out += rest.Render();
  if (warnings.empty()) {
    Say(output, "\nNo warnings.");
  } else {
    Say(output, "\nWarnings:");
    for (const std::string& warning : warnings) Say(output, "  ! " + warning);
  }
  // Warnings do not change the exit code. A script that wants to act on them has to read them from
  // the JSON.
  return kExitOk;
}

int RunSources(const Request& request, Output* output) {
  Target target(/*look_only=*/true);
  bool shared = target.OpenShared();
  StoredTree stored = InspectStoredTree(target.config());
  const ConfigFile* file = stored.Used();
  if (!shared && !target.OpenStored()) {
    return Fail(output, NoAreaText() + ", and without an application folder there is no stored tree.");
  }
  CCommonTracerConfigEx& config = target.config();
  // Starts at the root with an empty key path. If the root is missing the result has no rows, and
  // the table is printed without any.
  std::vector<SourceRow> rows = Subtree(config, config.GetRootSource(), {});
  // These numbers come from the table and not from the rows: slots that no source leads to are in
  // use but are not listed, so used can be higher than the number of rows.
  std::uint32_t used = 0, free = 0;
  config.GetSourceCounts(used, free);
  const std::vector<std::uint32_t> unreachable = config.GetUnreachableSources();

  if (request.json) {
    JsonWriter json;
    json.BeginObject();
    AreaJson(json, target);
    // The stored tree counts as its origin only when the file is valid. With a file that cannot be
    // used tree_from is "none", while the file member still names it.
    json.Member("tree_from", shared                      ? "shared area"
                             : file != nullptr && file->valid ? "file"
                                                              : "none");
    PathJson(json, "file", shared || file == nullptr ? std::string() : file->path);
    json.Member("used", used).Member("free", free);
    json.Key("sources").BeginArray();
    for (const SourceRow& row : rows) {
      // Both forms are given, since the letters cover known levels only and the number keeps every
      // bit.
      std::uint32_t mask = MaskOf(*row.source);
      json.BeginObject()
          .Member("path", row.keys.empty() ? std::string() : KeyPathText(row.keys))
          .Member("key", U8(KeyOf(*row.source)))
          .Member("name", U8(NameOf(*row.source)))
          .Member("levels", LevelLetters(mask))
          .Member("mask", mask)
          .Member("id", row.id);
      // The root is recognised by its empty path. It gets null, because the parent_id in its row
      // does not stand for a source.
      if (row.keys.empty()) {
        json.Key("parent").Null();
      } else {
        json.Member("parent", row.parent_id);
      }
      json.EndObject();
    }
    json.EndArray();
    json.Key("unreachable").BeginArray();
    for (std::uint32_t id : unreachable) json.Number(id);
    json.EndArray();
    json.EndObject();
    output->out += json.Text();
    return kExitOk;
  }

  if (shared) {
    Say(output, "Source tree of " + AreaText(target) + " (running processes use it):");
  } else if (file == nullptr) {
    Say(output, "No traced process is running, so there is no shared area, and there is no stored "
                "tree: the next process starts with the root alone.");
  } else if (!file->valid) {
    Say(output, "No traced process is running, so there is no shared area. The stored tree " + Show(file->path) +
                    " cannot be used (" + file->problem + "): the next process starts with the root alone.");
  } else {
    Say(output, "No traced process is running, so there is no shared area. The stored tree, which the "
                "next process loads (" + Show(file->path) + "):");
  }
  Table table({"Key path", "Name", "Levels", "Id"},
              {Table::Align::kLeft, Table::Align::kLeft, Table::Align::kLeft, Table::Align::kRight});
  for (const SourceRow& row : rows) {
    table.AddRow({KeyPathText(row.keys), U8(NameOf(*row.source)), LevelsText(MaskOf(*row.source)),
                  std::to_string(row.id)});
  }
  output->out += table.Render();
  Say(output, Sources(used) + " used, " + std::to_string(free) + " free.");
  if (!unreachable.empty()) Say(output, "! " + UnreachableText(unreachable));
  return kExitOk;
}

// --- Registration and the diagnostic log -----------------------------------------------

int RunRegister(const Request& request, Output* output) {
  if (!platform::IsDirectory(request.folder)) {
    return Fail(output, Show(request.folder) + " is not an existing folder; nothing was registered.");
  }
  std::u16string folder = support::FromUtf8(request.folder);
  CCommonRegistry key;
  std::u16string check;
  // Counts as done only when the value read back equals what was written. The key is opened for
  // creating and writing here, unlike in ReadRegistryString.
  if (!key.Open(HKEY_CURRENT_USER, kTraceControlAppPathsKey, true, true) ||
      !key.SetString(kPathValue, folder) || !key.GetString(kPathValue, check, false) || check != folder) {
    return Fail(output, "could not write the user registry " + Show(platform::UserRegistryFile()) +
                            "; nothing was registered.");
  }
  Say(output, "Registered " + Show(request.folder) + " as the application folder in the user registry (" +
                  Show(platform::UserRegistryFile()) + ").");
  std::u16string value;
  // The Path values under kTracerKey come before the registration, in the order AppFolderInfo
  // follows. The registration stays written and the exit code is kExitOk, but the note says that
  // it has no effect for now.
  if (ReadRegistryString(HKEY_CURRENT_USER, kTracerKey, kPathValue, &value) ||
      ReadRegistryString(HKEY_LOCAL_MACHINE, kTracerKey, kPathValue, &value)) {
    Say(output, "Note: the registry value " + std::string(kTracerKeyText) + " \"Path\" (" + Show(value) +
                    ") comes first, so processes keep using " + Show(value) + ".");
    return kExitOk;
  }
  Say(output, "Processes of this user started from now on keep traceconfig.dat there and write their "
              "log files to " + Show(request.folder) + "/Logs; running processes keep their folder.");
  // Only a note, since the folder is registered all the same and may be made writable later.
  if (!platform::IsWritable(request.folder)) {
    Say(output, "Note: " + Show(request.folder) + " is not writable for this user, so the tree cannot be "
                "saved there and log files cannot be written below it.");
  }
  return kExitOk;
}

int RunLog(const Request& request, Output* output) {
  CCommonRegistry key;
  // Switching off stores a 0 and does not delete the value; DiagnosticLogOn takes both as off.
  // Opening comes first in the condition, so a store that cannot be opened for writing is left as
  // it was.
  if (!key.Open(HKEY_LOCAL_MACHINE, kLogSwitchKey, true, true) ||
      !key.SetDWORD(kLogSwitchValue, request.on ? 1 : 0)) {
    return Fail(output, "switching the diagnostic log needs write access to the machine registry (" +
                            Show(platform::MachineRegistryFile()) +
                            "), which this user does not have; run it as root. Nothing was changed.");
  }
  if (request.on) {
    Say(output, "The diagnostic log is on: processes started from now on write it to " +
                    DiagnosticLogFile() + " (and to the debugger output).");
  } else {
    Say(output, "The diagnostic log is off for processes started from now on.");
  }
  Say(output, "Running processes keep the setting they started with.");
  return kExitOk;
}

}  // namespace

// There is no default branch, so a compiler can point out a command that was added to the
// enumeration but not here.
int RunRequest(const Request& request, Output* output) {
  switch (request.command) {
    case Command::kHelp: output->out += HelpText(request.help_topic); return kExitOk;
    case Command::kVersion: output->out += VersionText(); return kExitOk;
    case Command::kStatus: return RunStatus(request, output);
    case Command::kSet: return RunSet(request, output);
    case Command::kSources: return RunSources(request, output);
    case Command::kAdd: return RunAdd(request, output);
    case Command::kRemove: return RunRemove(request, output);
    case Command::kLevel: return RunLevel(request, output);
    case Command::kSave: return RunSave(request, output);
    case Command::kLoad: return RunLoad(request, output);
    case Command::kRepair: return RunRepair(request, output);
    case Command::kRegister: return RunRegister(request, output);
    case Command::kLog: return RunLog(request, output);
  }
  // Reached only when the command is none of the enumerators.
  return kExitUsage;
}

}  // namespace tracectl
