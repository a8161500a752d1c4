// The debugger output channel (OutputDebugStringW): UTF-8 text to standard
// error, or where COMMONTRACER_DEBUG_OUTPUT says: "syslog" (priority debug),
// "none", or a file path to append to.
#pragma once

#include <functional>
#include <string_view>

namespace platform {

void OutputDebugText(std::string_view utf8);

// Tests capture the channel: while a hook is set, text goes to it instead.
using DebugOutputHook = std::function<void(std::string_view)>;
void SetDebugOutputHook(DebugOutputHook hook);

}  // namespace platform
