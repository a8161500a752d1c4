// Win32-style constants and the security attributes of machine-wide objects,
// as the worker thread and the named mutexes use them.
#pragma once

#include <cstdint>

#include "platform/event.h"
#include "platform/thread.h"

// The Win32 names of the values the platform layer defines: one definition
// each, so that the two layers cannot part.
// Wait without a time limit.
inline constexpr std::uint32_t INFINITE = platform::kInfinite;

inline constexpr std::int32_t THREAD_PRIORITY_NORMAL = platform::kThreadPriorityNormal;
inline constexpr std::int32_t THREAD_PRIORITY_ABOVE_NORMAL = platform::kThreadPriorityAboveNormal;
// The platform layer names no lower priority: the value is only here.
inline constexpr std::int32_t THREAD_PRIORITY_BELOW_NORMAL = -1;

// Who may open an object created with it. Objects here carry permission bits
// instead of an access-control list: a present, null list (everyone has full
// access) is mode 0666.
struct SECURITY_DESCRIPTOR {
  bool bDaclPresent = false;
  bool bDaclNull = false;       // present and null: everyone has full access
  std::uint32_t dwMode = 0600;  // permission bits for objects created with it
};

struct SECURITY_ATTRIBUTES {
  std::uint32_t nLength = 0;  // sizeof(SECURITY_ATTRIBUTES)
  SECURITY_DESCRIPTOR* lpSecurityDescriptor = nullptr;
  bool bInheritHandle = false;
};
