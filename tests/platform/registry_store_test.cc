/*
 * Exercises a registry store on real files under the fixture's root_: creating, rewriting,
 * refusing and locking. The cases edit through Change, whose callback alters the tree and says by
 * its result whether to write, then check what Read returns and what the files hold. Where a
 * second process is needed, a CT_CHILD body runs by name in a child and talks to the test through
 * marker files: one says that the lock is held or the changes have begun, the other tells the
 * child to stop. The test waits for the first before it acts and writes the second before it waits
 * for the exit.
 */
#include "platform/registry_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "platform/file.h"
#include "platform/process.h"
#include "registry_test_util.h"
#include "tests/platform/registry_store_test_helper.h"

namespace {

using platform::RegistryNode;
using platform::RegistryValue;
using registrytest::kHead;
using registrytest::Utf16;
using namespace std::string_literals;

class RegistryStoreTest : public cttest::RootedTest {
 protected:
  // Initialized from the base class's root_ while the fixture is constructed, so root_ must have
  // its value before any SetUp runs.
  std::string path_ = root_ / "etc/vandrel/registry.reg";
};

TEST_F(RegistryStoreTest, MissingStoreIsEmptyAndAChangeCreatesIt) {
  platform::RegistryStore store(path_);
  RegistryNode root;
  EXPECT_TRUE(store.Read(&root));
  EXPECT_TRUE(root.subkeys.empty());
  EXPECT_TRUE(store.IsWritable());
  EXPECT_FALSE(platform::FileExists(path_)) << "reading creates nothing";

  // The callback does edit the tree here; its false result alone must keep the edit from the disk.
  EXPECT_FALSE(store.Change([](RegistryNode& r) {
    r.Create("Declined");
    return false;
  }));
  EXPECT_FALSE(platform::FileExists(path_)) << "a declined change writes nothing";

  // The s suffix keeps the NUL bytes: a plain literal would end after the first byte and give one
  // byte instead of a four-byte dword. The bytes are little-endian, so 01 00 00 00 is written as
  // 00000001.
  ASSERT_TRUE(store.Change([](RegistryNode& r) {
    return r.Create("A\\B")->SetValue({"v", 4, "\1\0\0\0"s});
  }));
  // Creating A\B also creates A, which gets a section of its own although it holds no values.
  EXPECT_EQ(cttest::ReadFile(path_), kHead + "\n[A]\n\n[A\\B]\n\"v\"=dword:00000001\n");
  EXPECT_FALSE(platform::FileExists(path_ + ".tmp"));
  ASSERT_TRUE(store.Read(&root));
  EXPECT_NE(root.Find("a\\b"), nullptr);
}

TEST_F(RegistryStoreTest, ChangeKeepsModeAndReplacesALeftoverTemporaryFile) {
  platform::RegistryStore store(path_);
  ASSERT_TRUE(store.Change([](RegistryNode& r) { return r.Create("A") != nullptr; }));
  ASSERT_TRUE(platform::ChangeMode(path_, 0640));
  // Longer than nothing and no registry text at all, so that appending to it or taking it over
  // would spoil the result read back below.
  cttest::WriteFile(path_ + ".tmp", "half a file from a writer that died");
  ASSERT_TRUE(store.Change([](RegistryNode& r) { return r.Create("B") != nullptr; }));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // 0640 differs from the 0644 that a new store gets, so the mode must have been carried over from
  // the file being replaced.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(platform::FileExists(path_ + ".tmp"));
  RegistryNode root;
  ASSERT_TRUE(store.Read(&root));
  EXPECT_NE(root.Find("A"), nullptr);
  EXPECT_NE(root.Find("B"), nullptr);
}

TEST_F(RegistryStoreTest, StoreThatDoesNotParseIsNeverRewritten) {
  const std::string text = kHead + "\n[Good]\n\"Kept\"=dword:00000002\n\"Broken\"=dword:zz\n";
  cttest::WriteFile(path_, text);
  platform::RegistryStore store(path_);
  RegistryNode root;
  EXPECT_FALSE(store.Read(&root));
  // A failed Read still fills the tree with what did parse. Callers must go by the result, not by
  // whether the tree is empty.
  EXPECT_NE(root.Find("Good")->FindValue("Kept"), nullptr);
  EXPECT_FALSE(store.IsWritable());
  bool edited = false;
  EXPECT_FALSE(store.Change([&](RegistryNode& r) {
    edited = true;
    return r.Create("New") != nullptr;
  }));
  // The refusal comes before the callback runs, so a callback with side effects of its own is not
  // run for a store that cannot be written.
  EXPECT_FALSE(edited);
  EXPECT_EQ(cttest::ReadFile(path_), text);
}

TEST_F(RegistryStoreTest, LinkInPlaceOfTheStoreIsNotFollowed) {
  const std::string elsewhere = root_ / "elsewhere.reg";
  cttest::WriteFile(elsewhere, kHead + "\n[Other]\n");
  // symlink() does not create parent directories, so the store's directory has to exist first.
  platform::MakeDirectories(root_ / "etc/vandrel");
  ASSERT_EQ(symlink(elsewhere.c_str(), path_.c_str()), 0);
  platform::RegistryStore store(path_);
  RegistryNode root;
  EXPECT_FALSE(store.Read(&root));
  EXPECT_EQ(root.Find("Other"), nullptr);
  EXPECT_FALSE(store.Change([](RegistryNode& r) { return r.Create("X") != nullptr; }));
  // Neither the read nor the refused change may touch the file that the link points to.
  EXPECT_EQ(cttest::ReadFile(elsewhere), kHead + "\n[Other]\n");
}

// Uses lstat, so a link would report its own mode and not its target's. A path that cannot be
// examined gives 0, which matches none of the modes expected here.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// True only when the key was made and the store accepted the change; a refused, failed or
// timed-out change gives false.
bool AddKey(platform::RegistryStore& store, const std::string& name) {
  return store.Change([&](RegistryNode& r) { return r.Create(name) != nullptr; });
}

TEST_F(RegistryStoreTest, ModesAreSetWhateverTheUmask) {
  // With no umask to take bits away, a file or directory created with too wide a mode shows up as
  // such. The umask belongs to the whole process, so it is restored before any assertion can leave
  // the test.
  const mode_t old = ::umask(0);
  platform::RegistryStore machine(path_);
  const std::string user_path = root_ / "home/u/.config/vandrel/registry.reg";
  platform::RegistryStore user(user_path, platform::RegistryStore::Kind::kUser);
  // The result is kept and asserted later, after the umask is back. The user's store is not tried
  // when the machine's change fails.
  const bool changed = AddKey(machine, "A") && AddKey(user, "B");
  ::umask(old);
  ASSERT_TRUE(changed);
  EXPECT_EQ(ModeOf(root_ / "etc"), 0755u);
  EXPECT_EQ(ModeOf(root_ / "etc/vandrel"), 0755u);
  EXPECT_EQ(ModeOf(path_), 0644u) << "every account reads it, only its owner writes it";
  EXPECT_EQ(ModeOf(path_ + ".lock"), 0600u) << "opened only by those who may write the store";
  EXPECT_EQ(ModeOf(root_ / "home/u/.config/vandrel"), 0700u);
  // Parents that had to be created for a user's store are private as well, not only the last
  // directory.
  EXPECT_EQ(ModeOf(root_ / "home/u"), 0700u);
  EXPECT_EQ(ModeOf(user_path), 0600u);
  EXPECT_EQ(ModeOf(user_path + ".lock"), 0600u);
  // A store made group-writable by hand gets a lock its group may take.
  ASSERT_TRUE(platform::ChangeMode(path_, 0664));
  // The existing lock file is brought in line with the store's mode at the next change: those who
  // may write the store may open the lock, others get nothing. So 0644 goes with 0600, and 0664
  // with 0660.
  ASSERT_TRUE(AddKey(machine, "C"));
  EXPECT_EQ(ModeOf(path_), 0664u);
  EXPECT_EQ(ModeOf(path_ + ".lock"), 0660u);
}

TEST_F(RegistryStoreTest, UsersOwnStoreMayBeALinkThatTheUserOwns) {
  const std::string target = root_ / "dotfiles/vandrel.reg";
  cttest::WriteFile(target, kHead + "\n[Mine]\n\"v\"=dword:00000001\n");
  const std::string link = root_ / "home/u/.config/vandrel/registry.reg";
  ASSERT_TRUE(platform::MakeDirectories(root_ / "home/u/.config/vandrel"));
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

  platform::RegistryStore store(link, platform::RegistryStore::Kind::kUser);
  RegistryNode root;
  ASSERT_TRUE(store.Read(&root));
  EXPECT_NE(root.Find("Mine"), nullptr);
  EXPECT_TRUE(store.IsWritable());
  ASSERT_TRUE(AddKey(store, "Added"));
  struct stat st;
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays: the change goes to its target";
  EXPECT_NE(cttest::ReadFile(target).find("[Added]"), std::string::npos);
  EXPECT_NE(cttest::ReadFile(target).find("\"v\"=dword:00000001"), std::string::npos);
  // The lock lies beside the resolved target, so writers that come by the link and writers that
  // come by the target's own path meet at one lock.
  EXPECT_TRUE(platform::FileExists(target + ".lock"));

  // The machine's store is never read through a link (see above); nor the
  // user's when the link or its target belongs to another account.
  if (!platform::IsRoot()) GTEST_SKIP() << "needs root to hand files to another account";
  const struct passwd* nobody = getpwnam(cttest::kUnprivilegedUser);
  ASSERT_NE(nobody, nullptr);
  // lchown changes the link itself; chown would follow it and change the target, which is the
  // second case below.
  ASSERT_EQ(::lchown(link.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  EXPECT_FALSE(store.Read(&root));
  EXPECT_FALSE(AddKey(store, "Refused"));
  // The link goes back to root first, so that the target's owner is the only reason left for the
  // refusal.
  ASSERT_EQ(::lchown(link.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(target.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  EXPECT_FALSE(store.Read(&root));
  // root still held Mine from the successful read above, so this also shows that a failed Read
  // does not leave the earlier tree in place.
  EXPECT_EQ(root.Find("Mine"), nullptr);
  EXPECT_FALSE(AddKey(store, "Refused"));
  EXPECT_EQ(cttest::ReadFile(target).find("Refused"), std::string::npos);
}

TEST_F(RegistryStoreTest, Utf16StoreIsReadAndRewrittenAsUtf8) {
  ASSERT_TRUE(platform::MakeDirectories(root_ / "etc/vandrel"));
  cttest::WriteFile(
      path_,
      Utf16("Windows Registry Editor Version 5.00\r\n\r\n[Exported]\r\n\"Log\"=dword:00000001\r\n", true));
  platform::RegistryStore store(path_);
  RegistryNode root;
  ASSERT_TRUE(store.Read(&root));
  ASSERT_NE(root.Find("Exported"), nullptr);
  ASSERT_TRUE(AddKey(store, "Added"));
  // The rewrite drops the byte-order mark and the CR LF line ends, and the new key sorts before
  // the exported one.
  EXPECT_EQ(cttest::ReadFile(path_), kHead + "\n[Added]\n\n[Exported]\n\"Log\"=dword:00000001\n");
}

// The parsed copy is used while the file stays as it is, and every kind of
// change is seen: a replacement, an edit in place, another process's change.
CT_CHILD(add_key) {
  platform::RegistryStore store(args.at(0));
  return AddKey(store, args.at(1)) ? 0 : 1;
}

TEST_F(RegistryStoreTest, ChangesMadeElsewhereAreSeen) {
  platform::RegistryStore store(path_);
  ASSERT_TRUE(AddKey(store, "A"));
  RegistryNode root;
  ASSERT_TRUE(store.Read(&root));
  // Guards the cache itself: the checks below would also pass if the file were parsed anew at each
  // call.
  EXPECT_EQ(store.Load(), store.Load()) << "one parsed copy while nothing changed";

  ASSERT_EQ(cttest::RunChild("add_key", {path_, "FromChild"}), 0);
  ASSERT_TRUE(store.Read(&root));
  EXPECT_NE(root.Find("FromChild"), nullptr);

  // Replaced by rename with a text of the same length.
  std::string text = cttest::ReadFile(path_);
  // Both section names are 11 characters long, brackets included, so the file's size stays the
  // same and cannot be what gives the replacement away.
  const std::size_t at = text.find("[FromChild]");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 11, "[FromHand1]");
  cttest::WriteFile(path_ + ".new", text);
  ASSERT_TRUE(platform::RenameFile(path_ + ".new", path_));
  ASSERT_TRUE(store.Read(&root));
  EXPECT_EQ(root.Find("FromChild"), nullptr);
  EXPECT_NE(root.Find("FromHand1"), nullptr);

  // Edited in place, growing.
  cttest::WriteFile(path_, text + "\n[InPlace]\n");
  ASSERT_TRUE(store.Read(&root));
  EXPECT_NE(root.Find("InPlace"), nullptr);
  ASSERT_TRUE(AddKey(store, "Z"));
  ASSERT_TRUE(store.Read(&root));
  EXPECT_NE(root.Find("InPlace"), nullptr) << "a change starts from the latest version";
  EXPECT_NE(root.Find("Z"), nullptr);
}

// A lock file that another account may open could be held by it for ever.
CT_CHILD(hold_lock_shared) {
  // args: lock file, ready file, stop file. Exit 2: the lock file cannot be opened.
  const int fd = ::open(args.at(0).c_str(), O_RDONLY | O_CLOEXEC);
  // Permission denied has an exit code of its own, so that the test can tell it from a missing
  // file or a failed lock.
  if (fd < 0) return errno == EACCES ? 2 : 1;
  // A shared lock needs no more than a descriptor open for reading, yet it blocks an exclusive
  // one. That is why read permission on a lock file is enough to hold writers up.
  if (::flock(fd, LOCK_SH) != 0) return 1;
  cttest::WriteFile(args.at(1), "held");
  // The wait ends after 60 seconds at the latest, so a test that failed early leaves no child
  // behind for good.
  cttest::WaitUntil([&] { return platform::FileExists(args.at(2)); }, 60000);
  return 0;
}

CT_CHILD(hold_lock_exclusive) {
  const int fd = ::open(args.at(0).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
  cttest::WriteFile(args.at(1), "held");
  cttest::WaitUntil([&] { return platform::FileExists(args.at(2)); }, 60000);
  return 0;
}

TEST_F(RegistryStoreTest, NoOtherAccountCanHoldChangesUp) {
  if (!platform::IsRoot()) GTEST_SKIP() << "needs root, whose changes another account tries to hold up";
  platform::RegistryStore store(path_);
  ASSERT_TRUE(AddKey(store, "A"));
  const std::string lock = path_ + ".lock";
  // As an older version left it: readable by everyone.
  ASSERT_TRUE(platform::ChangeMode(lock, 0644));
  const std::string ready = root_ / "held", stop = root_ / "stop";
  const cttest::ChildOptions as_nobody{.as_user = cttest::kUnprivilegedUser};
  const int holder = cttest::SpawnChild("hold_lock_shared", {lock, ready, stop}, as_nobody);
  ASSERT_TRUE(cttest::WaitUntil([&] { return platform::FileExists(ready); }, 30000));
  // The change runs in a process of its own, so that a hang ends the test.
  const int changer = cttest::SpawnChild("add_key", {path_, "B"});
  // The holder still has its lock at this point, as the stop file is not there yet. The change
  // must therefore get through without waiting for that lock.
  EXPECT_EQ(cttest::WaitChild(changer, 30000), 0);
  RegistryNode root;
  ASSERT_TRUE(store.Read(&root));
  EXPECT_NE(root.Find("B"), nullptr);
  EXPECT_EQ(ModeOf(lock), 0600u);
  cttest::WriteFile(stop, "");
  EXPECT_EQ(cttest::WaitChild(holder), 0);
  // The stop file exists already, so a child that did manage to open the lock would return 0 at
  // once instead of hanging, and the comparison with 2 would fail.
  EXPECT_EQ(cttest::RunChild("hold_lock_shared", {lock, ready, stop}, as_nobody), 2)
      << "the lock file is not for other accounts to open";
}

TEST_F(RegistryStoreTest, WaitingForTheLockIsBounded) {
  platform::RegistryStore store(path_);
  ASSERT_TRUE(AddKey(store, "A"));
  const std::string before = cttest::ReadFile(path_);
  const std::string ready = root_ / "held", stop = root_ / "stop";
  const int holder = cttest::SpawnChild("hold_lock_exclusive", {path_ + ".lock", ready, stop});
  ASSERT_TRUE(cttest::WaitUntil([&] { return platform::FileExists(ready); }, 30000));
  // The holder is told to stop only after this returns, so the call can end only by giving up. The
  // file must then be as it was before.
  EXPECT_FALSE(AddKey(store, "B")) << "a holder that never lets go fails the change, it does not hang it";
  EXPECT_EQ(cttest::ReadFile(path_), before);
  cttest::WriteFile(stop, "");
  EXPECT_EQ(cttest::WaitChild(holder), 0);
  // The same store object works again once the lock is free: a timeout leaves nothing behind that
  // blocks later changes.
  EXPECT_TRUE(AddKey(store, "B"));
}

// args: store, ready file, stop file. Changes the store without pause until
// the stop file exists, each change holding the lock a while (as on a slow
// disk). Exit 1: a change of its own failed.
CT_CHILD(keep_changing) {
  platform::RegistryStore store(args.at(0));
  // The hook is set in this child process only, so the changes of the test's own process are not
  // slowed down.
  platform::RegistryStoreTestHelper::SetBeforeReplaceHook(
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
  for (std::uint32_t n = 0; !platform::FileExists(args.at(2)); ++n) {
    const bool changed = store.Change([&](RegistryNode& r) {
      RegistryNode* key = r.Create("Busy");
      // n's own bytes serve as the dword, so the stored value differs from one pass to the next
      // and each change really alters the text.
      return key != nullptr && key->SetValue({"n", 4, std::string(reinterpret_cast<const char*>(&n), 4)});
    });
    if (!changed) return 1;
    // Written after the first change has succeeded, so the test starts competing when the store is
    // known to be in use.
    if (n == 0) cttest::WriteFile(args.at(1), "busy");
  }
  return 0;
}

// A process that changes the store again and again keeps nobody out: the
// change of another process waits its turn, not for a moment between two of
// those changes.
TEST_F(RegistryStoreTest, AWriterThatNeverPausesKeepsNoOtherChangeOut) {
  platform::RegistryStore store(path_);
  ASSERT_TRUE(AddKey(store, "A"));
  const std::string ready = root_ / "busy", stop = root_ / "stop";
  const int busy = cttest::SpawnChild("keep_changing", {path_, ready, stop});
  ASSERT_TRUE(cttest::WaitUntil([&] { return platform::FileExists(ready); }, 30000));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(AddKey(store, "Mine" + std::to_string(i))) << i;
  cttest::WriteFile(stop, "");
  // Exit 0 means that the child's changes did not fail either: neither side is starved by the
  // other.
  EXPECT_EQ(cttest::WaitChild(busy), 0);
  RegistryNode root;
  ASSERT_TRUE(store.Read(&root));
  for (int i = 0; i < 5; ++i) EXPECT_NE(root.Find("Mine" + std::to_string(i)), nullptr) << i;
  // Keys from both writers are in the final tree, so no change was built on a stale copy that
  // lacked the other's.
  EXPECT_NE(root.Find("Busy"), nullptr);
}

// A child forked while another thread holds the lock of a change shares
// the lock's open file description; as a daemon it would hold every later
// change up until it exits. It lets go of its copy at the fork.
TEST_F(RegistryStoreTest, ForkedChildDoesNotKeepTheLockOfAChangeInProgress) {
  platform::RegistryStore store(path_);
  ASSERT_TRUE(AddKey(store, "A"));
  std::atomic<bool> in_edit{false}, release{false};
  std::thread writer([&] {
    store.Change([&](RegistryNode& r) {
      // Inside the callback the lock is already held. Setting the flag here and spinning until
      // release makes sure that the fork happens in that state.
      in_edit = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return r.Create("FromThread") != nullptr;
    });
  });
  ASSERT_TRUE(cttest::WaitUntil([&] { return in_edit.load(); }));
  const std::string stop = root_ / "stop";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // Only the forking thread exists in the child, and locks held by other threads at the fork stay
  // locked. The child therefore sticks to plain system calls and leaves by _exit, which skips the
  // exit handlers and buffers copied from the parent.
  if (child == 0) {
    // A daemon that lives on; it never touches the store.
    for (int i = 0; i < 60000 && ::access(stop.c_str(), F_OK) != 0; ++i) ::usleep(1000);
    _exit(0);
  }
  release = true;
  writer.join();
  // The child is still alive here. An flock lasts until the last copy of its open file description
  // is closed, so a copy kept by the child would make this change time out.
  EXPECT_TRUE(AddKey(store, "AfterTheFork")) << "the child holds the lock";
  cttest::WriteFile(stop, "");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  RegistryNode root;
  ASSERT_TRUE(store.Read(&root));
  EXPECT_NE(root.Find("FromThread"), nullptr);
  EXPECT_NE(root.Find("AfterTheFork"), nullptr);
}

}  // namespace
