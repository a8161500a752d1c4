// The command that lists the source tree (sources): the shared area's, or
// the stored one that the next process loads.
#pragma once

#include "tools/tracectl/commands.h"

namespace tracectl {

int RunSources(const Request& request, Output* output);

}  // namespace tracectl
