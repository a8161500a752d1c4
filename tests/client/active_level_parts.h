// Calls made in translation units compiled with a CT_ACTIVE_LEVEL of their
// own: what each recorded, and how often its arguments were evaluated.
#pragma once

#include <vector>

#include "recording_writer.h"

namespace clienttest {

struct SwitchResult {
  std::vector<Call> calls;
  int evaluated = 0;          // arguments of the calls that ran
  bool debug_enabled = true;  // CT_ENABLED for Debug
  bool info_enabled = false;  // CT_ENABLED for Info
};

// Compiled with CT_ACTIVE_LEVEL = CT_LEVEL_INFO: one call at each level.
SwitchResult CallEveryLevelUpToInfo();
// Compiled with CT_ACTIVE_LEVEL = CT_LEVEL_OFF.
SwitchResult CallEveryLevelWithAllOff();

}  // namespace clienttest
