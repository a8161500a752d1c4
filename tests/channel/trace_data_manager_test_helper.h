// The channel tests' way into a manager: the bytes of the area it mapped,
// its mutexes, and the inner steps of a write, so that a test can put any
// bytes into the area or stop a writer half-way.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>

#include "channel/trace_data_manager.h"
#include "thread/named_mutex.h"

class CCommonTraceDataManagerTestHelper {
 public:
  static std::uint8_t* View(const CCommonTraceDataManager& manager) { return manager.m_pView; }
  static CCommonNamedMutex& WriterMutex(CCommonTraceDataManager& manager) { return manager.m_writerMutex; }
  static CCommonNamedMutex& ReaderMutex(CCommonTraceDataManager& manager) { return manager.m_readerMutex; }
  // Writer: overrun pushes of the read offset this manager made.
  static std::uint64_t ReaderPushes(const CCommonTraceDataManager& manager) { return manager.m_nPushes; }
  // Reserves an entry and leaves it uncommitted, as a writer that stops
  // half-way does.
  static std::uint32_t AllocateEntry(CCommonTraceDataManager& manager, std::uint32_t n,
                                     std::uint32_t* pSequence = nullptr) {
    return manager.AllocateEntry(n, pSequence);
  }

  // Runs fn between each copy a reader takes and its second look at the
  // area, as another process that writes the area meanwhile.
  static void AfterCopy(CCommonTraceDataManager& manager, std::function<void()> fn) {
    manager.m_fnAfterCopy = std::move(fn);
  }

  static std::uint32_t Get32(const CCommonTraceDataManager& manager, std::uint32_t dwPos) {
    std::uint32_t v;
    std::memcpy(&v, View(manager) + dwPos, 4);
    return v;
  }
  static void Put32(CCommonTraceDataManager& manager, std::uint32_t dwPos, std::uint32_t v) {
    std::memcpy(View(manager) + dwPos, &v, 4);
  }
  static std::uint32_t WriteOffset(const CCommonTraceDataManager& manager) { return Get32(manager, 0); }
  static std::uint32_t ReadOffset(const CCommonTraceDataManager& manager) { return Get32(manager, 4); }
};
