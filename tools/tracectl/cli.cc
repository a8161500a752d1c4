/*
 * Turns the command line of tracectl into a Request, or into one sentence saying why it cannot be
 * used, and supplies the help and version texts. The kCommands table ties a command's name to its
 * enumerator, its permitted options and its help; parsing, help lookup and spelling suggestions
 * all read it. ParseRequest first splits the arguments into option bits and words, looks up the
 * first word in the table, settles version and help, refuses options the command does not take,
 * and then hands the remaining words to the helper for that command. The result is built in a
 * local Request and copied out on success. No command is carried out here, and the tables are
 * constant, so the calls share no changing state.
 */
#include "tools/tracectl/cli.h"

#include <algorithm>
#include <array>

namespace tracectl {

namespace {

// One bit per option, so that a command line and a table row can each hold a set of them in an
// unsigned. kRecursive must stay the highest bit: the loop in ParseRequest that names a refused
// option ends there.
enum Option : unsigned { kJson = 1, kLive = 2, kForce = 4, kRecursive = 8 };

// A row of kCommands. The name is compared exactly and with case, so "Status" does not match
// "status".
struct CommandInfo {
  const char* name;
  Command command;
  // With 0 all four options are refused. --help and --version have no bit, because ParseRequest
  // settles them before it looks at this mask.
  unsigned options;  // the options it takes
  const char* help;
};

// Written by hand, not generated from kCommands: an option added to a command's row must be added
// to its text here too, and to kProgramHelp.
constexpr const char kStatusHelp[] =
    "Usage: tracectl status [--json]\n"
    "\n"
    "Shows whether the shared configuration area exists (and in which namespace),\n"
    "every setting, the application and log folders and where each came from, the\n"
    "number of sources used and free, whether the diagnostic log is on, and a\n"
    "warning for every reason records would be lost without notice.\n"
    "\n"
    "When no traced process is running there is no area; status then shows the\n"
    "stored settings that the next process will start with, and creates nothing.\n"
    "\n"
    "  --json   the same as a JSON object, for scripts\n";

// The settings listed here must match the names ParseSetting compares with. ParseSetting also
// takes an output as an index, which is what the --force paragraph refers to.
constexpr const char kSetHelp[] =
    "Usage: tracectl set SETTING VALUE [--live] [--force]\n"
    "\n"
    "Settings:\n"
    "  output debug|files|ring   where records go: the debugger output (standard\n"
    "                            error of each process), the rotating text log\n"
    "                            files, or the shared-memory ring for viewers\n"
    "  files N                   number of log files each process rotates over\n"
    "  size BYTES                size at which a log file is full: 5000000, 5M, 500k\n"
    "                            (k = 1000, M = 1000000, G = 1000000000)\n"
    "  queue N                   pending records at which further records are dropped\n"
    "  sync on|off               make every trace call wait until its record is written\n"
    "\n"
    "The change is made in the shared area, so every running process follows at once,\n"
    "and stored (user registry and Settings.dat) for processes started later. When no\n"
    "traced process is running, only the stored settings change.\n"
    "\n"
    "  --live    change the shared area only; the stored settings stay as they are\n"
    "  --force   allow values that lose every record: 0 files, a queue of 0, a size\n"
    "            of 0, or an output index other than 0, 1 and 2\n"
    "\n"
    "Examples:\n"
    "  tracectl set output files\n"
    "  tracectl set size 20M\n";

constexpr const char kSourcesHelp[] =
    "Usage: tracectl sources [--json]\n"
    "\n"
    "Shows the source tree: key path, name, levels and id of every source, parents\n"
    "before their children. Levels are shown as EWICDH with - for a level that is\n"
    "off: EW---- is Error and Warning only.\n"
    "\n"
    "When no traced process is running, the stored tree (traceconfig.dat) is shown.\n"
    "Slots that are in use but belong to no source of the tree (left by a process\n"
    "that ended in the middle of a change) are listed after it: 'tracectl repair'\n"
    "releases them.\n"
    "\n"
    "  --json   the same as a JSON object, for scripts\n";

constexpr const char kAddHelp[] =
    "Usage: tracectl add PATH NAME [--live] [--force]\n"
    "\n"
    "Adds a source. PATH is the key path of the new source: its parent must exist,\n"
    "and the last key (one to three characters) must be new there. A new source has\n"
    "the levels Error and Warning. Longer keys and names of more than 64 characters\n"
    "are refused, not cut.\n"
    "\n"
    "  --live   change the shared area only; traceconfig.dat stays as it is\n"
    "  --force  store the tree even over a traceconfig.dat that cannot be used\n"
    "           (that file is kept as traceconfig.dat.unreadable-TIME)\n"
    "\n"
    "Examples:\n"
    "  tracectl add PLT \"Plant\"\n"
    "  tracectl add PLT/PMP \"Pump manager\"\n";

constexpr const char kRemoveHelp[] =
    "Usage: tracectl remove PATH [--live] [--force]\n"
    "\n"
    "Removes the source and every source below it. The root cannot be removed.\n"
    "\n"
    "  --live   change the shared area only; traceconfig.dat stays as it is\n"
    "  --force  store the tree even over a traceconfig.dat that cannot be used\n";

// The switches -D and -H and the lone - have a single dash, so ParseRequest passes them on as
// words; only arguments with two dashes are taken for options.
constexpr const char kLevelHelp[] =
    "Usage: tracectl level PATH LEVELS [--recursive] [--live] [--force]\n"
    "\n"
    "Sets the levels of a source. LEVELS is either the whole set as letters, or one\n"
    "or more switches:\n"
    "  EWD       exactly Error, Warning and Debug (the form EW--D- works too)\n"
    "  -         no level at all\n"
    "  +D        switch Debug on, keep the others\n"
    "  +D -H     switch Debug on and History off\n"
    "Letters: E Error, W Warning, I Info, C Call, D Debug, H History (either case).\n"
    "Use \\ or / as PATH for the root.\n"
    "\n"
    "  --recursive   apply to the source and every source below it\n"
    "  --live        change the shared area only; traceconfig.dat stays as it is\n"
    "  --force       store the tree even over a traceconfig.dat that cannot be used\n"
    "\n"
    "Examples:\n"
    "  tracectl level PLT/PMP +D\n"
    "  tracectl level PLT EW --recursive\n";

constexpr const char kSaveHelp[] =
    "Usage: tracectl save [--force]\n"
    "\n"
    "Stores the source tree of the shared area in traceconfig.dat in the application\n"
    "folder, or, when that cannot be written, in the temp folder, and says which.\n"
    "\n"
    "  --force  store it even over a traceconfig.dat that cannot be used (that file\n"
    "           is kept as traceconfig.dat.unreadable-TIME)\n";

constexpr const char kRepairHelp[] =
    "Usage: tracectl repair [--live] [--force]\n"
    "\n"
    "Releases the slots of the source table that are in use but belong to no source\n"
    "of the tree ('tracectl sources' lists them): a process that ended in the\n"
    "middle of a change leaves them, and no other command can remove them. Then\n"
    "stores the tree, as every change of the tree is stored.\n"
    "\n"
    "  --live   change the shared area only; traceconfig.dat stays as it is\n"
    "  --force  store the tree even over a traceconfig.dat that cannot be used\n";

constexpr const char kLoadHelp[] =
    "Usage: tracectl load\n"
    "\n"
    "Replaces the source tree of the shared area with the one in traceconfig.dat\n"
    "(the application folder's, else the temp folder's). Nothing changes when there\n"
    "is no such file or it cannot be read.\n";

constexpr const char kRegisterHelp[] =
    "Usage: tracectl register APP_FOLDER\n"
    "\n"
    "Registers APP_FOLDER (an absolute path to an existing folder) as the application\n"
    "folder in the user registry, where processes of this user look for it when no\n"
    "TRACER \"Path\" value is set. traceconfig.dat lives there and log files go to its\n"
    "Logs folder. Processes started from now on use it.\n";

constexpr const char kLogHelp[] =
    "Usage: tracectl log on|off\n"
    "\n"
    "Switches the diagnostic log of the configuration code, which records where each\n"
    "process found its settings. It is kept in the machine registry, so switching it\n"
    "needs write access to the machine store (usually: run as root). Processes read\n"
    "the switch when they start.\n";

constexpr const char kHelpHelp[] =
    "Usage: tracectl help [COMMAND]\n"
    "\n"
    "The help of the program, or of one command (the same as COMMAND --help).\n";

// The array size must equal the number of rows: with too few, the remaining rows would have a null
// name, which the comparisons in FindCommand and Distance cannot take. The row order matters for
// suggestions, where the earlier of two equally close names wins. Command::kVersion has no row,
// since it is reached through an option and not through a word.
constexpr std::array<CommandInfo, 12> kCommands = {{
    {"status", Command::kStatus, kJson, kStatusHelp},
    {"set", Command::kSet, kLive | kForce, kSetHelp},
    {"sources", Command::kSources, kJson, kSourcesHelp},
    {"add", Command::kAdd, kLive | kForce, kAddHelp},
    {"remove", Command::kRemove, kLive | kForce, kRemoveHelp},
    {"level", Command::kLevel, kLive | kRecursive | kForce, kLevelHelp},
    {"save", Command::kSave, kForce, kSaveHelp},
    {"load", Command::kLoad, 0, kLoadHelp},
    {"repair", Command::kRepair, kLive | kForce, kRepairHelp},
    {"register", Command::kRegister, 0, kRegisterHelp},
    {"log", Command::kLog, 0, kLogHelp},
    {"help", Command::kHelp, 0, kHelpHelp},
}};

// The text HelpText returns for an empty topic.
constexpr const char kProgramHelp[] =
    "tracectl - control the machine-wide trace configuration\n"
    "\n"
    "Usage: tracectl COMMAND [ARGUMENTS] [OPTIONS]\n"
    "\n"
    "Look:\n"
    "  status                     the configuration, its folders, and every reason\n"
    "                             records would be lost\n"
    "  sources                    the source tree with levels and ids\n"
    "\n"
    "Settings (running processes follow at once; stored for later ones):\n"
    "  set output debug|files|ring  where records go\n"
    "  set files N                number of rotating log files\n"
    "  set size BYTES             size of one log file (5M, 500k, 5000000)\n"
    "  set queue N                pending records at which records are dropped\n"
    "  set sync on|off            wait until each record is written\n"
    "\n"
    "Sources (changed in the shared area and stored in traceconfig.dat):\n"
    "  add PATH NAME              add a source: add PLT/PMP \"Pump manager\"\n"
    "  remove PATH                remove a source and everything below it\n"
    "  level PATH LEVELS          set levels: EWD, or switch single ones: +D -H\n"
    "  save                       store the tree in traceconfig.dat\n"
    "  load                       reload the tree from traceconfig.dat\n"
    "  repair                     release slots that belong to no source of the tree\n"
    "\n"
    "Setup:\n"
    "  register APP_FOLDER        tell the library where the application folder is\n"
    "  log on|off                 switch the diagnostic log of the configuration\n"
    "\n"
    "Options:\n"
    "  --json        output for scripts (status, sources)\n"
    "  --live        change the shared area only, store nothing\n"
    "  --recursive   level: the source and every source below it\n"
    "  --force       set: allow values that lose every record; add, remove, level,\n"
    "                save, repair: store over a traceconfig.dat that cannot be used\n"
    "  --help        help for the program, or for a command\n"
    "  --version     the version of the program\n"
    "\n"
    "Levels: E Error, W Warning, I Info, C Call, D Debug, H History.\n"
    "Key paths: keys of one to three characters joined by \\ or / (PLT/PMP);\n"
    "\\ or / alone is the root.\n"
    "Exit codes: 0 done, 1 could not be done, 2 wrong usage (nothing changed).\n";

// The pointer refers to the constant table, so it stays valid for the life of the program; null
// means that there is no such command.
const CommandInfo* FindCommand(const std::string& name) {
  for (const CommandInfo& info : kCommands) {
    if (name == info.name) return &info;
  }
  return nullptr;
}

// Edit distance, for "did you mean".
std::size_t Distance(const std::string& a, const std::string& b) {
  // One row of the edit table is enough. After pass i, row[j] is the number of insertions,
  // deletions and replacements that turn the first i bytes of a into the first j bytes of b. Two
  // swapped letters count as 2.
  std::vector<std::size_t> row(b.size() + 1);
  // Row 0: making j bytes out of nothing takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // The previous pass's value for column j - 1. It has to be kept aside, because the row is
    // overwritten from left to right.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      // Here row[j] is still the previous pass's value (delete a[i - 1]), while row[j - 1] already
      // belongs to this pass (insert b[j - 1]); diagonal stands for keeping or replacing the byte.
      // "stats" to "status" gives 1, the inserted u.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Builds the message for a word that FindCommand did not find, with the closest command name if
// one is close enough.
std::string UnknownCommand(const std::string& name) {
  std::string message = "unknown command '" + Printable(name) + "'";
  const char* best = nullptr;
  // A name must be fewer than 3 edits away to be suggested. With a higher limit the three-letter
  // commands would match almost anything: even an empty word is only 3 away from "set".
  std::size_t best_distance = 3;
  for (const CommandInfo& info : kCommands) {
    std::size_t d = Distance(name, info.name);
    // Strictly less, so a tie keeps the earlier row. For "lad", "add" (2) is taken first, "load"
    // (1) replaces it, and "log" (2) comes too late to change that.
    if (d < best_distance) {
      best_distance = d;
      best = info.name;
    }
  }
  if (best != nullptr) message += std::string("; did you mean '") + best + "'?";
  return message;
}

// Expects exactly one bit. The default stands for kRecursive, so a new option needs a case of its
// own or it would be reported as --recursive.
std::string OptionName(unsigned option) {
  switch (option) {
    case kJson: return "--json";
    case kLive: return "--live";
    case kForce: return "--force";
    default: return "--recursive";
  }
}

// Takes the words after "set" and fills in the setting with either number or on. The request may
// be partly written when this fails, which is harmless because ParseRequest passes its local one.
// force lifts the checks on values that lose records, but not those on the form of the text.
bool ParseSetting(const std::vector<std::string>& args, bool force, Request* request, std::string* error) {
  if (args.size() != 2) {
    *error = args.empty() ? "set needs a setting and a value (for example: set output files)"
                          : "set needs exactly one value after the setting";
    return false;
  }
  const std::string& name = args[0];
  const std::string& text = args[1];
  const std::string value = "'" + Printable(text) + "'";
  if (name == "output") {
    request->setting = Setting::kOutput;
    std::int32_t index = 0;
    // A name is tried first, then a plain number. The number is read as signed so that -1 reaches
    // the range check: "set output -1" is refused there, and accepted with --force.
    if (!ParseOutputName(text, &index)) {
      if (!ParseSigned(text, &index)) {
        *error = value + " is not an output: use debug, files or ring";
        return false;
      }
      if ((index < 0 || index > 2) && !force) {
        *error = "output index " + std::to_string(index) +
                 " is outside 0 to 2: no record would be written anywhere "
                 "(add --force to set it anyway)";
        return false;
      }
    }
    // The same field takes a possibly negative index here and counts up to 4294967295 below, so
    // its type has to cover both ranges.
    request->number = index;
    return true;
  }
  // Both settings are counts for which 0 loses records, so they share the parsing and differ only
  // in the enumerator and the message.
  if (name == "files" || name == "queue") {
    request->setting = name == "files" ? Setting::kFiles : Setting::kQueue;
    std::uint32_t count = 0;
    if (!ParseUnsigned(text, &count)) {
      *error = value + " is not a number from 1 to 4294967295";
      return false;
    }
    // Zero is kept apart from text that is no number, because --force can permit the one and not
    // the other.
    if (count == 0 && !force) {
      *error = name == "files" ? "a file count of 0 loses every record written to files "
                                 "(add --force to set it anyway)"
                               : "a queue limit of 0 drops every record (add --force to set it anyway)";
      return false;
    }
    request->number = count;
    return true;
  }
  if (name == "size") {
    request->setting = Setting::kSize;
    std::uint32_t size = 0;
    bool too_large = false;
    // too_large separates a well-formed size that does not fit from text that is no size. By the
    // factors in kSetHelp, 5G is 5000000000, which is above the limit of 4294967295.
    if (!ParseSize(text, &size, &too_large)) {
      *error = too_large ? value + " is too large: a log file may hold at most 4294967295 bytes"
                         : value + " is not a size in bytes (for example 5000000, 5M or 500k)";
      return false;
    }
    if (size == 0 && !force) {
      *error =
          "a size of 0 puts every record into a log file of its own, so only the last "
          "few are kept (add --force to set it anyway)";
      return false;
    }
    request->number = size;
    return true;
  }
  if (name == "sync") {
    request->setting = Setting::kSync;
    // The answer goes into on; number keeps its initial value for this setting.
    if (!ParseOnOff(text, &request->on)) {
      *error = value + " is neither on nor off";
      return false;
    }
    return true;
  }
  *error = "unknown setting '" + Printable(name) + "': use output, files, size, queue or sync";
  return false;
}

// Parses a key path into request->path. what completes the message "the root cannot be ..." and is
// read only when root_allowed is false. An error from ParseKeyPath is passed on as it is.
bool ParsePath(const std::string& text, bool root_allowed, const char* what, Request* request,
               std::string* error) {
  if (!ParseKeyPath(text, &request->path, error)) return false;
  // An empty path is the root, so this can be tested only after the text has been parsed.
  if (request->path.empty() && !root_allowed) {
    *error = std::string("the root cannot be ") + what;
    return false;
  }
  return true;
}

}  // namespace

// The reverse of FindCommand. A command without a row gives an empty string, except for kVersion,
// which is given as the option the user types.
std::string CommandName(Command command) {
  if (command == Command::kVersion) return "--version";
  for (const CommandInfo& info : kCommands) {
    if (info.command == command) return info.name;
  }
  return "";
}

std::string SettingName(Setting setting) {
  // The names must match those ParseSetting accepts. Without a default, a compiler can warn about
  // a new setting that has no case here; the return below covers values outside the enumeration.
  switch (setting) {
    case Setting::kOutput: return "output";
    case Setting::kFiles: return "files";
    case Setting::kSize: return "size";
    case Setting::kQueue: return "queue";
    case Setting::kSync: return "sync";
  }
  return "";
}

// An empty topic gives the program's help, an unknown one an empty string. ParseRequest checks a
// topic against the table before storing it, so its requests do not lead to the empty result.
std::string HelpText(const std::string& topic) {
  if (topic.empty()) return kProgramHelp;
  const CommandInfo* info = FindCommand(topic);
  return info != nullptr ? info->help : "";
}

// CT_VERSION must be a macro that expands to a string literal, since it is joined with its
// neighbours at compile time.
std::string VersionText() { return "tracectl " CT_VERSION " (commontracer)\n"; }

// args must not include the program name: the first word is taken as the command. On failure
// *request keeps its old value. Only one error is reported, in the order of the steps: an unknown
// option comes before an unknown command, and that before options the command does not take and
// faulty arguments.
bool ParseRequest(const std::vector<std::string>& args, Request* request, std::string* error) {
  Request result;
  std::vector<std::string> words;
  unsigned options = 0;
  bool help = false;
  bool version = false;
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only the first "--" is dropped; after it everything is a word, so "add PLT -- --x" can name
    // a source "--x".
    if (!options_end && arg == "--") {
      options_end = true;
    } else if (!options_end && arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      // Options may stand anywhere, even before the command ("--json status"), and repeating one
      // changes nothing.
      if (arg == "--json")
        options |= kJson;
      else if (arg == "--live")
        options |= kLive;
      else if (arg == "--force")
        options |= kForce;
      else if (arg == "--recursive")
        options |= kRecursive;
      else if (arg == "--help")
        help = true;
      else if (arg == "--version")
        version = true;
      else {
        *error = "unknown option '" + Printable(arg) + "'";
        return false;
      }
    } else if (!options_end && i == 0 && arg == "-h") {
      // -h means help only as the very first argument. Further on it stays a word, so that "level
      // PLT -h" reaches ParseLevelChange as the switch for History.
      help = true;
    } else {
      words.push_back(arg);
    }
  }

  const CommandInfo* info = nullptr;
  if (!words.empty()) {
    info = FindCommand(words[0]);
    if (info == nullptr) {
      *error = UnknownCommand(words[0]);
      return false;
    }
  }
  // --help wins when both are given. --version in turn wins over a command, whose options and
  // arguments are then not checked; an unknown command has already been refused above.
  if (version && !help) {
    result.command = Command::kVersion;
    *request = result;
    return true;
  }
  // Past this block info is never null, which the rest of the function relies on.
  if (help || info == nullptr || info->command == Command::kHelp) {
    // Reached by an empty command line and by one with nothing but options, such as "--json".
    if (!help && info == nullptr) {
      *error = "no command given";
      return false;
    }
    result.command = Command::kHelp;
    if (info != nullptr && info->command == Command::kHelp) {
      // words still includes "help" itself, so a size of 2 means one topic. A size of 1 leaves the
      // topic empty, which selects the program's help.
      if (words.size() > 2) {
        *error = "help takes at most one command";
        return false;
      }
      if (words.size() == 2) {
        if (FindCommand(words[1]) == nullptr) {
          *error = UnknownCommand(words[1]);
          return false;
        }
        result.help_topic = words[1];
      }
    } else if (info != nullptr) {
      // "set output --help" ends here with the help of set: the missing value is not reported,
      // because the arguments have not been looked at yet.
      result.help_topic = info->name;
    }
    *request = result;
    return true;
  }

  // The options given that the command does not take. For "add --json --recursive" the given bits
  // are 1 + 8 = 9, add takes 2 + 4 = 6, and 9 remains.
  unsigned foreign = options & ~info->options;
  if (foreign != 0) {
    // Goes from the lowest bit up and reports the first one found, --json in that example. As
    // foreign is not 0 and has no bit above kRecursive, the loop always ends in the return.
    for (unsigned bit = 1; bit <= kRecursive; bit <<= 1) {
      if (foreign & bit) {
        *error = OptionName(bit) + " is not an option of " + info->name;
        return false;
      }
    }
  }
  result.command = info->command;
  result.json = options & kJson;
  result.live = options & kLive;
  // Has to be set before the switch below, which passes it to ParseSetting.
  result.force = options & kForce;
  result.recursive = options & kRecursive;

  // words cannot be empty here, since info was found through words[0]; begin() + 1 is therefore
  // valid.
  std::vector<std::string> rest(words.begin() + 1, words.end());
  // Checks the number of words after the command; usage is the text that follows "tracectl " in
  // the message. "add PLT" has one word of two and gives "missing arguments", while an unquoted
  // "add PLT Pump manager" has three and gives "too many arguments".
  auto expect = [&](std::size_t count, const char* usage) {
    if (rest.size() == count) return true;
    *error = std::string(rest.size() < count ? "missing arguments" : "too many arguments") +
             "; usage: tracectl " + usage;
    return false;
  };
  switch (info->command) {
    case Command::kStatus:
    case Command::kSources:
    case Command::kSave:
    case Command::kLoad:
    case Command::kRepair:
      // These commands take no arguments, so the name alone is the whole usage.
      if (!expect(0, info->name)) return false;
      break;
    case Command::kSet:
      // No expect here: ParseSetting counts the words itself and gives messages with an example.
      if (!ParseSetting(rest, result.force, &result, error)) return false;
      break;
    case Command::kAdd:
      if (!expect(2, "add PATH NAME")) return false;
      if (!ParsePath(rest[0], false, "added", &result, error)) return false;
      if (!CheckSourceName(rest[1], &result.name, error)) return false;
      break;
    case Command::kRemove:
      if (!expect(1, "remove PATH")) return false;
      if (!ParsePath(rest[0], false, "removed", &result, error)) return false;
      break;
    case Command::kLevel:
      // A lower limit only, because several switches may follow the path: "level PLT +D -H" has
      // three words here, and the last two go to ParseLevelChange together.
      if (rest.size() < 2) {
        *error = "missing arguments; usage: tracectl level PATH LEVELS (for example: level PLT +D)";
        return false;
      }
      // The root is allowed, so the empty text for what is never shown.
      if (!ParsePath(rest[0], true, "", &result, error)) return false;
      if (!ParseLevelChange(std::vector<std::string>(rest.begin() + 1, rest.end()), &result.levels, error)) {
        return false;
      }
      break;
    case Command::kRegister: {
      if (!expect(1, "register APP_FOLDER")) return false;
      // A copy, because trailing slashes are cut off below: "/srv/app//" becomes "/srv/app", while
      // "/" alone is kept. Only the leading slash is checked here, not whether the folder exists.
      std::string folder = rest[0];
      if (folder.empty() || folder[0] != '/') {
        *error = "APP_FOLDER must be an absolute path (it is used as it stands by every process)";
        return false;
      }
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      result.folder = folder;
      break;
    }
    case Command::kLog:
      if (!expect(1, "log on|off")) return false;
      // Uses the same field as "set sync"; the command tells the two apart.
      if (!ParseOnOff(rest[0], &result.on)) {
        *error = "'" + Printable(rest[0]) + "' is neither on nor off";
        return false;
      }
      break;
    // Both have returned above; the cases only make the switch complete without a default.
    case Command::kHelp:
    case Command::kVersion: break;
  }
  *request = result;
  return true;
}

}  // namespace tracectl
