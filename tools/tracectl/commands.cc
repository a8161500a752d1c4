#include "tools/tracectl/commands.h"

#include "tools/tracectl/registry_commands.h"
#include "tools/tracectl/settings_command.h"
#include "tools/tracectl/sources_command.h"
#include "tools/tracectl/status_command.h"
#include "tools/tracectl/tree_commands.h"

namespace tracectl {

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
