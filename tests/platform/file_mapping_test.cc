#include "platform/file_mapping.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "platform/event.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace {

using platform::Event;
using platform::FileMapping;

struct FileInfo {
  bool exists = false;
  unsigned mode = 0;  // permission bits
  unsigned uid = 0;
};

FileInfo Stat(const std::string& path) {
  struct stat st;
  FileInfo info;
  if (lstat(path.c_str(), &st) != 0) return info;
  info.exists = true;
  info.mode = st.st_mode & 07777;
  info.uid = st.st_uid;
  return info;
}

bool AllZero(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class FileMappingTest : public cttest::RootedTest {};

TEST_F(FileMappingTest, ObjectPathOfEachNameForm) {
  const std::string shm = root_.path() + "/dev/shm/";
  const std::string uid = std::to_string(platform::UserId());
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"Global\\KELD_TRACE_CONF", shm + "KELD_TRACE_CONF"},
      {"Local\\KELD_TRACE_CONF", shm + "commontracer." + uid + "/KELD_TRACE_CONF"},
      {"Global\\a.b c", shm + "a.b c"},
      {"KELD_TRACE_CONF", ""},
      {"global\\x", ""},
      {"Global\\", ""},
      {"Local\\", ""},
      {"Global\\..", ""},
      {"Global\\.", ""},
      {"Global\\a/b", ""},
      {"Global\\..\\x", ""},
      {"Local\\a\\b", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::ObjectPath(c.name), c.path) << c.name;
  EXPECT_EQ(platform::ObjectPath(std::string("Global\\a\0b", 10)), "") << "an embedded zero";
}

TEST_F(FileMappingTest, CreateOpenAndSizes) {
  FileMapping missing;
  EXPECT_FALSE(missing.Open("Global\\m", 64));
  EXPECT_EQ(missing.last_error(), ENOENT);
  EXPECT_FALSE(missing.IsOpen());

  bool existed = true;
  FileMapping a;
  ASSERT_TRUE(a.Create("Global\\m", 4096, &existed));
  EXPECT_FALSE(existed);
  EXPECT_EQ(a.size(), 4096u);
  EXPECT_TRUE(AllZero(a.data(), 4096));
  std::memcpy(a.data(), "shared", 7);

  FileMapping b;
  ASSERT_TRUE(b.Create("Global\\m", 100, &existed));
  EXPECT_TRUE(existed);
  EXPECT_STREQ(static_cast<const char*>(b.data()), "shared");
  static_cast<char*>(b.data())[0] = 'S';
  EXPECT_EQ(static_cast<const char*>(a.data())[0], 'S') << "one memory";

  FileMapping c;
  ASSERT_TRUE(c.Open("Global\\m", 4096));
  EXPECT_EQ(c.kept(), 4096u);
  // A smaller file than the object's size was cut short: it gets its length
  // back (never mapped past its end), keeping what it holds.
  ASSERT_TRUE(c.Open("Global\\m", 8192));
  EXPECT_EQ(c.kept(), 4096u);
  EXPECT_EQ(std::filesystem::file_size(root_.path() + "/dev/shm/m"), 8192u);
  EXPECT_STREQ(static_cast<const char*>(c.data()), "Shared");
  EXPECT_TRUE(AllZero(static_cast<char*>(c.data()) + 4096, 4096));

  FileMapping bad;
  EXPECT_FALSE(bad.Create("Global\\z", 0, &existed));
  EXPECT_FALSE(bad.Create("Nowhere\\z", 16, &existed));
  EXPECT_EQ(bad.last_error(), EINVAL);

  // The init function runs only for the one that creates.
  int inits = 0;
  FileMapping d, e;
  auto init = [&](void* p) {
    ++inits;
    std::memcpy(p, "init", 5);
  };
  ASSERT_TRUE(d.Create("Global\\n", 16, &existed, init));
  ASSERT_TRUE(e.Create("Global\\n", 16, &existed, init));
  EXPECT_EQ(inits, 1);
  EXPECT_STREQ(static_cast<const char*>(e.data()), "init");
}

// Maps a Global object, waits until another account truncated its file,
// then reads and writes every byte of it: exit 0 when it survived and the
// mapping says it was lost.
CT_CHILD(mapping_use_after_truncation) {
  FileMapping m;
  bool existed = false;
  const std::size_t size = std::stoul(args.at(1));
  if (!m.Create(args.at(0), size, &existed)) return 2;
  auto* bytes = static_cast<volatile unsigned char*>(m.data());
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0x5A;
  cttest::WriteFile(args.at(2) + "/mapped", "");
  if (!cttest::WaitUntil([&] { return !cttest::ReadFile(args.at(2) + "/truncated").empty(); }, 20000))
    return 3;
  unsigned sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum += bytes[i];
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 1;
  if (m.IsLost() != (sum == 0)) return 4;  // lost exactly when everything reads as zero
  return m.IsLost() ? 0 : 5;
}

CT_CHILD(truncate_file) {
  const int fd = open(args.at(0).c_str(), O_WRONLY | O_NOFOLLOW);
  if (fd < 0 || ftruncate(fd, 0) != 0) return 2;
  close(fd);
  cttest::WriteFile(args.at(1) + "/truncated", "yes");
  return 0;
}

// Any account may write a Global object's file, and so truncate it: the
// processes that map it live on (what was lost reads as zeros).
TEST_F(FileMappingTest, FileTruncatedByAnotherAccountIsSurvived) {
  const std::string shm = root_.path() + "/dev/shm";
  const int user =
      cttest::SpawnChild("mapping_use_after_truncation", {"Global\\truncated", "65536", root_.path()});
  ASSERT_TRUE(cttest::WaitUntil([&] { return std::filesystem::exists(root_.path() + "/mapped"); }, 20000));
  cttest::ChildOptions as_nobody;
  as_nobody.as_user = cttest::kUnprivilegedUser;
  EXPECT_EQ(cttest::RunChild("truncate_file", {shm + "/truncated", root_.path()}, as_nobody), 0);
  EXPECT_EQ(cttest::WaitChild(user), 0) << "128 + 7: killed by SIGBUS";
}

// As above, then opens the object afresh: exit 0 when the same addresses
// then reach the file again (another holder sees the mark written there).
CT_CHILD(mapping_reopen_after_truncation) {
  FileMapping m;
  bool existed = false;
  const std::size_t size = std::stoul(args.at(1));
  if (!m.Create(args.at(0), size, &existed)) return 2;
  auto* bytes = static_cast<volatile unsigned char*>(m.data());
  bytes[0] = 1;
  cttest::WriteFile(args.at(2) + "/mapped", "");
  if (!cttest::WaitUntil([&] { return !cttest::ReadFile(args.at(2) + "/truncated").empty(); }, 20000))
    return 3;
  bytes[size - 1] = 1;  // past the new end: lost
  if (!m.IsLost()) return 4;
  if (!m.ReopenIfLost() || m.IsLost()) return 5;
  if (m.data() != bytes) return 6;
  bytes[0] = 0x11;
  bytes[size - 1] = 0x22;
  cttest::WriteFile(args.at(2) + "/reopened", "");
  return 0;
}

// A truncated file that others still hold is made whole again, not
// replaced: every holder goes on sharing the same memory.
TEST_F(FileMappingTest, TruncatedMappingIsReopenedAtTheSameAddresses) {
  const std::string shm = root_.path() + "/dev/shm";
  constexpr std::size_t kSize = 65536;
  FileMapping other;  // a holder that never touches the lost part
  bool existed = false;
  ASSERT_TRUE(other.Create("Global\\reopened", kSize, &existed));
  const int user = cttest::SpawnChild("mapping_reopen_after_truncation",
                                      {"Global\\reopened", std::to_string(kSize), root_.path()});
  ASSERT_TRUE(cttest::WaitUntil([&] { return std::filesystem::exists(root_.path() + "/mapped"); }, 20000));
  cttest::ChildOptions as_nobody;
  as_nobody.as_user = cttest::kUnprivilegedUser;
  EXPECT_EQ(cttest::RunChild("truncate_file", {shm + "/reopened", root_.path()}, as_nobody), 0);
  EXPECT_EQ(cttest::WaitChild(user), 0);
  ASSERT_TRUE(std::filesystem::exists(root_.path() + "/reopened"));
  EXPECT_EQ(std::filesystem::file_size(shm + "/reopened"), kSize);
  auto* bytes = static_cast<volatile unsigned char*>(other.data());
  EXPECT_EQ(bytes[0], 0x11);
  EXPECT_EQ(bytes[kSize - 1], 0x22);
  EXPECT_FALSE(other.IsLost());
}

CT_CHILD(cut_file_to) {
  const int fd = open(args.at(0).c_str(), O_WRONLY | O_NOFOLLOW);
  if (fd < 0 || ftruncate(fd, std::stol(args.at(1))) != 0) return 2;
  close(fd);
  return 0;
}

// args: name, size. A process started after the cut: exit 0 when it opens
// the object (both ways) and leaves a mark at its last byte.
CT_CHILD(open_after_cut) {
  const std::size_t size = std::stoul(args.at(1));
  FileMapping opened, created;
  bool existed = false;
  if (!opened.Open(args.at(0), size)) return 10 + opened.last_error();
  if (!created.Create(args.at(0), size, &existed) || !existed) return 100;
  static_cast<volatile char*>(created.data())[size - 1] = 'z';
  return 0;
}

// Another account cuts a Global object's file that this process holds but
// does not touch. Processes started afterwards still open it (made whole,
// not refused as another object), and share it with the holder; the idle
// holder itself notices within a bounded time and makes it whole.
TEST_F(FileMappingTest, CutFileIsMadeWholeByNewProcessesAndByAnIdleHolder) {
  const std::string shm = root_.path() + "/dev/shm";
  constexpr std::size_t kSize = 65536;
  for (const long cut : {0L, 7L, 4096L}) {
    SCOPED_TRACE(cut);
    for (const bool idle : {false, true}) {
      SCOPED_TRACE(idle ? "idle holder" : "new process");
      FileMapping holder;
      bool existed = false;
      ASSERT_TRUE(holder.Create("Global\\cut", kSize, &existed));
      std::memcpy(holder.data(), "kept", 4);
      ASSERT_EQ(cttest::RunChild("cut_file_to", {shm + "/cut", std::to_string(cut)},
                                 {.as_user = cttest::kUnprivilegedUser}),
                0);
      if (idle) {
        EXPECT_TRUE(
            cttest::WaitUntil([&] { return std::filesystem::file_size(shm + "/cut") == kSize; }, 10000))
            << "still " << std::filesystem::file_size(shm + "/cut") << " bytes";
        EXPECT_TRUE(cttest::WaitUntil([&] { return holder.IsLost(); }, 10000)) << "the holder was told";
        std::size_t kept = kSize;
        EXPECT_TRUE(holder.ReopenIfLost({}, &kept));
        EXPECT_EQ(kept, static_cast<std::size_t>(cut));
      } else {
        EXPECT_EQ(cttest::RunChild("open_after_cut", {"Global\\cut", std::to_string(kSize)}), 0)
            << "10 + errno: Open refused it";
        EXPECT_EQ(static_cast<volatile char*>(holder.data())[kSize - 1], 'z') << "one memory";
      }
      EXPECT_EQ(std::memcmp(holder.data(), "kept", 4) == 0, cut >= 4) << "what was left stays";
      holder.Close();
    }
  }
}

// Faults outside the library's mappings are not its business: they reach
// the handler that was there before, or end the process as always.
CT_CHILD(sigbus_elsewhere) {
  const bool own_handler = args.at(1) == "handler";
  if (own_handler) {
    struct sigaction action = {};
    action.sa_handler = [](int) { _exit(42); };
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
  }
  FileMapping ours;  // installs the library's handler after the program's
  bool existed = false;
  if (!ours.Create("Global\\ours", 4096, &existed)) return 2;
  const std::string path = args.at(0);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0 || ftruncate(fd, 4096) != 0) return 3;
  auto* p = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (p == MAP_FAILED || ftruncate(fd, 0) != 0) return 4;
  p[0] = 1;  // SIGBUS
  return 5;
}

TEST_F(FileMappingTest, SigbusOutsideItsMappingsGoesToThePreviousHandlerOrTheDefault) {
  EXPECT_EQ(cttest::RunChild("sigbus_elsewhere", {root_.path() + "/a", "handler"}), 42);
  const int code = cttest::RunChild("sigbus_elsewhere", {root_.path() + "/b", "default"});
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own handler was there before ours: it reports the fault
  // and ends the process its way.
  EXPECT_TRUE(code != 0 && code != 5) << code;
#else
  EXPECT_EQ(code, 128 + SIGBUS);
#endif
}

CT_CHILD(open_global) {
  // 0 opened, 1 refused with EACCES, 2 otherwise.
  FileMapping m;
  bool existed = false;
  if (m.Create(args.at(0), 16, &existed)) return 0;
  return m.last_error() == EACCES ? 1 : 2;
}

// With a group named commontracer, Global objects are its members' (0660);
// an account outside it can neither open nor make them (it then keeps to
// its Local objects). Without the group they are everyone's (0666).
TEST_F(FileMappingTest, SharingGroupKeepsGlobalObjectsToItsMembers) {
  if (!platform::IsRoot()) GTEST_SKIP() << "needs a second account";
  struct Case {
    const char* what;
    std::string group_file;
    unsigned mode;
    int outsider;  // open_global's exit code for nobody
  };
  const Case cases[] = {
      {"no such group", "", 0666, 0},
      {"the group exists", "staff:x:50:\ncommontracer:x:0:root\n", 0660, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cttest::TempRoot root;
    if (!c.group_file.empty()) cttest::WriteFile(root.path() + "/etc/group", c.group_file);
    FileMapping m;
    bool existed = false;
    ASSERT_TRUE(m.Create("Global\\shared_obj", 16, &existed));
    struct stat st;
    ASSERT_EQ(stat(platform::ObjectPath("Global\\shared_obj").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (c.mode == 0660) {
      EXPECT_EQ(st.st_gid, 0u);
    }
    cttest::ChildOptions as_nobody;
    as_nobody.as_user = cttest::kUnprivilegedUser;
    EXPECT_EQ(cttest::RunChild("open_global", {"Global\\shared_obj"}, as_nobody), c.outsider);
    EXPECT_EQ(cttest::RunChild("open_global", {"Global\\made_by_nobody"}, as_nobody), c.outsider);
  }
}

// A file whose space is not allocated fails (SIGBUS) at the first write
// into a hole once the folder is full: the space is taken at creation.
TEST_F(FileMappingTest, CreatedFileHasItsSpaceAllocated) {
  FileMapping m;
  bool existed = false;
  constexpr std::size_t kSize = 4 << 20;
  ASSERT_TRUE(m.Create("Global\\allocated", kSize, &existed));
  struct stat st;
  ASSERT_EQ(stat((root_.path() + "/dev/shm/allocated").c_str(), &st), 0);
  EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, kSize) << "a sparse file";
}

TEST_F(FileMappingTest, ModesWhateverTheUmaskAndFolders) {
  mode_t old = umask(077);
  FileMapping global, local;
  bool existed = false;
  ASSERT_TRUE(global.Create("Global\\g", 16, &existed));
  ASSERT_TRUE(local.Create("Local\\l", 16, &existed));
  umask(old);
  const std::string shm = root_.path() + "/dev/shm";
  EXPECT_EQ(Stat(shm + "/g").mode, 0666u);
  const std::string own = "commontracer." + std::to_string(platform::UserId());
  EXPECT_EQ(Stat(shm + "/" + own).mode, 0700u) << "the account's own folder";
  FileInfo l = Stat(shm + "/" + own + "/l");
  EXPECT_TRUE(l.exists);
  EXPECT_EQ(l.mode, 0600u);
  EXPECT_EQ(l.uid, static_cast<unsigned>(geteuid()));
  // As /dev/shm: other users create objects here too, and only an object's
  // owner may remove or replace it.
  EXPECT_EQ(Stat(shm).mode, 01777u);
  EXPECT_EQ(Stat(root_.path() + "/dev").mode, 0755u);
  // Nothing is left under a temporary name.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(shm)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"commontracer." + std::to_string(platform::UserId()), "g"}));
  global.Close();
  local.Close();
  EXPECT_FALSE(Stat(shm + "/g").exists) << "the last close removes the name";
}

// args: name, size. Exit 0 when Create fails with EPERM and the problem
// says that this account cannot replace what is there.
CT_CHILD(create_over_planted) {
  FileMapping m;
  bool existed = false;
  if (m.Create(args.at(0), std::stoul(args.at(1)), &existed)) return 2;
  if (m.last_error() != EPERM) return 3;
  const std::string problem = platform::SharedObjectProblem(args.at(0));
  return problem.find("cannot replace it") != std::string::npos ? 0 : 4;
}

// A symbolic link (or FIFO) planted under an object's name is never
// followed; a creator that may replace it puts the object in its place in
// one step, and one that may not fails and is told why.
TEST_F(FileMappingTest, SymbolicLinkIsNeverFollowedAndIsReplacedWhereItMayBe) {
  const std::string shm = root_.path() + "/dev/shm";
  const std::string target = root_.path() + "/target";
  cttest::WriteFile(target, std::string(64, 'x'));
  cttest::WriteFile(shm + "/placeholder", "");
  ASSERT_EQ(chmod(shm.c_str(), 01777), 0);
  struct Case {
    const char* name;
    bool link;  // else a FIFO
  };
  for (const Case& c : {Case{"trap", true}, Case{"fifo", false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = shm + "/" + c.name;
    const std::string name = std::string("Global\\") + c.name;
    ASSERT_EQ(c.link ? symlink(target.c_str(), path.c_str()) : mkfifo(path.c_str(), 0666), 0);
    EXPECT_TRUE(Contains(platform::SharedObjectProblem(name), c.link ? "is a symbolic link" : "is a FIFO"))
        << platform::SharedObjectProblem(name);
    FileMapping m;
    EXPECT_FALSE(m.Open(name, 16)) << "opening alone never replaces";
    if (platform::IsRoot()) {
      // Only its owner or root may replace it in the sticky folder.
      EXPECT_EQ(cttest::RunChild("create_over_planted", {name, "16"}, {.as_user = cttest::kUnprivilegedUser}),
                0);
    }
    bool existed = true;
    ASSERT_TRUE(m.Create(name, 16, &existed));
    EXPECT_FALSE(existed);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    EXPECT_EQ(std::filesystem::file_size(path), 16u);
    EXPECT_EQ(platform::SharedObjectProblem(name), "");
  }
  EXPECT_EQ(cttest::ReadFile(target), std::string(64, 'x'));
}

CT_CHILD(mapping_reader) {
  // Checks what the parent wrote and answers.
  FileMapping m;
  if (!m.Open("Global\\seen", 4096)) return 2;
  auto* p = static_cast<char*>(m.data());
  if (std::strcmp(p, "from parent") != 0) return 3;
  std::strcpy(p + 100, "from child");
  return 0;
}

TEST_F(FileMappingTest, MappingIsSeenByAnotherProcess) {
  FileMapping m;
  bool existed = true;
  ASSERT_TRUE(m.Create("Global\\seen", 4096, &existed));
  EXPECT_FALSE(existed);
  std::strcpy(static_cast<char*>(m.data()), "from parent");
  // Another account: a Global mapping is open to everyone.
  EXPECT_EQ(cttest::RunChild("mapping_reader", {}, {.as_user = cttest::kUnprivilegedUser, .extra_env = {}}),
            0);
  EXPECT_STREQ(static_cast<const char*>(m.data()) + 100, "from child");
}

CT_CHILD(mapping_holder) {
  // args: how to end. Opens the mapping, says so, waits for the word to leave.
  FileMapping m;
  bool existed = false;
  if (!m.Create("Global\\held", 256, &existed)) return 2;
  std::strcpy(static_cast<char*>(m.data()) + 8, "child was here");
  auto ready = Event::OpenNamed("Global\\holder_ready");
  auto leave = Event::OpenNamed("Global\\holder_leave");
  if (!ready || !leave) return 3;
  ready->Set();
  if (args.at(0) == "hang") platform::SleepMs(platform::kInfinite);
  if (leave->Wait(20000) != 0) return 4;
  return 0;
}

// As on Windows the memory lives while anyone holds it, and the next creator
// after the last holder starts afresh, also when that holder was killed.
TEST_F(FileMappingTest, DiscardedWhenTheLastHolderIsGone) {
  enum class Last { kParent, kChild, kChildKilled };
  for (Last last : {Last::kParent, Last::kChild, Last::kChildKilled}) {
    SCOPED_TRACE(static_cast<int>(last));
    auto ready = Event::CreateNamed("Global\\holder_ready", false, false);
    auto leave = Event::CreateNamed("Global\\holder_leave", false, false);
    ASSERT_TRUE(ready && leave);
    auto m = std::make_unique<FileMapping>();
    bool existed = true;
    ASSERT_TRUE(m->Create("Global\\held", 256, &existed));
    EXPECT_FALSE(existed);
    std::strcpy(static_cast<char*>(m->data()), "parent");

    int pid = cttest::SpawnChild("mapping_holder", {last == Last::kChildKilled ? "hang" : "wait"});
    ASSERT_EQ(ready->Wait(20000), 0);
    EXPECT_STREQ(static_cast<const char*>(m->data()) + 8, "child was here");
    if (last == Last::kParent) {
      leave->Set();
      EXPECT_EQ(cttest::WaitChild(pid), 0);
      FileMapping again;
      ASSERT_TRUE(again.Create("Global\\held", 256, &existed));
      EXPECT_TRUE(existed) << "the parent still holds it";
      again.Close();
      m.reset();
    } else {
      m.reset();
      FileMapping again;
      ASSERT_TRUE(again.Open("Global\\held", 256)) << "the child still holds it";
      EXPECT_STREQ(static_cast<const char*>(again.data()), "parent");
      again.Close();
      if (last == Last::kChild) {
        leave->Set();
        EXPECT_EQ(cttest::WaitChild(pid), 0);
      } else {
        platform::KillProcess(pid, platform::kSigKill);
        EXPECT_EQ(cttest::WaitChild(pid), 128 + platform::kSigKill);
      }
    }
    FileMapping fresh;
    EXPECT_FALSE(fresh.Open("Global\\held", 256)) << "nobody holds it any more";
    ASSERT_TRUE(fresh.Create("Global\\held", 256, &existed));
    EXPECT_FALSE(existed);
    EXPECT_TRUE(AllZero(fresh.data(), 256)) << "fresh memory";
  }
}

// Shared between the racing children and the parent.
struct RaceBoard {
  std::atomic<std::uint32_t> created;
  std::atomic<std::uint32_t> existed;
  std::atomic<std::uint32_t> uninitialised;
  std::atomic<std::uint32_t> failed;
};

CT_CHILD(mapping_racer) {
  FileMapping board_mapping;
  if (!board_mapping.Open("Global\\board", sizeof(RaceBoard))) return 2;
  auto* board = static_cast<RaceBoard*>(board_mapping.data());
  auto start = Event::OpenNamed("Global\\race_start");
  auto leave = Event::OpenNamed("Global\\race_leave");
  if (!start || !leave) return 3;
  if (start->Wait(20000) != 0) return 4;
  FileMapping m;
  bool existed = false;
  if (!m.Create("Global\\raced", 4096, &existed, [](void* p) { std::memcpy(p, "READY", 6); })) {
    ++board->failed;
  } else {
    ++(existed ? board->existed : board->created);
    if (std::strcmp(static_cast<const char*>(m.data()), "READY") != 0) ++board->uninitialised;
  }
  // Held until everyone has looked, so that exactly one creates.
  return leave->Wait(20000) == 0 ? 0 : 5;
}

TEST_F(FileMappingTest, RacingCreatorsSeeOneInitialisedMapping) {
  FileMapping board_mapping;
  bool existed = false;
  ASSERT_TRUE(board_mapping.Create("Global\\board", sizeof(RaceBoard), &existed));
  auto* board = static_cast<RaceBoard*>(board_mapping.data());
  auto start = Event::CreateNamed("Global\\race_start", true, false);
  auto leave = Event::CreateNamed("Global\\race_leave", true, false);
  ASSERT_TRUE(start && leave);
  constexpr int kRacers = 6;
  std::vector<int> pids;
  for (int i = 0; i < kRacers; ++i) pids.push_back(cttest::SpawnChild("mapping_racer"));
  platform::SleepMs(50);
  start->Set();
  EXPECT_TRUE(cttest::WaitUntil([&] {
    return board->created + board->existed + board->failed >= static_cast<std::uint32_t>(kRacers);
  }));
  leave->Set();
  for (int pid : pids) EXPECT_EQ(cttest::WaitChild(pid), 0);
  EXPECT_EQ(board->created.load(), 1u);
  EXPECT_EQ(board->existed.load(), static_cast<std::uint32_t>(kRacers - 1));
  EXPECT_EQ(board->uninitialised.load(), 0u) << "a mapping was seen before its init ran";
  EXPECT_EQ(board->failed.load(), 0u);
}

CT_CHILD(local_trap) {
  // 0 when the planted file was refused.
  FileMapping m;
  bool existed = false;
  if (m.Create("Local\\trap", 16, &existed)) return 1;
  return m.last_error() == EACCES ? 0 : 2;
}

// A "Local\" name is the user's own: a file of that name made by someone
// else is not used.
TEST_F(FileMappingTest, LocalNameMadeByAnotherUserIsRefused) {
  if (!platform::IsRoot()) GTEST_SKIP() << "needs a second account";
  unsigned uid = 0, gid = 0;
  ASSERT_TRUE(platform::LookupUser(cttest::kUnprivilegedUser, &uid, &gid));
  const std::string planted = root_.path() + "/dev/shm/commontracer." + std::to_string(uid) + "/trap";
  cttest::WriteFile(planted, std::string(16, 'p'));
  platform::ChangeMode(planted, 0666);
  EXPECT_EQ(cttest::RunChild("local_trap", {}, {.as_user = cttest::kUnprivilegedUser, .extra_env = {}}), 0);
  EXPECT_EQ(cttest::ReadFile(planted), std::string(16, 'p'));
}

// Another account puts something under this account's Local folder name
// first: "folder" (its own), "open" (one everyone may write), "link" or "file".
CT_CHILD(squat_local_folder) {
  const std::string path = args.at(0);
  const std::string how = args.at(1);
  if (how == "folder") return mkdir(path.c_str(), 0700) == 0 ? 0 : 2;
  if (how == "open") return mkdir(path.c_str(), 0777) == 0 && chmod(path.c_str(), 0777) == 0 ? 0 : 2;
  if (how == "link") return symlink(args.at(2).c_str(), path.c_str()) == 0 ? 0 : 2;
  cttest::WriteFile(path, "x");
  return 0;
}

// Squatting the Local folder of root's (every account may create names in
// the object folder) leaves root without Local objects, never with objects
// another account can read or swap; the reason is there to be said.
TEST_F(FileMappingTest, SquattedLocalFolderIsNeverUsedAndSaysWhy) {
  if (!platform::IsRoot()) GTEST_SKIP() << "needs a second account";
  for (const char* how : {"folder", "open", "link", "file"}) {
    SCOPED_TRACE(how);
    cttest::TempRoot root;
    FileMapping global;
    bool existed = false;
    ASSERT_TRUE(global.Create("Global\\first", 16, &existed));  // makes the object folder
    const std::string folder = platform::LocalObjectFolder();
    const std::string elsewhere = root.path() + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0777), 0);
    ASSERT_EQ(chmod(elsewhere.c_str(), 0777), 0);
    EXPECT_EQ(cttest::RunChild("squat_local_folder", {folder, how, elsewhere},
                               {.as_user = cttest::kUnprivilegedUser, .extra_env = {}}),
              0);
    FileMapping local;
    EXPECT_FALSE(local.Create("Local\\mine", 16, &existed));
    EXPECT_EQ(local.last_error(), EACCES);
    EXPECT_FALSE(local.Open("Local\\mine", 16));
    EXPECT_NE(platform::LocalObjectFolderProblem(), "");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "created through the planted link";
  }
  cttest::TempRoot clean;
  EXPECT_EQ(platform::LocalObjectFolderProblem(), "");
}

}  // namespace

namespace {

CT_CHILD(mapping_user_holder) {
  // Opens the mapping another account made, says so, and closes it last.
  FileMapping m;
  if (!m.Open("Global\\users", 64)) return 2;
  auto ready = Event::OpenNamed("Global\\users_ready");
  auto leave = Event::OpenNamed("Global\\users_leave");
  if (!ready || !leave) return 3;
  ready->Set();
  return leave->Wait(20000) == 0 ? 0 : 4;
}

CT_CHILD(mapping_user_create) {
  // 0: created afresh and held until told; 1: failed; 2: reported as
  // existing; 3: not zero-filled.
  FileMapping m;
  bool existed = true;
  if (!m.Create("Global\\users", 64, &existed)) return 1;
  if (existed) return 2;
  if (!AllZero(m.data(), 64)) return 3;
  std::strcpy(static_cast<char*>(m.data()), "made afresh");
  auto ready = Event::OpenNamed("Global\\users_ready");
  auto leave = Event::OpenNamed("Global\\users_leave");
  if (!ready || !leave) return 4;
  ready->Set();
  return leave->Wait(20000) == 0 ? 0 : 5;
}

// The object folder is sticky, as /dev/shm is: only a file's owner may
// remove it. A mapping whose last holder is another account than its
// creator is discarded all the same, and everyone can create it afresh.
TEST_F(FileMappingTest, LastHolderOfAnotherAccountDiscardsIt) {
  if (!platform::IsRoot()) GTEST_SKIP() << "needs a second account";
  const std::string shm = root_.path() + "/dev/shm";
  ASSERT_TRUE(std::filesystem::create_directories(shm));
  ASSERT_TRUE(platform::ChangeMode(root_.path() + "/dev", 0755));
  ASSERT_TRUE(platform::ChangeMode(shm, 01777));
  auto ready = Event::CreateNamed("Global\\users_ready", false, false);
  auto leave = Event::CreateNamed("Global\\users_leave", false, false);
  ASSERT_TRUE(ready && leave);
  const cttest::ChildOptions nobody{.as_user = cttest::kUnprivilegedUser, .extra_env = {}};

  auto m = std::make_unique<FileMapping>();
  bool existed = true;
  ASSERT_TRUE(m->Create("Global\\users", 64, &existed));
  std::strcpy(static_cast<char*>(m->data()), "root was here");
  const int pid = cttest::SpawnChild("mapping_user_holder", {}, nobody);
  ASSERT_EQ(ready->Wait(20000), 0);
  m.reset();
  leave->Set();
  ASSERT_EQ(cttest::WaitChild(pid), 0);

  const int creator = cttest::SpawnChild("mapping_user_create", {}, nobody);
  ASSERT_EQ(ready->Wait(20000), 0);
  {
    FileMapping shared;
    ASSERT_TRUE(shared.Create("Global\\users", 64, &existed));
    EXPECT_TRUE(existed) << "the new creator holds it";
    EXPECT_STREQ(static_cast<const char*>(shared.data()), "made afresh");
  }
  leave->Set();
  EXPECT_EQ(cttest::WaitChild(creator), 0);
  FileMapping fresh;
  ASSERT_TRUE(fresh.Create("Global\\users", 64, &existed));
  EXPECT_FALSE(existed) << "nobody held it any more";
  EXPECT_TRUE(AllZero(fresh.data(), 64));
}

}  // namespace

namespace {

// Reads through a pointer into a mapping after CloseLeavingZeros: a reader
// that still holds such a pointer (another thread at exit) sees zeros.
CT_CHILD(read_after_close_leaving_zeros) {
  FileMapping mapping;
  bool existed = true;
  if (!mapping.Create("Global\\leave_zeros", 4096, &existed) || existed) return 2;
  auto* word = static_cast<volatile std::uint32_t*>(mapping.data());
  word[1000] = 0xABCD;
  mapping.CloseLeavingZeros();
  if (mapping.IsOpen()) return 3;
  return word[1000] == 0 ? 0 : 4;  // a fault here ends the child with SIGSEGV
}

TEST_F(FileMappingTest, CloseLeavingZerosKeepsAddressesReadableAndDiscardsTheName) {
  EXPECT_EQ(cttest::RunChild("read_after_close_leaving_zeros"), 0);
  // The last holder's close removed the name: the next create starts afresh.
  FileMapping again;
  bool existed = true;
  ASSERT_TRUE(again.Create("Global\\leave_zeros", 4096, &existed));
  EXPECT_FALSE(existed);
  EXPECT_EQ(static_cast<std::uint32_t*>(again.data())[1000], 0u);
}

}  // namespace
