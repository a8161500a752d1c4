// The debugger output channel (OutputDebugStringW): UTF-8 text to standard
// error, or where COMMONTRACER_DEBUG_OUTPUT says: "syslog" (at the text's
// priority), "none", or a file path to append to (kept open while the
// variable names it).
#pragma once

#include <functional>
#include <string_view>

namespace platform {

// How much a text matters, for syslog; the other channels do not show it.
enum class DebugPriority { kError, kWarning, kInfo, kNotice, kDebug };
// The syslog priority (LOG_ERR, LOG_WARNING, LOG_INFO, LOG_NOTICE, LOG_DEBUG).
int SyslogPriority(DebugPriority priority);

void OutputDebugText(std::string_view utf8, DebugPriority priority = DebugPriority::kDebug);

// Tests capture the channel: while a hook is set, text goes to it instead.
using DebugOutputHook = std::function<void(std::string_view)>;
void SetDebugOutputHook(DebugOutputHook hook);

}  // namespace platform
