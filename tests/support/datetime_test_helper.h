// The tests' way to replace the default time-zone record; not meant for use
// while other threads run.
#pragma once

#include "support/datetime.h"

class CCommonDateTimeTestHelper {
 public:
  static void SetDefaultTimeZone(const TIME_ZONE_INFORMATION& tzi) {
    CCommonDateTime::SetDefaultTimeZone(tzi);
  }
};
