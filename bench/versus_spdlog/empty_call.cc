/*
 * Supplies a constant-false level test, reached through its base class.
 */
#include "empty_call.h"

namespace {
class CAlwaysOff final : public CEmptyLevelTest {
 public:
  bool IsLevelEnabled(TRACE_SOURCE*, std::uint32_t) override { return false; }
};
}  // namespace

CEmptyLevelTest* EmptyLevelTest() {
  static CAlwaysOff test;
  // Points to static storage, so callers must never delete it.
  return &test;
}
