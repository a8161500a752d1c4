// Makes one call at each level with all levels compiled out and returns what still got through;
// the define precedes the include so that the trace macros see it.
#define CT_ACTIVE_LEVEL CT_LEVEL_OFF
#include <commontracer/trace.h>

#include "active_level_parts.h"

namespace clienttest {

SwitchResult CallEveryLevelWithAllOff() {
  // Drops earlier records, so r.calls holds only this run's.
  Recorder().Take();
  SwitchResult r;
  // Counts evaluated arguments: 8 if all ran, 0 if none.
  int n = 0;
  CT_ERROR("PLT\\PMP", "error %d", ++n);
  CT_WARNING("PLT\\PMP", "warning %d", ++n);
  CT_INFO("PLT\\PMP", "info %d", ++n);
  CT_CALL("PLT\\PMP", "call %d", ++n);
  CT_DEBUG("PLT\\PMP", "debug %d", ++n);
  CT_HISTORY("PLT\\PMP", "history %d", ++n);
  CT_TRACE("PLT\\PMP", TRACE_LEVEL_DEBUG, "trace at debug %d", ++n);
  CT_TRACE_OBJ(&r, "PLT\\PMP", TRACE_LEVEL_WARNING, "object at warning %d", ++n);
  r.debug_enabled = CT_ENABLED("PLT\\PMP", TRACE_LEVEL_DEBUG);
  r.info_enabled = CT_ENABLED("PLT\\PMP", TRACE_LEVEL_INFO);
  r.evaluated = n;
  r.calls = Recorder().Take();
  return r;
}

}  // namespace clienttest
