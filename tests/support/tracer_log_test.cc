/*
 * Checks the diagnostic log, which reads its switch from the registry when it is built and then
 * sends each message to the debug output and, if it can hold the file, to a numbered line in the
 * log file. The fixture records debug output in debug_, while tests read the log file back from
 * disk. The switch and the temp folder have to be in place before the log object is built, since
 * later changes do not reach it. Child processes stand in for other programs and other users that
 * share the same folders.
 */
#include "support/tracer_log.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "platform/debug_output.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/registry.h"
#include "support/text.h"
#include "tests/support/tracer_log_test_helper.h"

namespace {

using support::CCommonRegistry;
using support::CCommonTracerLog;
using support::CCommonTracerLogTestHelper;
using namespace std::string_literals;

// The log takes its switch from the value "Log" under this key of HKEY_LOCAL_MACHINE.
constexpr const char16_t* kSwitchKey = u"Software\\Vandrel\\autsw\\tracer\\log";

class TracerLogTest : public cttest::RootedTest {
 protected:
  // The hook captures this fixture, so TearDown has to remove it before debug_ is destroyed.
  void SetUp() override {
    platform::SetDebugOutputHook([this](std::string_view t) { debug_.emplace_back(t); });
  }
  void TearDown() override { platform::SetDebugOutputHook(nullptr); }

  void MakeTempFolder() { ASSERT_TRUE(platform::MakeDirectories(platform::TempFolder())); }
  // Takes raw bytes and any type, so that tests can store values that are not a plain DWORD. A
  // failed assertion here ends only this helper, not the calling test.
  static void SetSwitch(std::uint32_t type, const std::string& bytes) {
    CCommonRegistry reg(support::HKEY_LOCAL_MACHINE, kSwitchKey, true, true);
    ASSERT_TRUE(reg.SetValue(u"Log", type, bytes.data(), static_cast<std::uint32_t>(bytes.size())));
  }
  // The number 1 as four little-endian bytes. The s suffix keeps the zero bytes; a plain literal
  // converted to a string would end after the first byte.
  static void SwitchOn() { SetSwitch(support::REG_DWORD, "\1\0\0\0"s); }
  static std::string Folder() { return platform::TempFolder() + "/Log/TRACER"; }
  // The tests look for exactly this spelling, the one the log gives its file.
  static std::string LogFile() { return Folder() + "/ComonTracerConfig.log"; }

  // One entry for each call of the hook. A message makes two, its text and then "\r\n", so three
  // messages give six entries.
  std::vector<std::string> debug_;
};

TEST_F(TracerLogTest, OffUnlessTheSwitchHoldsANonZeroNumber) {
  MakeTempFolder();
  struct Case {
    const char* name;
    bool key;
    std::uint32_t type;
    std::string bytes;  // empty with key: the key without the value
    bool on;
  };
  // The type is not looked at, only the bytes. Fewer than four bytes still count, so {1, 0}
  // switches the log on, and so does a value with only the top bit set; five bytes leave it off
  // even though none of them is zero.
  const Case cases[] = {
      {"no key", false, 0, "", false},
      {"no value", true, 0, "", false},
      {"zero", true, support::REG_DWORD, "\0\0\0\0"s, false},
      {"one", true, support::REG_DWORD, "\1\0\0\0"s, true},
      {"high byte", true, support::REG_DWORD, "\0\0\0\x80"s, true},
      {"four bytes of another type", true, support::REG_BINARY, "\0\1\0\0"s, true},
      {"two bytes", true, support::REG_BINARY, "\1\0"s, true},
      {"longer than four bytes", true, support::REG_BINARY, "\1\1\1\1\1"s, false},
  };
  for (const Case& c : cases) {
    // A new root for each case keeps the key and the files of one case out of the next. The temp
    // folder has to be made again inside it.
    cttest::TempRoot root;
    MakeTempFolder();
    if (c.key) {
      // Opening the key here creates it, which sets "no value" apart from "no key".
      CCommonRegistry reg(support::HKEY_LOCAL_MACHINE, kSwitchKey, true, true);
      ASSERT_TRUE(reg.IsWritable());
      if (!c.bytes.empty()) SetSwitch(c.type, c.bytes);
    }
    // Cleared before the log is built, so output from its constructor would be counted as well.
    debug_.clear();
    CCommonTracerLog log;
    EXPECT_EQ(log.IsEnabled(), c.on) << c.name;
    log.Write(u"message");
    // Off: nothing anywhere, but the folders are there all the same.
    EXPECT_EQ(debug_.size(), c.on ? 2u : 0u) << c.name;
    EXPECT_EQ(platform::FileExists(LogFile()), c.on) << c.name;
    EXPECT_TRUE(platform::IsDirectory(Folder())) << c.name;
    EXPECT_EQ(log.GetFolder(), support::FromUtf8(Folder())) << c.name;
  }
}

TEST_F(TracerLogTest, NumberedLinesInTextModeAndACopyInTheDebugOutput) {
  MakeTempFolder();
  SwitchOn();
  cttest::WriteFile(LogFile(), "lines of an earlier process\r\n");
  {
    // The inner scope destroys the log, so the file is closed before it is read back.
    CCommonTracerLog log;
    log.Write(u"CCommonTracerConfigEx::Load() \t Trying to load x");
    log.Write(u"tab\there, line\nbreak, and caf\u00E9 \u20AC");
    log.Write(std::u16string(u"lone \xD800 surrogate"));
    EXPECT_EQ(log.GetLineCount(), 3u);
  }
  const std::string bytes = cttest::ReadFile(LogFile());
  // A line is the number, a tab, the message, a tab and the line end. A line break inside a
  // message also becomes "\r\n" and gets no number of its own. The lone surrogate cannot be
  // encoded and turns into U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(bytes,
            "1\tCCommonTracerConfigEx::Load() \t Trying to load x\t\r\n"
            "2\ttab\there, line\r\nbreak, and caf\xC3\xA9 \xE2\x82\xAC\t\r\n"
            "3\tlone \xEF\xBF\xBD surrogate\t\r\n")
      << "the first open empties the file";
  EXPECT_EQ(platform::FromTextMode(bytes),
            "1\tCCommonTracerConfigEx::Load() \t Trying to load x\t\n"
            "2\ttab\there, line\nbreak, and caf\xC3\xA9 \xE2\x82\xAC\t\n"
            "3\tlone \xEF\xBF\xBD surrogate\t\n")
      << "read back in text mode, the message is as it was given";
  ASSERT_EQ(debug_.size(), 6u);
  EXPECT_EQ(debug_[0], "CCommonTracerConfigEx::Load() \t Trying to load x");
  EXPECT_EQ(debug_[1], "\r\n") << "a separate output";
  EXPECT_EQ(debug_[2], "tab\there, line\nbreak, and caf\xC3\xA9 \xE2\x82\xAC")
      << "unchanged in the debug output";
}

TEST_F(TracerLogTest, ReopenAfterACloseKeepsTheLinesAlreadyWritten) {
  MakeTempFolder();
  SwitchOn();
  CCommonTracerLog log;
  log.Write(u"a");
  log.CloseFile();
  log.Write(u"b");
  // Only the first open of a log object empties the file. The write after CloseFile appends, and
  // the numbering goes on at 2.
  EXPECT_EQ(cttest::ReadFile(LogFile()), "1\ta\t\r\n2\tb\t\r\n");
  // No CloseFile comes between the last Write and this call; the removal has to succeed all the
  // same.
  EXPECT_TRUE(log.RemoveLogFile(log.GetFolder(), u"ComonTracerConfig.log"));
  EXPECT_FALSE(platform::FileExists(LogFile()));
}

// A store that does not parse is never rewritten; each process says so once,
// with the line and the reason, in the debug output and the log.
TEST_F(TracerLogTest, DamagedRegistryStoreIsReportedOncePerProcess) {
  MakeTempFolder();
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "log on" : "log off");
    cttest::TempRoot root;  // a store of its own: reports are once per store
    MakeTempFolder();
    debug_.clear();
    // The key deletion is on the third line, after the header and a blank one, which is where the
    // report must point. The switch stands after it, so reading has to go on past the damaged
    // line.
    cttest::WriteFile(platform::MachineRegistryFile(),
                      "Windows Registry Editor Version 5.00\n\n[-SOFTWARE\\Old]\n\n"
                      "[Software\\Vandrel\\autsw\\tracer\\log]\n\"Log\"=dword:0000000" +
                          std::string(on ? "1" : "0") + "\n");
    // Without this, Instance() would still be the log built under the previous root, with the
    // previous switch.
    CCommonTracerLogTestHelper::ResetInstance();
    EXPECT_EQ(CCommonTracerLog::Instance().IsEnabled(), on) << "what parses is read";
    // Six failing opens in each pass, on two keys and with different flags, may add no further
    // report.
    for (int i = 0; i < 3; ++i) {
      CCommonRegistry reg;
      EXPECT_FALSE(
          reg.Open(support::HKEY_LOCAL_MACHINE, u"SOFTWARE\\VANDREL\\AUTSW\\TRACER\\Trace", true, true));
      EXPECT_FALSE(
          reg.Open(support::HKEY_LOCAL_MACHINE, u"Software\\Vandrel\\autsw\\tracer\\log", false, true));
    }
    const std::string said = "CCommonRegistry \t The registry store " + platform::MachineRegistryFile() +
                             " does not parse at line 3 (a key deletion";
    EXPECT_EQ(
        std::count_if(debug_.begin(), debug_.end(), [&](const std::string& t) { return t.find(said) == 0; }),
        1)
        << (debug_.empty() ? "" : debug_[0]);
    const std::string file = cttest::ReadFile(LogFile());
    if (on) {
      // The tab in front shows that the report went in as a numbered line of the log.
      EXPECT_NE(file.find("\t" + said), std::string::npos) << file;
      // The first and the last match are at the same place only if the text occurs once.
      EXPECT_EQ(file.find(said), file.rfind(said)) << "once: " << file;
    } else {
      EXPECT_EQ(file.find(said), std::string::npos) << file;
    }
  }
  // Drops the instance tied to the last temporary root, so that a later test does not meet it.
  CCommonTracerLogTestHelper::ResetInstance();
}

CT_CHILD(log_message) {
  // Builds the process's log as a load would, and writes args[0].
  CCommonTracerLog::Instance().Write(support::FromUtf8(args.at(0)));
  // The exit code tells the parent whether the child saw the switch on. It says nothing about the
  // file: a child that cannot get the file still returns 0.
  return CCommonTracerLog::Instance().IsEnabled() ? 0 : 1;
}

TEST_F(TracerLogTest, SecondProcessWritesToTheDebugOutputOnlyWhileTheFileIsHeld) {
  MakeTempFolder();
  SwitchOn();
  const std::string child_debug = root_ / "child_debug";
  cttest::ChildOptions opt;
  // The fixture's hook exists only in this process, so the child's debug output is sent to a file
  // that the test can read.
  opt.extra_env = {"COMMONTRACER_DEBUG_OUTPUT=" + child_debug};

  // On the heap, so that the log can be destroyed in the middle of the test and release its file.
  auto log = std::make_unique<CCommonTracerLog>();
  log->Write(u"first process");
  EXPECT_EQ(cttest::RunChild("log_message", {"second process"}, opt), 0);
  EXPECT_EQ(cttest::ReadFile(child_debug), "second process\r\n");
  log->Write(u"first again");
  EXPECT_EQ(cttest::ReadFile(LogFile()), "1\tfirst process\t\r\n2\tfirst again\t\r\n")
      << "the holder's file is neither emptied nor written by the other";

  log.reset();  // unload: the file is free
  EXPECT_EQ(cttest::RunChild("log_message", {"third process"}, opt), 0);
  // The third process is the first to open the file since its release, so it empties it and
  // numbers from 1.
  EXPECT_EQ(cttest::ReadFile(LogFile()), "1\tthird process\t\r\n");
}

TEST_F(TracerLogTest, OtherUsersShareTheFoldersTheFirstOneMade) {
  MakeTempFolder();
  SwitchOn();
  { CCommonTracerLog log; }  // makes the folders; writes nothing
  for (const std::string& f : {platform::TempFolder() + "/Log", Folder()}) {
    struct stat st;
    ASSERT_EQ(lstat(f.c_str(), &st), 0) << f;
    // Read, write and search for everyone, plus the sticky bit, which keeps users from deleting
    // each other's files in the folder. The mask removes the file type bits from st_mode.
    EXPECT_EQ(st.st_mode & 07777, 01777u) << f;
  }
  cttest::ChildOptions opt;
  opt.as_user = cttest::kUnprivilegedUser;
  opt.extra_env = {"COMMONTRACER_DEBUG_OUTPUT=none"};
  // The log object above wrote nothing and so left no file behind; the other user's process has to
  // create it in folders it does not own.
  EXPECT_EQ(cttest::RunChild("log_message", {"from another user"}, opt), 0);
  EXPECT_EQ(cttest::ReadFile(LogFile()), "1\tfrom another user\t\r\n");
}

TEST_F(TracerLogTest, WithoutTheTempFolderMessagesReachTheDebugOutputOnly) {
  SwitchOn();
  CCommonTracerLog log;
  // MakeTempFolder is left out on purpose. The folder path then stops at "/Log", without
  // "/TRACER", because the levels below could not be made.
  EXPECT_EQ(log.GetFolder(), support::FromUtf8(platform::TempFolder() + "/Log"));
  log.Write(u"nowhere to go");
  log.Write(u"still nowhere");
  EXPECT_EQ(debug_, (std::vector<std::string>{"nowhere to go", "\r\n", "still nowhere", "\r\n"}));
  // The log may make its own folders, but not the temp folder they belong in.
  EXPECT_FALSE(platform::FileExists(platform::TempFolder()));
}

// Another account made the log folder first: nothing is written into it,
// and the debug output says so once (not with every message).
TEST_F(TracerLogTest, ALogFolderOfAnotherAccountIsRefusedAndSaidOnce) {
  MakeTempFolder();
  SwitchOn();
  const struct passwd* other = getpwnam(cttest::kUnprivilegedUser);
  ASSERT_NE(other, nullptr);
  // In the first round the other account owns "/Log" itself; in the second it owns only
  // "/Log/TRACER", inside a "/Log" made by this account. Both levels have to be checked.
  for (const char* owned : {"/Log", "/Log/TRACER"}) {  // the folder the other account owns
    SCOPED_TRACE(owned);
    std::filesystem::remove_all(platform::TempFolder() + "/Log");
    ASSERT_TRUE(platform::MakeDirectories(platform::TempFolder() + owned));
    // Giving a folder to another user normally takes root rights, so the test fails here without
    // them.
    ASSERT_EQ(chown((platform::TempFolder() + owned).c_str(), other->pw_uid, other->pw_gid), 0);
    debug_.clear();
    CCommonTracerLog log;
    log.Write(u"first");
    log.Write(u"second");
    // One refusal, then two entries for each of the two messages: 1 + 2 * 2 = 5.
    ASSERT_EQ(debug_.size(), 5u);
    EXPECT_NE(debug_[0].find("the log folder " + platform::TempFolder() + owned + " is refused"),
              std::string::npos)
        << debug_[0];
    EXPECT_EQ(std::vector<std::string>(debug_.begin() + 1, debug_.end()),
              (std::vector<std::string>{"first", "\r\n", "second", "\r\n"}));
    // Looks in the refused folder itself as well, because a log that stopped at "/Log" could have
    // put its file there instead of in TRACER.
    EXPECT_FALSE(platform::FileExists(platform::TempFolder() + owned + "/ComonTracerConfig.log"));
    EXPECT_FALSE(platform::FileExists(LogFile()));
  }
}

TEST_F(TracerLogTest, LinksPlantedInTheTempFolderAreNotFollowed) {
  MakeTempFolder();
  SwitchOn();
  const std::string elsewhere = root_ / "victim";
  ASSERT_TRUE(platform::MakeDirectories(elsewhere));
  const std::string log_link = platform::TempFolder() + "/Log";
  ASSERT_EQ(symlink(elsewhere.c_str(), log_link.c_str()), 0);
  {
    CCommonTracerLog log;
    EXPECT_EQ(log.GetFolder(), support::FromUtf8(log_link)) << "a link is no folder";
    log.Write(u"m");
  }
  // Neither the TRACER folder nor the log file may have been created through the link.
  EXPECT_TRUE(platform::ListDirectory(elsewhere).empty());

  // A link in place of the file itself.
  ASSERT_TRUE(platform::RemoveFile(log_link));
  ASSERT_TRUE(platform::MakeDirectories(Folder()));
  const std::string target = elsewhere + "/precious";
  // The first open empties the log file, so following the link would wipe this text; finding it
  // unchanged shows that the link was not opened for writing.
  cttest::WriteFile(target, "keep me");
  ASSERT_EQ(symlink(target.c_str(), LogFile().c_str()), 0);
  debug_.clear();
  CCommonTracerLog log;
  log.Write(u"m");
  EXPECT_EQ(debug_.size(), 2u);
  EXPECT_EQ(cttest::ReadFile(target), "keep me");
}

TEST_F(TracerLogTest, ConcurrentWritersGetWholeLinesAndDistinctNumbers) {
  MakeTempFolder();
  SwitchOn();
  // debug_ has no lock of its own, so the recording hook is replaced by one that keeps nothing
  // before the threads start.
  platform::SetDebugOutputHook([](std::string_view) {});
  CCommonTracerLog log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 100; ++i) log.Write(u"thread " + support::FromUtf8(std::to_string(t)));
    });
  }
  for (auto& th : threads) th.join();
  // Closes the file before it is read back, after every thread has been joined.
  log.CloseFile();
  std::istringstream in(platform::FromTextMode(cttest::ReadFile(LogFile())));
  std::set<int> numbers;
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    numbers.insert(std::stoi(line.substr(0, tab)));
    EXPECT_EQ(line.substr(tab, 8), "\tthread ") << line;
    EXPECT_EQ(line.back(), '\t') << line;
  }
  // Four threads write 100 messages each. The set drops repeats, so 400 entries between 1 and 400
  // mean that each number was given out exactly once.
  EXPECT_EQ(numbers.size(), 400u);
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), 400);
}

TEST_F(TracerLogTest, ProcessInstanceIsBuiltAgainForTests) {
  MakeTempFolder();
  CCommonTracerLogTestHelper::ResetInstance();
  // This first call builds the instance while the switch is missing; turning it on afterwards
  // changes nothing until the instance is reset.
  EXPECT_FALSE(CCommonTracerLog::Instance().IsEnabled());
  SwitchOn();
  EXPECT_FALSE(CCommonTracerLog::Instance().IsEnabled()) << "the switch is read at load only";
  CCommonTracerLogTestHelper::ResetInstance();
  ASSERT_TRUE(CCommonTracerLog::Instance().IsEnabled());
  CCommonTracerLog::Instance().Write(u"once");
  CCommonTracerLogTestHelper::ResetInstance();
  CCommonTracerLog::Instance().Write(u"again");
  // The new instance opens the file for the first time again, so "once" is gone and the count
  // restarts at 1.
  EXPECT_EQ(cttest::ReadFile(LogFile()), "1\tagain\t\r\n");
  // The process instance outlives this test, so its file is closed while the root still exists.
  CCommonTracerLog::Instance().CloseFile();
}

}  // namespace
