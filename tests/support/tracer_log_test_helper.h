// The tests' way to build the diagnostic log afresh, as at a new load (after
// the root, the switch or the temp folder changed).
#pragma once

#include "support/tracer_log.h"

namespace support {

class CCommonTracerLogTestHelper {
 public:
  static void ResetInstance() { CCommonTracerLog::ResetInstance(); }
};

}  // namespace support
