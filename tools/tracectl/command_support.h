// What the commands of tracectl share: how they report, the registry values
// they read and write beside the configuration, and the files they name.
#pragma once

#include <string>

#include "support/registry.h"
#include "tools/tracectl/commands.h"
#include "tools/tracectl/json.h"

namespace tracectl {

// The switch of the configuration's diagnostic log, in the machine store.
inline constexpr char16_t kLogSwitchKey[] = u"Software\\Vandrel\\autsw\\tracer\\log";
inline constexpr char16_t kLogSwitchValue[] = u"Log";
inline constexpr char16_t kPathValue[] = u"Path";
inline constexpr char kTracerKeyText[] = "SOFTWARE\\VANDREL\\AUTSW\\TRACER";

std::string U8(const std::u16string& text);
// Text that comes from outside (the area, a file, the registry), for the terminal.
std::string Show(const std::string& text);
std::string Show(const std::u16string& text);

void Say(Output* output, const std::string& line);
// Adds the message to `err`; returns kExitFailed.
int Fail(Output* output, const std::string& message);

std::string DiagnosticLogFile();

// A string value in a store, read without creating anything. An empty one
// counts as none, as it does for the library.
bool ReadRegistryString(support::HKEY root, const char16_t* key_path, const char16_t* name,
                        std::u16string* value);

// A path member of the --json outputs: null when there is none.
void PathJson(JsonWriter& json, const char* key, const std::string& path);

}  // namespace tracectl
