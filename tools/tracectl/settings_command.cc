/*
 * Changes one setting, in the shared area when there is one, and stores it for later processes
 * unless --live is given. RunSet opens a target, takes the setting's text before and after
 * ApplySetting, reports the difference and then either explains what stays stored or hands the
 * same change to StoreSettingsChange. ApplySetting exists for the live configuration and for a
 * plain block, so both paths change the same single field. ReportSettingsStored turns the store
 * result into the message and the exit code.
 */
#include "tools/tracectl/settings_command.h"

#include <cstdint>
#include <string>

#include "config/tracer_config.h"
#include "platform/paths.h"
#include "tools/tracectl/command_support.h"
#include "tools/tracectl/stored_config.h"
#include "tools/tracectl/target.h"
#include "tools/tracectl/values.h"

namespace tracectl {

namespace {

// The text serves both for display and for the comparison of before and after in RunSet. An output
// index outside 0 to 2 also shows its number, so index 7 gives the name OutputName has for it
// followed by " (index 7)".
std::string SettingText(const TRACE_CONFIG_SETTINGS& block, Setting setting) {
  switch (setting) {
    case Setting::kOutput:
      return OutputName(block.nOutputIndex) + (block.nOutputIndex >= 0 && block.nOutputIndex <= 2
                                                   ? std::string()
                                                   : " (index " + std::to_string(block.nOutputIndex) + ")");
    case Setting::kFiles: return std::to_string(block.dwFileCount);
    case Setting::kSize: return SizeText(block.dwMaxFileSize);
    case Setting::kQueue: return std::to_string(block.dwQueueLimit);
    case Setting::kSync: return block.bSynchronous ? "on" : "off";
  }
  // Reached only when setting holds none of the values listed above, since each case returns.
  return "";
}

// Goes through the setters of the configuration, so the change lands in whatever area RunSet
// opened. The casts check no range: number must already fit the 32-bit field. A new setting needs
// a case here, in the block version below and in SettingText.
void ApplySetting(CCommonTracerConfigEx& config, const Request& request) {
  switch (request.setting) {
    case Setting::kOutput: config.SetOutputIndex(static_cast<std::int32_t>(request.number)); break;
    case Setting::kFiles: config.SetFileCount(static_cast<std::uint32_t>(request.number)); break;
    case Setting::kSize: config.SetMaxFileSize(static_cast<std::uint32_t>(request.number)); break;
    case Setting::kQueue: config.SetQueueLimit(static_cast<std::uint32_t>(request.number)); break;
    case Setting::kSync: config.SetSynchronous(request.on); break;
  }
}

// The same change of a stored block: only the field asked for.
void ApplySetting(TRACE_CONFIG_SETTINGS& block, const Request& request) {
  switch (request.setting) {
    case Setting::kOutput: block.nOutputIndex = static_cast<std::int32_t>(request.number); break;
    case Setting::kFiles: block.dwFileCount = static_cast<std::uint32_t>(request.number); break;
    case Setting::kSize: block.dwMaxFileSize = static_cast<std::uint32_t>(request.number); break;
    case Setting::kQueue: block.dwQueueLimit = static_cast<std::uint32_t>(request.number); break;
    case Setting::kSync: block.bSynchronous = request.on ? 1 : 0; break;
  }
}

// After the change is stored: whether processes that create the area later
// start with this setting, said plainly either way. Told by where the change
// was written: another `set` at the same time may have changed other fields
// of the stored block, and the fields it did not ask for are none of its
// business.
bool ReportSettingsStored(const SettingsStoreResult& result, Output* output) {
  std::string file = U8(CCommonTracerConfigEx::GetSettingsFilePath());
  if (result.file) {
    // A written settings file settles the matter. The registry is only mentioned as an addition,
    // and its failure alone does not make the command fail.
    Say(output, "Stored: yes, in " + Show(file) + (result.user_registry ? " and the user registry" : "") +
                    "; processes started later use it too.");
    return true;
  }
  StoredSettings stored = ReadStoredSettings();
  // The registry copy counts only when no settings file is found on reading back. If an older file
  // remains, later processes start from that file, so a successful registry write would not bring
  // them the new value and the command has to fail.
  if (result.user_registry && stored.from != "settings file") {
    Say(output, "Stored: yes, in the user registry (" + Show(platform::UserRegistryFile()) +
                    "); the settings file " + Show(file) + " could not be written.");
    return true;
  }
  std::string folder = U8(CCommonTracerConfigEx::GetSettingsFolder());
  // The exit code that Fail returns is not used here; RunSet derives its own from the false
  // returned below.
  Fail(output, "the setting could not be stored: " + Show(file) +
                   " cannot be written (this needs "
                   "write access to " +
                   Show(folder) + ")" +
                   (stored.from == "settings file"
                        ? ", and it keeps the older settings, which processes started later use."
                        : "."));
  return false;
}

}  // namespace

int RunSet(const Request& request, Output* output) {
  Target target;
  bool shared = target.OpenShared();
  // With --live the shared area is the only place to change, so its absence ends the command
  // before OpenStored is tried.
  if (!shared && request.live) {
    return Fail(output, NoAreaText() +
                            " to change.\nLeave out --live to store the setting "
                            "for processes started from now on.");
  }
  if (!shared && !target.OpenStored()) {
    return Fail(output,
                "there is no application folder, so no process can use the settings. "
                "Register one with 'tracectl register FOLDER'.");
  }
  CCommonTracerConfigEx& config = target.config();
  std::string name = SettingName(request.setting);
  // The text must be taken before ApplySetting, which changes the same area. The block is read
  // again afterwards, so the second text shows what the area now holds and not merely what was
  // asked for.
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
    // The live change is not stored, so the value read here is what a later area begins with. For
    // example, files may be 20 in the running area while this line still names a stored 10.
    StoredSettings stored = ReadStoredSettings();
    std::string later = SettingText(stored.block, request.setting);
    Say(output, "Stored: no (--live). Once the shared area is discarded, new processes start with " + name +
                    " " + later + " (from the " + stored.from +
                    (stored.where.empty() ? std::string() : ", " + Show(stored.where)) + ").");
    if (stored.from != "settings file") {
      Say(output,
          "Note: without a settings file the next area takes its settings from the user "
          "registry, where every traced process writes the live settings when it ends.");
    }
    return kExitOk;
  }
  // The change is passed as a function and not as the block read above, so only the requested
  // field of the stored block is altered. Storing the whole live block would also carry over
  // fields changed earlier with --live.
  SettingsStoreResult result = config.StoreSettingsChange(
      [&request](TRACE_CONFIG_SETTINGS& stored) { ApplySetting(stored, request); });
  return ReportSettingsStored(result, output) ? kExitOk : kExitFailed;
}

}  // namespace tracectl
