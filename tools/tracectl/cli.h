// The command line of tracectl: commands, options and their values, checked
// completely before anything is opened, so that a wrong call changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/tracectl/values.h"

namespace tracectl {

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // understood, but could not be done
inline constexpr int kExitUsage = 2;   // not understood, or a value out of range

enum class Command {
  kHelp,
  kVersion,
  kStatus,
  kSet,
  kSources,
  kAdd,
  kRemove,
  kLevel,
  kSave,
  kLoad,
  kRepair,
  kRegister,
  kLog,
};

enum class Setting { kOutput, kFiles, kSize, kQueue, kSync };

struct Request {
  Command command = Command::kHelp;
  std::string help_topic;  // kHelp: a command name, or empty for the program

  bool json = false;
  bool live = false;
  bool force = false;
  bool recursive = false;

  // set
  Setting setting = Setting::kOutput;
  std::int64_t number = 0;  // output index, count or size
  // set sync, log
  bool on = false;
  // add, remove, level
  std::vector<std::u16string> path;
  std::u16string name;
  LevelChange levels;
  // register
  std::string folder;
};

// The arguments after the program name. false with a message (without the
// program name in front) for a usage error.
bool ParseRequest(const std::vector<std::string>& args, Request* request, std::string* error);

// The help of the program (empty topic) or of one command; empty for an
// unknown topic.
std::string HelpText(const std::string& topic);
std::string VersionText();
// The command word of a request ("set", "level", …).
std::string CommandName(Command command);
std::string SettingName(Setting setting);

}  // namespace tracectl
