// The diagnostic log is built when the shared library loads, so that its
// folders are prepared and its switch read before any client call.
//
// Nothing refers to this file: it is linked only where the area library goes
// in whole (the shared library). Test programs link the archive as usual and
// so build the log at first use, under the root each test sets.
#include "support/tracer_log.h"

namespace {

[[maybe_unused]] const bool g_log_built_at_load = (support::CCommonTracerLog::Instance(), true);

}  // namespace
