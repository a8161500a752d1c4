// A level test that does nothing, called the way clients call the trace
// writer (one virtual call from another translation unit, so that the
// compiler cannot see through it): the floor under IsLevelEnabled.
#pragma once

#include <cstdint>

struct TRACE_SOURCE;

class CEmptyLevelTest {
 public:
  virtual ~CEmptyLevelTest() = default;
  virtual bool IsLevelEnabled(TRACE_SOURCE* pSource, std::uint32_t dwLevel) = 0;
};

CEmptyLevelTest* EmptyLevelTest();
