// The commands that write one registry value for processes started later:
// register (the application folder, in the user store) and log (the
// diagnostic log switch, in the machine store).
#pragma once

#include "tools/tracectl/commands.h"

namespace tracectl {

int RunRegister(const Request& request, Output* output);
int RunLog(const Request& request, Output* output);

}  // namespace tracectl
