// The command that shows the whole configuration (status): the area, the
// settings and where they come from, the folders, the stored tree, the
// attached processes and every reason records would be lost.
#pragma once

#include "tools/tracectl/commands.h"

namespace tracectl {

int RunStatus(const Request& request, Output* output);

}  // namespace tracectl
