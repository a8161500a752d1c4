/*
 * Exercises the named mutex by contending for it from the test's own thread, from a helper thread
 * and from child processes, some run as an unprivileged account. A child opens the mutex by name,
 * tries one operation and reports the outcome as its exit code, which the parent compares. The
 * tests cover sharing between objects, recursive holds, abandonment, names that cannot be opened,
 * and the security attributes handed to the constructor.
 */
#include "thread/named_mutex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/test_util.h"
#include "platform/file_mapping.h"
#include "platform/process.h"

namespace {

cttest::ChildOptions AsNobody() {
  cttest::ChildOptions options;
  options.as_user = cttest::kUnprivilegedUser;
  return options;
}

constexpr char16_t kName[] = u"Global\\CT_THREAD_TEST_MUTEX";
// Must spell the same name as kName: the mutex is made from one, its file looked up through the
// other.
constexpr char kNameUtf8[] = "Global\\CT_THREAD_TEST_MUTEX";

// Exit codes of the probing child.
constexpr int kAcquired = 10;
// Kept apart from the small codes the children return for failed steps, so a mutex that would not
// open is not mistaken for a held one.
constexpr int kNotAcquired = 11;

CT_CHILD(try_named_mutex) {
  CCommonNamedMutex mutex(kName, CreateSharedSecurity());
  if (!mutex.IsValid()) return 2;
  if (!mutex.TryLock()) return kNotAcquired;
  return mutex.Unlock() ? kAcquired : 3;
}

// Dies while holding the mutex (no destructor runs, as when killed).
CT_CHILD(abandon_named_mutex) {
  CCommonNamedMutex mutex(kName, CreateSharedSecurity());
  if (!mutex.Lock()) return 2;
  std::_Exit(0);
}

// Needs a thread of its own because the holding thread may take the mutex again. It releases what
// it took, and the join makes bAcquired safe to read.
bool TryFromOtherThread(CCommonNamedMutex& mutex) {
  bool bAcquired = false;
  std::thread([&] {
    bAcquired = mutex.TryLock();
    if (bAcquired) mutex.Unlock();
  }).join();
  return bAcquired;
}

std::filesystem::perms ModeOf(const std::string& path) {
  return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
}

class NamedMutexTest : public cttest::RootedTest {};

TEST_F(NamedMutexTest, ObjectsOfOneNameShareOneMutexAcrossProcessesAndUsers) {
  CCommonNamedMutex first(kName, CreateSharedSecurity());
  CCommonNamedMutex second(kName, nullptr);
  ASSERT_TRUE(first.IsValid());
  ASSERT_TRUE(second.IsValid());
  EXPECT_EQ(ModeOf(platform::ObjectPath(kNameUtf8)), std::filesystem::perms(0666));

  ASSERT_TRUE(first.Lock());
  EXPECT_FALSE(TryFromOtherThread(second));
  // Both results start at the opposite of what is expected, so the checks pass only if the thread
  // really set them.
  bool bTimedLock = true;
  CCommonNamedMutex::LockStatus status = CCommonNamedMutex::LockStatus::kAcquired;
  std::thread([&] {
    bTimedLock = second.Lock(20);
    status = second.LockWithStatus(20);
  }).join();
  EXPECT_FALSE(bTimedLock) << "a limited wait gives up on a held mutex";
  EXPECT_EQ(status, CCommonNamedMutex::LockStatus::kFailed);
  EXPECT_EQ(cttest::RunChild("try_named_mutex", {}, AsNobody()), kNotAcquired);
  EXPECT_TRUE(first.Unlock());
  EXPECT_TRUE(TryFromOtherThread(second));
  EXPECT_EQ(cttest::RunChild("try_named_mutex", {}, AsNobody()), kAcquired);
}

CT_CHILD(named_mutex_where) {
  // 0 when the mutex could be had and is the account's Local one.
  CCommonNamedMutex mutex(kName, CreateSharedSecurity());
  if (!mutex.IsValid()) return 2;
  // The path is resolved in the child, hence for the account it runs as, although the mutex was
  // asked for by its Global name.
  if (!std::filesystem::exists(platform::ObjectPath("Local\\CT_THREAD_TEST_MUTEX"))) return 3;
  if (!mutex.TryLock()) return kNotAcquired;
  return mutex.Unlock() ? 0 : 4;
}

// With a group named commontracer the Global mutex is its members'; an
// account outside it gets its Local mutex of the same name instead of none.
TEST_F(NamedMutexTest, AccountOutsideTheGroupUsesItsLocalMutex) {
  if (!platform::IsRoot()) GTEST_SKIP() << "needs a second account";
  // Has to be written before the mutex is created: with the group present the file gets mode 0660
  // instead of 0666. Only root is listed as a member.
  cttest::WriteFile(root_ / "etc/group", "commontracer:x:0:root\n");
  CCommonNamedMutex mutex(kName, CreateSharedSecurity());
  ASSERT_TRUE(mutex.IsValid());
  EXPECT_EQ(ModeOf(platform::ObjectPath(kNameUtf8)), std::filesystem::perms(0660));
  ASSERT_TRUE(mutex.Lock());
  EXPECT_EQ(cttest::RunChild("named_mutex_where", {}, AsNobody()), 0) << "not the Global one root holds";
  EXPECT_TRUE(mutex.Unlock());
}

TEST_F(NamedMutexTest, NestedGuardsDoNotBlockAndReleaseEverything) {
  CCommonNamedMutex mutex(kName, CreateSharedSecurity());
  ASSERT_TRUE(mutex.IsValid());
  {
    CCommonMutexLock outer(mutex);
    CCommonMutexLock inner(&mutex);
    // Third hold by this thread, after outer and inner. The Unlock below goes back to two, so
    // another thread is still refused.
    EXPECT_TRUE(mutex.TryLock());
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_FALSE(TryFromOtherThread(mutex));
  }
  EXPECT_FALSE(mutex.Unlock()) << "nothing is held any more";
  EXPECT_TRUE(TryFromOtherThread(mutex));
}

// A holder that ended while holding the mutex leaves it to the next taker,
// which then holds it (and must release it) whatever way it was taken.
TEST_F(NamedMutexTest, AbandonedMutexIsHeldByTheNextTaker) {
  enum class Take { kLock, kTryLock, kGuard };
  for (Take take : {Take::kLock, Take::kTryLock, Take::kGuard}) {
    SCOPED_TRACE(static_cast<int>(take));
    // Declared before the mutex so that it is destroyed after it.
    cttest::TempRoot root;  // a fresh mutex for each case
    CCommonNamedMutex mutex(kName, CreateSharedSecurity());
    ASSERT_TRUE(mutex.IsValid());
    ASSERT_EQ(cttest::RunChild("abandon_named_mutex"), 0);
    if (take == Take::kGuard) {
      CCommonMutexLock guard(mutex);
      EXPECT_EQ(cttest::RunChild("try_named_mutex"), kNotAcquired);
    } else {
      if (take == Take::kLock) {
        // False does not mean "not held" here: the child below is refused, and Unlock must still
        // be called.
        EXPECT_FALSE(mutex.Lock()) << "an abandoned mutex is reported";
      } else {
        EXPECT_TRUE(mutex.TryLock()) << "held, so the caller is told to release it";
      }
      EXPECT_EQ(cttest::RunChild("try_named_mutex"), kNotAcquired);
      EXPECT_TRUE(mutex.Unlock());
    }
    EXPECT_EQ(cttest::RunChild("try_named_mutex"), kAcquired);
    EXPECT_EQ(mutex.LockWithStatus(), CCommonNamedMutex::LockStatus::kAcquired) << "consistent again";
    EXPECT_TRUE(mutex.Unlock());
  }
}

TEST_F(NamedMutexTest, MutexThatCannotBeOpenedFailsEveryOperation) {
  // The cast gives all three elements one type; a bare nullptr would break the deduction of the
  // list.
  for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"", u"NoNamespace"}) {
    // The attributes are the mutex's even so: the leak checker sees them freed.
    CCommonNamedMutex mutex(name, CreateSharedSecurity());
    EXPECT_FALSE(mutex.IsValid());
    EXPECT_FALSE(mutex.Lock());
    EXPECT_EQ(mutex.LockWithStatus(), CCommonNamedMutex::LockStatus::kFailed);
    EXPECT_FALSE(mutex.TryLock());
    EXPECT_FALSE(mutex.Unlock());
    CCommonMutexLock guard(mutex);  // carries on without holding anything
  }
}

TEST_F(NamedMutexTest, NonAsciiNameNamesTheObjectInUtf8) {
  // The last character is a surrogate pair in UTF-16 and must become one four-byte sequence (f0 9f
  // 98 80), not two separately converted halves.
  CCommonNamedMutex mutex(u"Global\\CT_M\u00fc\u20ac\U0001F600", nullptr);
  ASSERT_TRUE(mutex.IsValid());
  EXPECT_TRUE(
      std::filesystem::exists(platform::ObjectPath("Global\\CT_M\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80")));
}

TEST(SharedSecurityTest, CreateThenFreeLeavesNull) {
  SECURITY_ATTRIBUTES* pSecurity = CreateSharedSecurity();
  ASSERT_NE(pSecurity, nullptr);
  EXPECT_EQ(pSecurity->nLength, sizeof(SECURITY_ATTRIBUTES));
  EXPECT_TRUE(pSecurity->bInheritHandle);
  ASSERT_NE(pSecurity->lpSecurityDescriptor, nullptr);
  EXPECT_TRUE(pSecurity->lpSecurityDescriptor->bDaclPresent);
  EXPECT_TRUE(pSecurity->lpSecurityDescriptor->bDaclNull);
  EXPECT_EQ(pSecurity->lpSecurityDescriptor->dwMode, 0666u);
  // Takes the pointer by reference and nulls it, which is why the second call receives null rather
  // than freed memory.
  FreeSharedSecurity(pSecurity);
  EXPECT_EQ(pSecurity, nullptr);
  FreeSharedSecurity(pSecurity);  // freeing nothing is harmless
  EXPECT_EQ(pSecurity, nullptr);
}

}  // namespace
