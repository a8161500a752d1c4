// The command that changes a setting (set): in the shared area, in the
// stored settings that the next area starts with, or in both.
#pragma once

#include "tools/tracectl/commands.h"

namespace tracectl {

int RunSet(const Request& request, Output* output);

}  // namespace tracectl
