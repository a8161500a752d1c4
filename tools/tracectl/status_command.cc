/*
 * Gathers the state of tracing for this user and prints it as JSON or as text, together with the
 * reasons why records may be lost. RunStatus opens the shared area or falls back to stored
 * settings, and from the resulting block and the two folders the helpers append sentences to one
 * list of warnings. The folder helpers also find out which registry value or default a path came
 * from. Everything is collected before the choice of output form, so both forms report the same
 * findings.
 */
#include "tools/tracectl/status_command.h"

#include <cstdint>
#include <string>
#include <vector>

#include "channel/ring_format.h"
#include "config/tracer_config.h"
#include "platform/file.h"
#include "platform/file_mapping.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/registry.h"
#include "support/text.h"
#include "tools/tracectl/command_support.h"
#include "tools/tracectl/json.h"
#include "tools/tracectl/source_tree.h"
#include "tools/tracectl/stored_config.h"
#include "tools/tracectl/table.h"
#include "tools/tracectl/target.h"
#include "tools/tracectl/values.h"

namespace tracectl {

namespace {

using support::CCommonRegistry;
using support::HKEY;
using support::HKEY_CURRENT_USER;
using support::HKEY_LOCAL_MACHINE;

// Consulted only when there is no application folder, since otherwise the log folder follows from
// that folder.
constexpr char16_t kLogPathValue[] = u"LogPath";

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives
// ".".
std::string Parent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A folder together with its origin. The short form goes into the JSON output and the longer one
// into the text output; both stay empty when there is no folder.
struct FolderInfo {
  std::string path;
  std::string from;  // short: "default", "user registry", …
  std::string detail;
};

FolderInfo AppFolderInfo(const CCommonTracerConfigEx& config) {
  FolderInfo info;
  info.path = U8(config.GetAppPath());
  if (info.path.empty()) return info;
  // The order the configuration follows: the user's TRACER value over the
  // machine's, then the registration, then the default.
  std::u16string value;
  // Kept apart from value, so the comparison at the end uses the folder of the branch that was
  // taken.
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
  // The configuration settled its path earlier than these registry reads. If the two differ, for
  // instance because the value was rewritten in between, the origin found here does not explain
  // the path and must not be shown as if it did.
  if (U8(found) != info.path) {
    info.from = "unknown";
    info.detail = "changed while tracectl looked";
  }
  return info;
}

// Needs the finished application folder info: with such a folder the log folder is described as
// its Logs folder, and the registry is not read.
FolderInfo LogFolderInfo(const CCommonTracerConfigEx& config, const FolderInfo& app) {
  FolderInfo info;
  info.path = U8(config.GetLogPath());
  if (!app.path.empty()) {
    info.from = "application folder";
    info.detail = "the Logs folder of the application folder";
  } else if (!info.path.empty()) {
    std::u16string value;
    // Only the user's value is looked up. A path that exists without it is put down to the machine
    // registry, without a second read.
    bool user = ReadRegistryString(HKEY_CURRENT_USER, kTracerKey, kLogPathValue, &value);
    info.from = user ? "user registry" : "machine registry";
    info.detail = info.from + ", " + kTracerKeyText + " \"LogPath\"";
  }
  return info;
}

// Every reason records would be lost without notice, as plain sentences.
std::vector<std::string> Warnings(const TRACE_CONFIG_SETTINGS& block, const FolderInfo& app,
                                  const FolderInfo& log) {
  // The checks do not exclude each other: an output index of 3 with a queue limit of 0 gives two
  // warnings.
  std::vector<std::string> warnings;
  if (app.path.empty()) {
    warnings.push_back(
        "There is no application folder: processes attach no configuration, so every "
        "record is lost. Register one with 'tracectl register FOLDER'.");
  }
  if (block.nOutputIndex < 0 || block.nOutputIndex > 2) {
    warnings.push_back("The output index is " + std::to_string(block.nOutputIndex) +
                       ", which is no output: every record is discarded. Choose one with "
                       "'tracectl set output files' (or debug, ring).");
  }
  if (block.dwQueueLimit == 0) {
    warnings.push_back(
        "The queue limit is 0: every record is dropped. "
        "Set one with 'tracectl set queue 200'.");
  }
  // The size limit, like the file count below, matters to the text files only, which are output
  // index 1. With another output the sentence therefore says what would happen, not what is
  // happening.
  if (block.dwMaxFileSize == 0) {
    warnings.push_back(
        std::string("The maximum file size is 0: every record goes into a log file of its own, so ") +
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
  // The folder is examined only when records really go to the text files; an empty path has
  // nothing to examine.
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
  // The id is used to leave out this process itself and to look up the open files of the others.
  std::uint32_t pid = 0;
  std::string name;
  std::string log_file;
};

// The processes that have the area mapped, this one aside. A process holds
// its log file open under the log folder from its first record on.
std::vector<AttachedProcess> AttachedProcesses(const Target& target, const FolderInfo& log) {
  std::vector<AttachedProcess> out;
  // Without a shared area there is no object to look for, so the list is empty.
  if (!target.shared()) return out;
  for (const std::uint32_t pid : platform::ProcessesMapping(target.object())) {
    // The status command may have the area mapped itself and would otherwise be listed as a traced
    // process.
    if (pid == platform::ProcessId()) continue;
    AttachedProcess process{pid, platform::ProcessNameOf(pid), {}};
    if (process.name.empty()) continue;  // ended meanwhile
    if (!log.path.empty()) {
      for (const std::string& file : platform::OpenFilesOf(pid)) {
        // The slash belongs to the compared prefix, so with the log folder "/a/Logs" the file
        // "/a/Logs/x/1.log" matches and "/a/Logs2/1.log" does not. The size checks come first,
        // which keeps the subtraction for the ".log" ending from wrapping below zero.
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
  // With another output a process has no need of a log file, so its absence says nothing.
  if (block.nOutputIndex != 1) return;
  std::string names;
  for (const AttachedProcess& process : processes) {
    // Processes with an open log file are passed over; the others are joined into one warning
    // instead of one each.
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
  // The file check needs the object of an open shared area, so it is left out when there is none.
  if (target.shared() && platform::IsWorldWritableFile(target.object())) {
    warnings->push_back(
        "The shared objects (" + Show(target.object()) +
        " and the others) are writable by every account: any local account can change what "
        "every traced process logs, fill or truncate the ring. Create a group named commontracer "
        "and add the accounts that trace to it; objects made afterwards are kept to its members.");
  }
  // This check depends on neither the area nor the settings and therefore runs in both cases.
  if (const std::string problem = platform::LocalObjectFolderProblem(); !problem.empty()) {
    warnings->push_back("This account's Local objects cannot be kept: " + problem +
                        ". Processes of this account that cannot use the Global objects have no area and no "
                        "ring until it is removed.");
  }
  if (block.nOutputIndex == 1 && !log.path.empty() && log.path[0] == '/') {
    // Only a level that belongs to another account or is no folder is reported here. A log folder
    // that is missing or not writable has its own sentences in Warnings.
    const platform::FolderResult walk = platform::CheckFolder(log.path, false);
    if (walk.check == platform::FolderCheck::kOtherAccount ||
        walk.check == platform::FolderCheck::kNotAFolder) {
      warnings->push_back("The output is the text files, but the log folder " + Show(log.path) +
                          " is refused: " + Show(walk.level) + " " +
                          platform::DescribeFolderCheck(walk.check) +
                          ", and records sent to the text files are lost.");
    }
  }
}

// The machine-wide objects that another account may have cut short or put
// something else in place of: each names the object and what its loss
// costs.
void SharedObjectWarnings(std::vector<std::string>* warnings) {
  // One row for each object: its name, the size handed to SharedObjectProblem, and the words for
  // what is lost. A further object needs only another row.
  struct Object {
    std::string name;
    std::size_t size;
    const char* loss;
  };
  const Object objects[] = {
      {support::ToUtf8(trace_area::kAreaName), trace_area::kMappingSize,
       "the ring: processes that cannot open it store no records there"},
      {support::ToUtf8(trace_area::kWriterMutexName), platform::NamedMutex::kFileSize,
       "the ring's writer mutex: without it the ring stores and delivers nothing"},
      {support::ToUtf8(trace_area::kReaderMutexName), platform::NamedMutex::kFileSize,
       "the ring's reader mutex: without it the ring stores and delivers nothing"},
      {support::ToUtf8(trace_area::kDataEventName), 0, "the ring's data event: readers are not woken"},
      {kConfigGlobalName, 0, "the configuration area: processes then use an area of their own account"},
  };
  for (const Object& object : objects) {
    // An empty text means there is nothing to report, so objects in order add no line.
    const std::string problem = platform::SharedObjectProblem(object.name, object.size);
    if (!problem.empty())
      warnings->push_back("A shared object cannot be used as it is (" + std::string(object.loss) +
                          "): " + problem + ".");
  }
}

// A missing key or a missing value means off, so a machine on which the switch was never set needs
// no entry.
bool DiagnosticLogOn() {
  CCommonRegistry key;
  if (!key.Open(HKEY_LOCAL_MACHINE, kLogSwitchKey, false, false) || !key.ValueExists(kLogSwitchValue)) {
    return false;
  }
  // Starts at 0 and the result of GetDWORD is not checked, so a value that cannot be read counts
  // as off too. Any number other than 0 means on.
  std::uint32_t value = 0;
  key.GetDWORD(kLogSwitchValue, value, false);
  return value != 0;
}

}  // namespace

// The target is opened first, then the folders are worked out, then the warnings, which need the
// block and both folders. Output comes last. A missing area or application folder is reported as
// part of the status and does not make the command fail.
int RunStatus(const Request& request, Output* output) {
  Target target(/*look_only=*/true);
  bool shared = target.OpenShared();
  StoredTree stored_tree = InspectStoredTree(target.config());
  StoredSettings stored_settings;
  if (!shared) {
    // Read only without a shared area. With one, stored_settings keeps its initial contents, so
    // later code has to check shared before drawing conclusions from it.
    stored_settings = ReadStoredSettings();
    // Without an application folder there is no block at all; the stored
    // settings are still what the next area would hold.
    target.OpenStored();
  }
  CCommonTracerConfigEx& config = target.config();
  // An open area, shared or loaded from the stored state, provides the block. Without one, the
  // stored settings stand in, so the warnings still have values to judge.
  TRACE_CONFIG_SETTINGS block = config.HasArea() ? SettingsOf(config) : stored_settings.block;
  FolderInfo app = AppFolderInfo(config);
  FolderInfo log = LogFolderInfo(config, app);
  std::uint32_t used = 0, free = 0;
  // When counting fails, counted keeps the text output from presenting the two zeros as a real
  // result.
  bool counted = config.GetSourceCounts(used, free);
  bool log_on = DiagnosticLogOn();
  // The calls below append to this list, so their order is the order in which the user reads the
  // warnings.
  std::vector<std::string> warnings = Warnings(block, app, log);
  const std::vector<AttachedProcess> processes = AttachedProcesses(target, log);
  ProcessWarning(block, processes, &warnings);
  RegistryWarnings(&warnings);
  AccountWarnings(target, block, log, &warnings);
  SharedObjectWarnings(&warnings);
  const ConfigFile* tree_file = stored_tree.Used();
  // A null tree_file means no stored tree was found, which is no reason for a warning; only a file
  // that exists but cannot be used is.
  if (tree_file != nullptr && !tree_file->valid) {
    warnings.push_back("The stored tree " + Show(tree_file->path) + " cannot be used (" + tree_file->problem +
                       "): processes that create the area start with the root alone, and changes of the "
                       "tree are not stored over it unless --force is given (it is then kept as " +
                       Show(tree_file->path) + ".unreadable-TIME).");
  }
  // The table is checked as well, because without a table a missing root does not mean a damaged
  // tree. When the root is gone the unreachable slots are not listed separately, since the warning
  // about the root already covers the sources that no lookup finds.
  if (shared && config.GetSourceTable() != nullptr && config.GetRootSource() == nullptr) {
    warnings.push_back(std::string(kNoRootText) +
                       ": no lookup finds a source, so the records of every source are lost, and the tree "
                       "cannot be changed or saved. 'tracectl repair' restores it.");
  } else if (std::vector<std::uint32_t> unreachable = config.GetUnreachableSources(); !unreachable.empty()) {
    warnings.push_back(UnreachableText(unreachable));
  }
  // Every process stores the live settings in the user store when it ends, and
  // the next area takes them from there without a settings file: a store that
  // does not parse is never rewritten, so they silently stop reaching it.
  if (const std::string problem = RegistryProblemText(HKEY_CURRENT_USER); !problem.empty()) {
    // The extra clause is added only without a shared area and without a settings file, because
    // only then do the next processes depend on this store for their settings.
    warnings.push_back("The user registry store " + Show(platform::UserRegistryFile()) +
                       " cannot be read whole" + problem +
                       ", and a store that does not parse is never rewritten: the "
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
    // The shared case has to be named here, since stored_settings was not read for it.
    json.Member("settings_from", shared ? std::string("shared area") : stored_settings.from);
    PathJson(json, "settings_file", U8(CCommonTracerConfigEx::GetSettingsFilePath()));
    json.Key("settings")
        .BeginObject()
        .Member("output", block.nOutputIndex)
        .Member("output_name", OutputName(block.nOutputIndex))
        .Member("files", block.dwFileCount)
        .Member("size", block.dwMaxFileSize)
        .Member("queue", block.dwQueueLimit)
        .Member("sync", block.bSynchronous != 0)
        .EndObject();
    json.Key("application_folder").BeginObject();
    PathJson(json, "path", app.path);
    // The empty path is ruled out first, so "exists" is false without asking the platform about a
    // path that is not there.
    json.Member("from", app.from).Member("exists", !app.path.empty() && platform::IsDirectory(app.path));
    json.EndObject();
    json.Key("log_folder").BeginObject();
    PathJson(json, "path", log.path);
    json.Member("from", log.from).Member("exists", !log.path.empty() && platform::IsDirectory(log.path));
    json.EndObject();
    // Without a successful count both numbers are 0 here, whereas the text output says "none".
    json.Key("sources").BeginObject().Member("used", used).Member("free", counted ? free : 0u).EndObject();
    // Three states can be told apart: no file (the primary path with "exists" false), a file that
    // cannot be used ("exists" true, "usable" false) and a good one (both true).
    json.Key("configuration_file")
        .BeginObject()
        .Member("path", tree_file ? tree_file->path : PrimaryConfigFile(config))
        .Member("exists", tree_file != nullptr)
        .Member("usable", tree_file != nullptr && tree_file->valid)
        .EndObject();
    json.Key("diagnostic_log")
        .BeginObject()
        .Member("on", log_on)
        .Member("file", DiagnosticLogFile())
        .EndObject();
    json.Key("processes").BeginArray();
    for (const AttachedProcess& process : processes) {
      json.BeginObject().Member("pid", process.pid).Member("name", process.name);
      PathJson(json, "log_file", process.log_file);
      json.EndObject();
    }
    json.EndArray();
    json.Key("warnings").BeginArray();
    // The same sentences as in the text output, one string each, without the "!" mark.
    for (const std::string& warning : warnings) json.String(warning);
    json.EndArray();
    json.EndObject();
    output->out += json.Text();
    return kExitOk;
  }

  // The text is built from three tables because the settings take three columns, with a
  // description, while the parts around them take two.
  Table lines({"", ""}, {});
  if (shared) {
    lines.AddRow({"Shared area:", target.name_space() + " (" + target.object() +
                                      "), in use: running processes follow every change"});
    lines.AddRow({"Settings:", "those of the shared area"});
  } else {
    lines.AddRow({"Shared area:", "none (no traced process is running)"});
    // Defaults have no place to name; for other origins the place follows the origin.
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
  settings.AddRow(
      {"  queue", std::to_string(block.dwQueueLimit), "pending records at which records are dropped"});
  settings.AddRow(
      {"  sync", block.bSynchronous ? "on" : "off",
       block.bSynchronous ? "trace calls wait until their record is written" : "trace calls do not wait"});
  output->out += settings.Render();
  Table rest({"", ""}, {});
  rest.AddRow({"Application folder:", app.path.empty() ? "none" : app.path + " (" + app.detail + ")"});
  rest.AddRow({"Log folder:", log.path.empty() ? "none" : log.path + " (" + log.detail + ")"});
  rest.AddRow(
      {"Sources:", counted ? std::to_string(used) + " used, " + std::to_string(free) + " free" : "none"});
  // Null is tested before valid, and a file that cannot be used is still named together with its
  // problem.
  rest.AddRow({"Stored tree:", tree_file == nullptr ? "none (processes start with the root alone)"
                               : tree_file->valid
                                   ? tree_file->path
                                   : tree_file->path + " (cannot be used: " + tree_file->problem + ")"});
  rest.AddRow({"Diagnostic log:", log_on ? "on, " + DiagnosticLogFile() : "off"});
  if (shared) {
    // Only root sees into the processes of other accounts.
    std::string seen = processes.empty() ? "none seen" : std::to_string(processes.size()) + " seen";
    if (!platform::IsRoot()) seen += " (of this user only; root sees all)";
    rest.AddRow({"Processes:", seen});
    for (const AttachedProcess& process : processes) {
      // A missing log file is mentioned only for the text file output; with another output the
      // line ends after the process name and id.
      rest.AddRow({"", ProcessText(process) + (process.log_file.empty()
                                                   ? (block.nOutputIndex == 1 ? ": no log file" : "")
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
  // Warnings do not change the exit code, so a script has to look at the output, for example the
  // "warnings" array of the JSON form.
  return kExitOk;
}

}  // namespace tracectl
