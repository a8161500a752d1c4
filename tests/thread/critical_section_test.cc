/*
 * Checks that a thread can re-enter a lock it holds, and that other threads stay out until every
 * entry is released.
 */
#include "thread/critical_section.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

bool TryFromOtherThread(CCommonCriticalSection& cs) {
  bool bEntered = false;
  // The holder's own TryLock would succeed, so a second thread probes; join finishes the write
  // before bEntered is read.
  std::thread([&] {
    bEntered = cs.TryLock();
    if (bEntered) cs.Unlock();
  }).join();
  return bEntered;
}

TEST(CriticalSectionTest, ReentersOnTheHoldingThreadAndNeedsOneReleasePerEntry) {
  CCommonCriticalSection cs;
  {
    CCommonAutoLock outer(cs);
    CCommonAutoLock inner(&cs);  // would deadlock if not recursive
    EXPECT_TRUE(cs.TryLock());
    EXPECT_FALSE(TryFromOtherThread(cs));
    EXPECT_TRUE(cs.Unlock());
    EXPECT_FALSE(TryFromOtherThread(cs)) << "two entries are still held";
  }
  // The guards' destructors released the last two of three entries.
  EXPECT_TRUE(TryFromOtherThread(cs));
}

}  // namespace
