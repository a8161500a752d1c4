// The commands that change the source tree: add, remove, level, save, load
// and repair. Each works on the shared area, or on the stored tree when no
// area exists, under the change lock of the source table.
#pragma once

#include "tools/tracectl/commands.h"

namespace tracectl {

int RunAdd(const Request& request, Output* output);
int RunRemove(const Request& request, Output* output);
int RunLevel(const Request& request, Output* output);
int RunSave(const Request& request, Output* output);
int RunLoad(const Request& request, Output* output);
int RunRepair(const Request& request, Output* output);

}  // namespace tracectl
