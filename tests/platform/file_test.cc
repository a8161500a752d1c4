/*
 * Exercises the file and folder functions of the platform layer against a real file system, below
 * the root that the fixture provides. Tests check a result through a second route where they can:
 * a plain read, stat or lstat, another File on the same path, or a child process. Children
 * declared with CT_CHILD play the other party, such as another account, a second lock holder or an
 * open that might block, and report through their exit codes. Their checks depend on order: plant
 * or lock first, then run the child, then look at what is left on disk. The text mode tests at the
 * end need no files and compare strings only.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "platform/process.h"

namespace {

using platform::File;

class FileTest : public cttest::RootedTest {
 protected:
  std::string Path(const std::string& rel) { return root_ / rel; }
};

// One File object goes through the whole sequence, so it also shows that an object can be opened
// again after a failed Open and after Close.
TEST_F(FileTest, ModesCreateAppendAndNeverTruncate) {
  const std::string p = Path("f.txt");
  File f;
  EXPECT_FALSE(f.Open(p, File::Mode::kRead)) << "kRead needs an existing file";
  EXPECT_EQ(f.last_error(), ENOENT);
  EXPECT_FALSE(f.Open(p, File::Mode::kReadWrite));

  ASSERT_TRUE(f.Open(p, File::Mode::kCreate));
  EXPECT_TRUE(f.Write("hello world", 11));
  f.Close();
  EXPECT_FALSE(f.IsOpen());

  // Opening again for creation keeps the content.
  ASSERT_TRUE(f.Open(p, File::Mode::kCreate));
  // Had the second kCreate emptied the file, the size would be 0 instead of the 11 bytes of "hello
  // world".
  EXPECT_EQ(f.Size(), 11);
  // FD_CLOEXEC is 1, so the masked value is either 0 or 1 and "at least 1" means the flag is set.
  EXPECT_GE(fcntl(f.fd(), F_GETFD) & FD_CLOEXEC, 1) << "descriptors must not leak into children";

  // A second descriptor on the same file while f stays open. No seek precedes the write, yet "!"
  // must land at offset 11, after the existing text.
  File app;
  ASSERT_TRUE(app.Open(p, File::Mode::kAppend));
  EXPECT_TRUE(app.Write("!", 1));
  EXPECT_EQ(cttest::ReadFile(p), "hello world!");

  // Offset 6 is the "w" of "hello world!". ReadAll starts at the current position, so it returns
  // six bytes, including the "!" that went in through the other descriptor.
  ASSERT_TRUE(f.Seek(6));
  EXPECT_EQ(f.Tell(), 6);
  std::string rest;
  ASSERT_TRUE(f.ReadAll(&rest));
  EXPECT_EQ(rest, "world!");
  char buf[4];
  // The end of the file is reported as 0 bytes read, not as an error.
  EXPECT_EQ(f.Read(buf, sizeof buf), 0) << "at the end";

  // Shortening a file does not move the descriptor's position, which is still 12 after the reads.
  // SeekEnd has to bring it to the new end, 5.
  ASSERT_TRUE(f.Truncate(5));
  ASSERT_TRUE(f.SeekEnd());
  EXPECT_EQ(f.Tell(), 5);
  ASSERT_TRUE(f.Seek(0));
  // rest still holds "world!" from the earlier read. Getting exactly "hello" shows that ReadAll
  // replaces the string rather than adding to it.
  ASSERT_TRUE(f.ReadAll(&rest));
  EXPECT_EQ(rest, "hello");
  EXPECT_TRUE(f.Sync());
}

TEST_F(FileTest, NewFilesGetTheGivenModeBits) {
  File f;
  ASSERT_TRUE(f.Open(Path("private"), File::Mode::kCreate, 0600));
  struct stat st;
  ASSERT_EQ(fstat(f.fd(), &st), 0);
  // st_mode also carries the file type, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Whatever the umask (none at all, or one that shuts everyone else out),
// what is created gets the mode it is created with.
TEST_F(FileTest, CreatedFilesAndFoldersGetTheirModeWhateverTheUmask) {
  for (mode_t mask : {0000, 0077, 0022, 0777}) {
    SCOPED_TRACE(mask);
    // to_string writes the mask in decimal, so 0022 gives "u18" and 0077 gives "u63". The names
    // only have to differ between rounds.
    const std::string base = Path("u" + std::to_string(mask));
    // The base folder is made before the umask changes: under 0777 a plain mkdir would give it no
    // permission bits at all.
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    // The umask belongs to the whole process. The results are gathered in ok and the old mask is
    // put back before ASSERT_TRUE, because a failing ASSERT leaves the function at once and later
    // tests would inherit the mask.
    const mode_t old = umask(mask);
    File created, appended, in_folder;
    const bool ok = created.Open(base + "/created", File::Mode::kCreate, 0644) &&
                    appended.Open(base + "/appended", File::Mode::kAppend, 0600) &&
                    in_folder.OpenInFolder(base, "in_folder", File::Mode::kCreate, 0640) &&
                    platform::MakeDirectory(base + "/dir") &&
                    platform::MakeDirectory(base + "/dir700", 0700) &&
                    platform::MakeDirectories(base + "/a/b/c", 0750) &&
                    platform::ReplaceFileContents(base + "/replaced", "x", 0644);
    umask(old);
    ASSERT_TRUE(ok);
    struct Expect {
      const char* name;
      unsigned mode;
    };
    // MakeDirectories must give 0750 to the levels it makes on the way, "a" and "a/b", and not
    // just to the last one. "dir" was made without a mode and so shows the default, 0755.
    for (const Expect& e : {Expect{"created", 0644}, Expect{"appended", 0600}, Expect{"in_folder", 0640},
                            Expect{"dir", 0755}, Expect{"dir700", 0700}, Expect{"a", 0750},
                            Expect{"a/b", 0750}, Expect{"a/b/c", 0750}, Expect{"replaced", 0644}}) {
      struct stat st;
      ASSERT_EQ(lstat((base + "/" + e.name).c_str(), &st), 0) << e.name;
      // 07777 takes in the setuid, setgid and sticky bits too, so a stray special bit fails the
      // test as well.
      EXPECT_EQ(st.st_mode & 07777, e.mode) << e.name;
    }
    // An existing file keeps its mode.
    ASSERT_EQ(chmod((base + "/created").c_str(), 0600), 0);
    File again;
    // The mode argument counts only when the file is created: the file is at 0600 now, and asking
    // for 0644 must leave it there.
    ASSERT_TRUE(again.Open(base + "/created", File::Mode::kCreate, 0644));
    struct stat st;
    ASSERT_EQ(stat((base + "/created").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// What another account leaves in a shared folder: "mkdir:PATH" (a folder of
// its own) or "link:TARGET:PATH" (a symbolic link).
CT_CHILD(plant_in_shared_folder) {
  // Entries are carried out in order, so a parent folder has to come before what is planted in it.
  // An entry "link:/r/secret:/r/shared/Log" splits into the operation "link" and the rest
  // "/r/secret:/r/shared/Log".
  for (const std::string& a : args) {
    const std::size_t colon = a.find(':');
    const std::string op = a.substr(0, colon), rest = a.substr(colon + 1);
    if (op == "mkdir" && mkdir(rest.c_str(), 0777) != 0) return 2;
    if (op == "link") {
      // The rest is split at its first colon, so the target of a link must not contain one.
      const std::size_t second = rest.find(':');
      if (symlink(rest.substr(0, second).c_str(), rest.substr(second + 1).c_str()) != 0) return 3;
    }
  }
  return 0;
}

// A shared folder (as the temp folder or the application folder) where
// another account owns a folder or planted a link to a folder of root's:
// nothing the library makes or writes lands there, and the refused level is
// named.
TEST_F(FileTest, FoldersBelowASharedFolderAreWalkedWithoutLinksOrOtherAccounts) {
  if (!platform::IsRoot()) GTEST_SKIP() << "needs root to plant as another account";
  const std::string shared = Path("shared");
  ASSERT_TRUE(platform::MakeSharedDirectory(shared));
  const std::string secret = Path("secret");  // root's own
  ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
  struct Case {
    const char* what;
    std::vector<std::string> plant;  // by nobody
    std::string folder;              // what root then uses
    platform::FolderCheck check;
    std::string refused;
  };
  // The folder is walked from the top and the first bad level is the one reported. In the first
  // case that is Logs, although the link to root's folder sits two levels deeper. The cases use
  // different names because what one plants stays there for the next.
  const Case cases[] = {
      {"a folder of another account on the way",
       {"mkdir:" + shared + "/Logs", "mkdir:" + shared + "/Logs/proc",
        "link:" + secret + ":" + shared + "/Logs/proc/trace"},
       shared + "/Logs/proc/trace",
       platform::FolderCheck::kOtherAccount,
       shared + "/Logs"},
      {"a link in place of a level",
       {"link:" + secret + ":" + shared + "/Log"},
       shared + "/Log/TRACER",
       platform::FolderCheck::kNotAFolder,
       shared + "/Log"},
      {"the last level another account's",
       {"mkdir:" + shared + "/theirs"},
       shared + "/theirs",
       platform::FolderCheck::kOtherAccount,
       shared + "/theirs"},
  };
  cttest::ChildOptions as_nobody;
  as_nobody.as_user = cttest::kUnprivilegedUser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(cttest::RunChild("plant_in_shared_folder", c.plant, as_nobody), 0);
    // With true the missing levels may be made, so this call could write through a planted link if
    // it followed one.
    const platform::FolderResult made = platform::CheckFolder(c.folder, true);
    EXPECT_EQ(made.check, c.check);
    EXPECT_EQ(made.level, c.refused);
    EXPECT_NE(platform::CheckFolder(c.folder, false).check, platform::FolderCheck::kOk);
    // In the last case the folder is a real directory and no link, so the refusal there comes from
    // its owner.
    EXPECT_FALSE(platform::IsDirectoryNoFollow(c.folder));
    EXPECT_FALSE(platform::MakeSharedDirectory(c.folder + "/TRACER"));
    File f;
    EXPECT_FALSE(f.OpenInFolder(c.folder, "written", File::Mode::kCreate));
    // This catches a followed link whatever the calls returned: in the second case Log points to
    // secret, so following it would leave a TRACER folder in there.
    EXPECT_TRUE(platform::ListDirectory(secret).empty()) << "root's folder got something";
  }
  // Levels of root's own below the shared folder are used and made.
  ASSERT_TRUE(platform::MakeSharedDirectory(shared + "/own"));
  // Only "own" exists at this point. The levels a and b are made by this call, and the
  // OpenInFolder below relies on them.
  const platform::FolderResult own = platform::CheckFolder(shared + "/own/a/b", true);
  EXPECT_EQ(own.check, platform::FolderCheck::kOk) << own.level;
  File f;
  EXPECT_TRUE(f.OpenInFolder(shared + "/own/a/b", "written", File::Mode::kCreate));
}

TEST_F(FileTest, PlantedLinkIsNeverFollowed) {
  const std::string target = Path("target");
  cttest::WriteFile(target, "secret");
  const std::string link = Path("planted");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  for (File::Mode m : {File::Mode::kRead, File::Mode::kReadWrite, File::Mode::kCreate, File::Mode::kAppend}) {
    File f;
    EXPECT_FALSE(f.Open(link, m)) << "mode " << static_cast<int>(m);
    // ELOOP is what open reports for a symbolic link under O_NOFOLLOW. It tells this refusal from
    // a missing file or a lack of permission.
    EXPECT_EQ(f.last_error(), ELOOP);
  }
  EXPECT_EQ(cttest::ReadFile(target), "secret");

  // A link in place of a folder of a shared folder.
  const std::string real_dir = Path("real");
  ASSERT_TRUE(platform::MakeDirectory(real_dir));
  const std::string dir_link = Path("dirlink");
  ASSERT_EQ(symlink(real_dir.c_str(), dir_link.c_str()), 0);
  // IsDirectory follows the link and says yes, so it cannot tell a planted link from a real
  // folder. IsDirectoryNoFollow can.
  EXPECT_TRUE(platform::IsDirectory(dir_link));
  EXPECT_FALSE(platform::IsDirectoryNoFollow(dir_link));
  EXPECT_TRUE(platform::IsDirectoryNoFollow(real_dir));
  EXPECT_FALSE(platform::MakeSharedDirectory(dir_link));
  File f;
  EXPECT_FALSE(f.OpenInFolder(dir_link, "new", File::Mode::kCreate));
  // Here the folder is real and the file name itself is the link, the reverse of the call above.
  // Both parts of the path have to be checked.
  EXPECT_FALSE(f.OpenInFolder(root_.path(), "planted", File::Mode::kRead));
  EXPECT_TRUE(platform::ListDirectory(real_dir).empty());
  ASSERT_TRUE(f.OpenInFolder(real_dir, "new", File::Mode::kCreate));
  EXPECT_TRUE(f.Write("y", 1));
  EXPECT_EQ(cttest::ReadFile(real_dir + "/new"), "y");

  ASSERT_TRUE(platform::MakeSharedDirectory(Path("shared")));
  EXPECT_TRUE(platform::MakeSharedDirectory(Path("shared"))) << "an existing folder counts";
  struct stat st;
  ASSERT_EQ(stat(Path("shared").c_str(), &st), 0);
  // The leading 1 is the sticky bit: everyone may create entries in the folder, but an ordinary
  // user may remove or rename only their own.
  EXPECT_EQ(st.st_mode & 07777, 01777u) << "whatever the umask";
}

CT_CHILD(open_planted_fifo) {
  // args: path. Exit code: the modes that opened it, one bit each.
  int opened = 0;
  int bit = 1;
  // The bits are 1, 2, 4 and 8 in the order of this list, so an exit code of 4 would mean that
  // kCreate alone took the FIFO. Open and OpenInFolder share a bit, so the code does not say which
  // of them did.
  for (File::Mode m : {File::Mode::kRead, File::Mode::kReadWrite, File::Mode::kCreate, File::Mode::kAppend}) {
    File f;
    if (f.Open(args.at(0), m)) opened |= bit;
    // Splits at the last slash: "/r/traceconfig.dat" gives the folder "/r" and the name
    // "traceconfig.dat".
    const std::string folder = args[0].substr(0, args[0].rfind('/'));
    if (f.OpenInFolder(folder, args[0].substr(folder.size() + 1), m)) opened |= bit;
    bit <<= 1;
  }
  return opened;
}

TEST_F(FileTest, PlantedFifoIsNoFileAndNeverBlocks) {
  // Anyone may put a FIFO where a shared folder's file is looked for; opening
  // it would wait for a writer (or reader), and a write would wait for ever.
  const std::string fifo = Path("traceconfig.dat");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  // The opens run in a child so that a blocked one ends in a timeout here instead of hanging the
  // whole test program.
  const int pid = cttest::SpawnChild("open_planted_fifo", {fifo});
  EXPECT_EQ(cttest::WaitChild(pid, 10000), 0)
      << "-1: an open blocked; otherwise the modes that took the FIFO for a file";
}

TEST_F(FileTest, MoveTransfersTheDescriptor) {
  File a;
  ASSERT_TRUE(a.Open(Path("m"), File::Mode::kCreate));
  int fd = a.fd();
  File b(std::move(a));
  EXPECT_FALSE(a.IsOpen());
  EXPECT_EQ(b.fd(), fd);
  File c;
  ASSERT_TRUE(c.Open(Path("n"), File::Mode::kCreate));
  // c already has "n" open and must take over b's descriptor in its place. The write below then
  // shows up in "m".
  c = std::move(b);
  EXPECT_EQ(c.fd(), fd);
  EXPECT_TRUE(c.Write("x", 1));
  EXPECT_EQ(cttest::ReadFile(Path("m")), "x");
}

CT_CHILD(try_lock_and_truncate) {
  // Follows the "open, lock, then truncate" order: exits 0 when it got the
  // lock and emptied the file, 1 when the lock was taken elsewhere.
  File f;
  // Opening with kCreate leaves the content alone, which is what makes this order work: nothing is
  // lost before the lock is held.
  if (!f.Open(args.at(0), File::Mode::kCreate)) return 2;
  if (!f.TryLockExclusive()) return 1;
  return f.Truncate(0) ? 0 : 3;
}

TEST_F(FileTest, ExclusiveLockKeepsAnotherProcessFromEmptyingTheFile) {
  const std::string p = Path("log");
  File holder;
  ASSERT_TRUE(holder.Open(p, File::Mode::kCreate));
  ASSERT_TRUE(holder.TryLockExclusive());
  ASSERT_TRUE(holder.Write("line 1\n", 7));

  EXPECT_EQ(cttest::RunChild("try_lock_and_truncate", {p}), 1);
  EXPECT_EQ(cttest::ReadFile(p), "line 1\n") << "the second process must not truncate";

  // Within one process a second open file counts as another holder too.
  File second;
  // Opened for reading only, which is enough to ask for an exclusive lock. The refusal is
  // therefore due to the holder, as EWOULDBLOCK confirms.
  ASSERT_TRUE(second.Open(p, File::Mode::kRead));
  EXPECT_FALSE(second.TryLockExclusive());
  EXPECT_EQ(second.last_error(), EWOULDBLOCK);

  // holder stays open, so it is Unlock and not closing that lets the child in. The child then cuts
  // the 7 bytes to none.
  ASSERT_TRUE(holder.Unlock());
  EXPECT_EQ(cttest::RunChild("try_lock_and_truncate", {p}), 0);
  EXPECT_EQ(cttest::ReadFile(p), "");
}

TEST_F(FileTest, SharedLocksCoexistAndBlockExclusive) {
  const std::string p = Path("s");
  File a, b, c;
  ASSERT_TRUE(a.Open(p, File::Mode::kCreate));
  ASSERT_TRUE(b.Open(p, File::Mode::kRead));
  ASSERT_TRUE(c.Open(p, File::Mode::kRead));
  ASSERT_TRUE(a.LockShared());
  ASSERT_TRUE(b.LockShared());
  EXPECT_FALSE(c.TryLockExclusive());
  // Both shared holders have to go before c can lock exclusively. Neither calls Unlock.
  a.Close();
  b.Close();
  EXPECT_TRUE(c.TryLockExclusive()) << "closing releases the lock";
}

TEST_F(FileTest, LastWriteTimeMovesWithWrites) {
  const std::string p = Path("t");
  File f;
  ASSERT_TRUE(f.Open(p, File::Mode::kCreate));
  platform::FileTime by_fd, by_path;
  ASSERT_TRUE(f.GetLastWriteTime(&by_fd));
  ASSERT_TRUE(platform::GetLastWriteTime(p, &by_path));
  EXPECT_EQ(by_fd, by_path);
  EXPECT_GT(by_fd.sec, 0);

  // Sets access and write time to 1000 s and 5 ns after the epoch. Starting from a time this old,
  // the next write moves the clock visibly without a sleep, however coarse the file system's
  // timestamps are.
  struct timespec old_times[2] = {{1000, 5}, {1000, 5}};
  ASSERT_EQ(futimens(f.fd(), old_times), 0);
  ASSERT_TRUE(f.GetLastWriteTime(&by_fd));
  EXPECT_EQ(by_fd, (platform::FileTime{1000, 5}));
  ASSERT_TRUE(f.Write("x", 1));
  // by_path is reused for a time read through the descriptor. by_fd still holds the old 1000 s
  // value it is compared with.
  ASSERT_TRUE(f.GetLastWriteTime(&by_path));
  EXPECT_GT(by_path, by_fd);
  EXPECT_FALSE(platform::GetLastWriteTime(Path("missing"), &by_path));
}

TEST_F(FileTest, FolderHelpers) {
  const std::string a = Path("a");
  const std::string deep = Path("a/b/c");
  EXPECT_FALSE(platform::MakeDirectory(deep)) << "only the last level is made";
  EXPECT_FALSE(platform::IsDirectory(deep));
  // The trailing slash must not count as one more, empty level.
  EXPECT_TRUE(platform::MakeDirectories(deep + "/"));
  EXPECT_TRUE(platform::IsDirectory(deep));
  EXPECT_TRUE(platform::MakeDirectory(deep)) << "an existing folder counts";
  EXPECT_TRUE(platform::MakeDirectories(deep));

  cttest::WriteFile(a + "/plain", "x");
  EXPECT_FALSE(platform::IsDirectory(a + "/plain"));
  EXPECT_FALSE(platform::MakeDirectory(a + "/plain")) << "a file in its place is no folder";
  EXPECT_FALSE(platform::MakeDirectories(a + "/plain/sub"));
  EXPECT_FALSE(platform::MakeDirectory(""));

  auto names = platform::ListDirectory(a);
  // A directory is read in no particular order, so the names are sorted before comparing. The
  // exact match also shows that "." and ".." are left out.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "plain"}));
  // A missing folder gives an empty list, just as an empty one does, so callers cannot tell the
  // two apart by the result.
  EXPECT_TRUE(platform::ListDirectory(Path("none")).empty());

  EXPECT_TRUE(platform::FileExists(a + "/plain"));
  EXPECT_TRUE(platform::RenameFile(a + "/plain", a + "/moved"));
  EXPECT_FALSE(platform::FileExists(a + "/plain"));
  EXPECT_EQ(cttest::ReadFile(a + "/moved"), "x");
  EXPECT_TRUE(platform::RemoveFile(a + "/moved"));
  EXPECT_FALSE(platform::RemoveFile(a + "/moved"));
  EXPECT_FALSE(platform::FileExists(a + "/moved"));
}

CT_CHILD(report_writable) {
  // Bit 0: the file, bit 1: a missing file in the same folder.
  int r = 0;
  if (platform::IsWritable(args.at(0))) r |= 1;
  if (platform::IsWritable(args.at(1))) r |= 2;
  return r;
}

TEST_F(FileTest, IsWritableFollowsPermissions) {
  const std::string dir = Path("closed");
  ASSERT_TRUE(platform::MakeDirectory(dir, 0755));
  ASSERT_TRUE(platform::ChangeMode(dir, 0755));
  const std::string file = dir + "/owned";
  cttest::WriteFile(file, "x");
  ASSERT_TRUE(platform::ChangeMode(file, 0644));
  // Neither "new" nor "deeper" exists, so the answer has to come from the nearest folder that
  // does, "closed".
  const std::string missing = dir + "/new/deeper";

  EXPECT_TRUE(platform::IsWritable(file));
  EXPECT_TRUE(platform::IsWritable(missing)) << "creatable in a writable folder";
  // Switching to another account takes root. With 0755 on the folder and 0644 on the file, that
  // account may read but not write, so neither bit may be set.
  if (platform::IsRoot()) {
    cttest::ChildOptions as_nobody;
    as_nobody.as_user = cttest::kUnprivilegedUser;
    EXPECT_EQ(cttest::RunChild("report_writable", {file, missing}, as_nobody), 0);
  }
}

struct TextCase {
  const char* name;
  // std::string rather than a char pointer, because the bytes may contain NULs. "a\0b"s keeps all
  // three bytes, where a plain literal would end after the "a".
  std::string bytes;
  std::string text;  // what reading the bytes gives
};

TEST(TextModeTest, Translation) {
  using namespace std::string_literals;
  const TextCase cases[] = {
      {"plain", "abc", "abc"},
      {"crlf", "a\r\nb\r\n", "a\nb\n"},
      {"lone cr stays", "a\rb\r", "a\rb\r"},
      {"cr cr lf", "a\r\r\nb", "a\r\nb"},
      {"stops at 0x1A", "ab\x1A\r\ncd", "ab"},
      {"nul is data", "a\0b"s, "a\0b"s},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    // Only a CR directly before an LF is dropped: "a\r\r\nb" loses one CR and keeps the other.
    // 0x1A ends the text, and neither it nor what follows is returned.
    EXPECT_EQ(platform::FromTextMode(c.bytes), c.text) << c.name;
  }
  EXPECT_EQ(platform::ToTextMode("a\nb\n\n"), "a\r\nb\r\n\r\n");
  // Reading undoes this: "a\r\r\nb" turns back into "a\r\nb", as the "cr cr lf" case shows.
  EXPECT_EQ(platform::ToTextMode("a\r\nb"), "a\r\r\nb") << "every LF gets a CR, as the C run time does";
  // The settings block with its defaults: one 0x0A among 20 bytes gives 21.
  const std::string block("\x01\0\0\0\x0A\0\0\0\x40\x4B\x4C\0\xC8\0\0\0\0\0\0\0"s);
  ASSERT_EQ(block.size(), 20u);
  const std::string file = platform::ToTextMode(block);
  EXPECT_EQ(file.size(), 21u);
  // The LF at offset 4 becomes the bytes at 4 and 5, and everything after it moves up by one.
  // Offsets into the block are therefore valid only after FromTextMode.
  EXPECT_EQ(file.substr(4, 2), "\r\n");
  // The round trip works for binary data as long as it has no 0x1A, which would end the read
  // early.
  EXPECT_EQ(platform::FromTextMode(file), block);
}

}  // namespace
