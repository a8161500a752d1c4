// The tests' way to act in a process that creates the configuration area,
// between its filling the area and other processes' seeing it.
#pragma once

#include <functional>
#include <utility>

#include "config/tracer_config.h"

class CCommonTracerConfigTestHelper {
 public:
  static void SetNewAreaFilledHook(std::function<void()> hook) {
    CCommonTracerConfigEx::SetNewAreaFilledHook(std::move(hook));
  }
};
