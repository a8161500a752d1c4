/*
 * Stores single registry values for processes started later: the application folder under the user
 * root and the diagnostic log switch under the machine root. RunRegister checks the folder, writes
 * it, reads it back and then looks for a registry value that takes precedence over it. RunLog
 * writes the switch as a number and says what follows from it. Both end through Fail when the
 * store cannot be written.
 */
#include "tools/tracectl/registry_commands.h"

#include <string>

#include "config/tracer_config.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "support/registry.h"
#include "support/text.h"
#include "tools/tracectl/command_support.h"

namespace tracectl {

using support::CCommonRegistry;
using support::HKEY_CURRENT_USER;
using support::HKEY_LOCAL_MACHINE;

int RunRegister(const Request& request, Output* output) {
  if (!platform::IsDirectory(request.folder)) {
    return Fail(output, Show(request.folder) + " is not an existing folder; nothing was registered.");
  }
  std::u16string folder = support::FromUtf8(request.folder);
  CCommonRegistry key;
  std::u16string check;
  // The value is read back and compared, so success is reported only when the store returns
  // exactly the folder just written. The chain stops at the first step that fails.
  if (!key.Open(HKEY_CURRENT_USER, kTraceControlAppPathsKey, true, true) ||
      !key.SetString(kPathValue, folder) || !key.GetString(kPathValue, check, false) || check != folder) {
    return Fail(output, "could not write the user registry " + Show(platform::UserRegistryFile()) +
                            "; nothing was registered.");
  }
  Say(output, "Registered " + Show(request.folder) + " as the application folder in the user registry (" +
                  Show(platform::UserRegistryFile()) + ").");
  std::u16string value;
  // The user value is tried first and the machine value only if there is none, so value holds the
  // folder that wins. The command then ends early but successfully: the registration stays stored,
  // while the sentences further down would be untrue as long as the other value comes first.
  if (ReadRegistryString(HKEY_CURRENT_USER, kTracerKey, kPathValue, &value) ||
      ReadRegistryString(HKEY_LOCAL_MACHINE, kTracerKey, kPathValue, &value)) {
    Say(output, "Note: the registry value " + std::string(kTracerKeyText) + " \"Path\" (" + Show(value) +
                    ") comes first, so processes keep using " + Show(value) + ".");
    return kExitOk;
  }
  Say(output,
      "Processes of this user started from now on keep traceconfig.dat there and write their "
      "log files to " +
          Show(request.folder) + "/Logs; running processes keep their folder.");
  if (!platform::IsWritable(request.folder)) {
    Say(output, "Note: " + Show(request.folder) +
                    " is not writable for this user, so the tree cannot be "
                    "saved there and log files cannot be written below it.");
  }
  return kExitOk;
}

int RunLog(const Request& request, Output* output) {
  CCommonRegistry key;
  // Off is written as 0, not by removing the value; DiagnosticLogOn in the status command reads 0
  // and a missing value alike as off.
  if (!key.Open(HKEY_LOCAL_MACHINE, kLogSwitchKey, true, true) ||
      !key.SetDWORD(kLogSwitchValue, request.on ? 1 : 0)) {
    return Fail(output, "switching the diagnostic log needs write access to the machine registry (" +
                            Show(platform::MachineRegistryFile()) +
                            "), which this user does not have; run it as root. Nothing was changed.");
  }
  if (request.on) {
    Say(output, "The diagnostic log is on: processes started from now on write it to " + DiagnosticLogFile() +
                    " (and to the debugger output).");
  } else {
    Say(output, "The diagnostic log is off for processes started from now on.");
  }
  Say(output, "Running processes keep the setting they started with.");
  return kExitOk;
}

}  // namespace tracectl
