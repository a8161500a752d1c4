// Where the application and log folders come from, and the process's name and folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "config/config_test_util.h"
#include "config/tracer_config.h"
#include "platform/file.h"
#include "platform/file_mapping.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/registry.h"
#include "support/text.h"
#include "support/tracer_log.h"
#include "tests/support/tracer_log_test_helper.h"

namespace {

using cfgtest::U8;
using support::HKEY_CURRENT_USER;
using support::HKEY_LOCAL_MACHINE;

// Serves the tests that touch stores or folders, which build their paths below root_. The
// ProcessNameTest cases need no root, since they only split paths and ask about the running
// executable.
class FoldersTest : public cttest::RootedTest {};

// Each case stores its values, constructs a configuration and compares the folders it settled on,
// as well as the messages it logged on the way. The messages show the order of the lookups: the
// machine store's Path is reported first, then the user's, which replaces it.
TEST_F(FoldersTest, ResolutionOrderAndMessages) {
  struct Value {
    support::HKEY root;
    const char16_t* key;
    const char16_t* name;
    std::u16string text;
  };
  const char16_t* tracer = kTracerKey;
  const char16_t* control = kTraceControlAppPathsKey;
  struct Case {
    const char* what;
    std::vector<Value> values;
    std::string app;  // empty: the default folder
    std::vector<std::string> messages;
  } cases[] = {
      {"Path under both stores: the user's wins",
       {{HKEY_LOCAL_MACHINE, tracer, u"Path", u"/lm/app"}, {HKEY_CURRENT_USER, tracer, u"Path", u"/cu/app"}},
       "/cu/app",
       {"Tracer AppPath got from LOCAL_MACHINE. /lm/app", "Tracer AppPath got from CURRENT_USER. /cu/app"}},
      {"LogPath is replaced by the application folder's Logs",
       {{HKEY_LOCAL_MACHINE, tracer, u"LogPath", u"/data/logs"},
        {HKEY_CURRENT_USER, tracer, u"LogPath", u"/user/logs"},
        {HKEY_LOCAL_MACHINE, tracer, u"Path", u"/opt/app"}},
       "/opt/app",
       {"Tracer LogPath got from LOCAL_MACHINE. /data/logs",
        "Tracer AppPath got from LOCAL_MACHINE. /opt/app"}},
      {"the trace control program's registration",
       {{HKEY_CURRENT_USER, control, u"Path", u"/opt/control"}},
       "/opt/control",
       {"Tracer AppPath got from CURRENT_USER. /opt/control"}},
      {"the registration only when no Path exists",
       {{HKEY_CURRENT_USER, control, u"Path", u"/opt/control"},
        {HKEY_LOCAL_MACHINE, tracer, u"Path", u"/lm/app"}},
       "/lm/app",
       {"Tracer AppPath got from LOCAL_MACHINE. /lm/app"}},
      {"a registration in the machine store does not count",
       {{HKEY_LOCAL_MACHINE, control, u"Path", u"/opt/control"}},
       "",
       {"Tracer AppPath --> Used default: "}},
      {"nothing stored: the default", {}, "", {"Tracer AppPath --> Used default: "}},
      // Else the root of the file system would be the application folder, and
      // the tree stored as /traceconfig.dat.
      {"an empty value is no folder",
       {{HKEY_CURRENT_USER, tracer, u"Path", u""}, {HKEY_LOCAL_MACHINE, tracer, u"Path", u""}},
       "",
       {"Tracer AppPath --> Used default: "}},
      {"an empty value gives way to the registration",
       {{HKEY_CURRENT_USER, tracer, u"Path", u""}, {HKEY_CURRENT_USER, control, u"Path", u"/opt/control"}},
       "/opt/control",
       {"Tracer AppPath got from CURRENT_USER. /opt/control"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new root for each case keeps the values of one from reaching the next. Being declared
    // first, it also outlives the log capture and the configuration, which are destroyed in
    // reverse order.
    cttest::TempRoot root;
    for (const Value& v : c.values) cfgtest::SetRegString(v.root, v.key, v.name, v.text);
    std::string app = c.app;
    std::vector<std::string> messages = c.messages;
    // A case with an empty app must list at least one message, because back() on an empty vector
    // is undefined. The default folder is known only at run time, so the last message is completed
    // here.
    bool use_default = c.app.empty() && messages.back() == "Tracer AppPath --> Used default: ";
    if (use_default) {
      app = U8(CCommonTracerConfigEx::GetDefaultAppPath());
      messages.back() += app;
    }
    // Must exist before the configuration, whose constructor already logs the lookups.
    cfgtest::LogCapture log;
    CCommonTracerConfigEx config(true, false);
    EXPECT_EQ(U8(config.GetAppPath()), app);
    // Holds for the LogPath case as well: "/data/logs" is read and logged, but the folder in
    // effect is "/opt/app/Logs".
    EXPECT_EQ(U8(config.GetLogPath()), app + "/Logs");
    // Comparing the whole list also catches a message too many or in the wrong order.
    EXPECT_EQ(log.StartingWith("Tracer "), messages);
  }
  // The loop takes its expected default from the same function, so only this check ties the
  // default to a fixed place.
  EXPECT_EQ(U8(CCommonTracerConfigEx::GetDefaultAppPath()),
            platform::ProgramDataFolder() + "/Vandrel/Automation");
}

// A configuration that only looks (for tools that show things) creates no
// registry key, writes no diagnostic log, never creates the area and stores
// nothing when it ends.
TEST_F(FoldersTest, LookingOnlyWritesNothing) {
  // With the switch on, a missing log file at the end shows that the configurations kept silent,
  // not that logging was off.
  cfgtest::EnableLogSwitch();
  // Taken after the switch is written, since that write itself changes the machine store's file.
  const std::string machine = cttest::ReadFile(platform::MachineRegistryFile());
  support::CCommonTracerLogTestHelper::ResetInstance();
  {
    // The inner scope ends both configurations before the checks below, so whatever their
    // destructors might store would be seen.
    CCommonTracerConfigEx online(true, true, true);
    EXPECT_FALSE(online.HasArea());
    CCommonTracerConfigEx offline(false, true, true);
    // The offline configuration has an area although no shared object appears under the global
    // name, as the last file check confirms.
    ASSERT_TRUE(offline.HasArea());
    EXPECT_EQ(offline.GetQueueLimit(), 200u);
    EXPECT_EQ(offline.GetAppPath(), CCommonTracerConfigEx::GetDefaultAppPath());
  }
  EXPECT_FALSE(platform::FileExists(platform::UserRegistryFile()));
  EXPECT_EQ(cttest::ReadFile(platform::MachineRegistryFile()), machine);
  EXPECT_FALSE(platform::FileExists(platform::TempFolder() + "/Log/TRACER/ComonTracerConfig.log"));
  EXPECT_FALSE(platform::FileExists(platform::ObjectPath(kConfigGlobalName)));
  support::CCommonTracerLogTestHelper::ResetInstance();
}

// Stores Path as a number and LogPath as an expandable string. Neither counts as a folder, so the
// lookup ends at the default.
TEST_F(FoldersTest, ValuesOfOtherTypesAreIgnored) {
  support::CCommonRegistry key;
  ASSERT_TRUE(key.Open(HKEY_LOCAL_MACHINE, kTracerKey, true, true));
  ASSERT_TRUE(key.SetDWORD(u"Path", 7));
  std::u16string expand = u"/expand/app";
  // The size is in bytes and includes the terminator: 11 characters give (11 + 1) * 2 = 24.
  ASSERT_TRUE(key.SetValue(u"LogPath", support::REG_EXPAND_SZ, expand.c_str(),
                           static_cast<std::uint32_t>((expand.size() + 1) * 2)));
  cfgtest::LogCapture log;
  CCommonTracerConfigEx config(true, false);
  EXPECT_EQ(config.GetAppPath(), CCommonTracerConfigEx::GetDefaultAppPath());
  // The log is the evidence here, because GetLogPath gives the application folder's Logs even when
  // a stored LogPath was read.
  EXPECT_TRUE(log.StartingWith("Tracer LogPath").empty());
}

// The folder is what precedes the last slash; the name follows it, without its last extension. A
// leading dot starts no extension, and a file directly below the root has an empty folder. A path
// without a slash fails.
TEST(ProcessNameTest, NameAndFolderFromPaths) {
  struct Case {
    const char16_t* path;
    bool ok;
    const char16_t* name;
    const char16_t* folder;
  } cases[] = {
      {u"/prog/Tool.exe", true, u"Tool", u"/prog"},
      {u"/prog.old/Tool", true, u"Tool", u"/prog.old"},  // the dot of a folder is no extension
      {u"/usr/bin/config_tests", true, u"config_tests", u"/usr/bin"},
      {u"/a/b.c.d", true, u"b.c", u"/a"},
      {u"/a/.hidden", true, u".hidden", u"/a"},
      {u"/Tool.sh", true, u"Tool", u""},
      {u"Tool.exe", false, nullptr, nullptr},
      {u"", false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.path));
    // The preset text shows that a failed call leaves its output alone. It also stands in for the
    // null expectations of the failing cases, which are thus never compared.
    std::u16string name = u"unchanged", folder = u"unchanged";
    EXPECT_EQ(CCommonTracerConfigEx::ProcessNameFromPath(c.path, name), c.ok);
    EXPECT_EQ(CCommonTracerConfigEx::ModuleFolderFromPath(c.path, folder), c.ok);
    EXPECT_EQ(name, c.ok ? c.name : u"unchanged");
    EXPECT_EQ(folder, c.ok ? c.folder : u"unchanged");
  }
}

TEST(ProcessNameTest, BuffersOfTheCaller) {
  std::string exe = platform::ExecutablePath();
  // The expected name keeps any extension, so it is right only while the test program has none.
  std::u16string name = support::FromUtf8(exe.substr(exe.rfind('/') + 1));
  std::u16string folder = support::FromUtf8(exe.substr(0, exe.rfind('/')));
  char16_t buffer[260];
  ASSERT_TRUE(CCommonTracerConfigEx::GetProcessName(buffer, 260));
  EXPECT_EQ(std::u16string(buffer), name) << "config_tests has no extension";
  ASSERT_TRUE(CCommonTracerConfigEx::GetModuleFolder(buffer, 260));
  EXPECT_EQ(std::u16string(buffer), folder);

  // Too small by one: false, and the buffer is left as it was.
  std::u16string fill(300, u'#');
  std::copy(fill.begin(), fill.begin() + 260, buffer);
  // The size counts the terminator: a name of 12 characters fails with 12 units and fits into 13.
  EXPECT_FALSE(CCommonTracerConfigEx::GetProcessName(buffer, name.size()));
  EXPECT_EQ(buffer[0], u'#');
  EXPECT_TRUE(CCommonTracerConfigEx::GetProcessName(buffer, name.size() + 1));
  EXPECT_EQ(std::u16string(buffer), name);
  EXPECT_FALSE(CCommonTracerConfigEx::GetProcessName(nullptr, 260));
  EXPECT_FALSE(CCommonTracerConfigEx::GetModuleFolder(buffer, 0));
}

// Writes what the executable it runs from is called, into the file args[0].
CT_CHILD(report_names) {
  char16_t name[260], folder[260];
  // A failed check returns 1 from the child, which the parent sees as the exit status.
  CHILD_CHECK(CCommonTracerConfigEx::GetProcessName(name, 260));
  CHILD_CHECK(CCommonTracerConfigEx::GetModuleFolder(folder, 260));
  cttest::WriteFile(args.at(0), U8(name) + "|" + U8(folder));
  return 0;
}

// Runs this test program under other names, so that the name and folder come from a real process.
// The dot in "Prog.old" must not be taken for an extension when the file is plain "Tool".
TEST_F(FoldersTest, ExecutablesWithAndWithoutExtension) {
  const std::string folder = root_.path() + "/Prog.old";
  std::filesystem::create_directories(folder);
  for (const char* file : {"Tool.exe", "Tool"}) {
    SCOPED_TRACE(file);
    const std::string exe = folder + "/" + file;
    std::error_code ec;
    // A link avoids copying the whole program; where linking fails, for instance across file
    // systems, a copy does.
    std::filesystem::create_hard_link(platform::ExecutablePath(), exe, ec);
    if (ec) std::filesystem::copy_file(platform::ExecutablePath(), exe);
    const std::string out = root_.path() + "/names.txt";
    // Both rounds expect the same text, so a file left by the first could make the second pass.
    std::filesystem::remove(out);
    int pid = platform::SpawnProcess(exe, {"--ct-child", "report_names", out});
    ASSERT_GT(pid, 0);
    // The child must have ended before its file is read.
    EXPECT_EQ(cttest::WaitChild(pid), 0);
    EXPECT_EQ(cttest::ReadFile(out), "Tool|" + folder);
  }
}

// The cases share one folder tree and depend on their order: "/new" is first looked for without
// being created, then created.
TEST_F(FoldersTest, CheckFolder) {
  const std::string base = root_.path();
  cttest::WriteFile(base + "/plain", "x");
  struct Case {
    std::string path;
    bool create;
    bool result;
    bool exists_after;
  } cases[] = {
      {base, false, true, true},
      {base, true, true, true},
      {base + "/new", false, false, false},
      {base + "/new", true, true, true},
      {base + "/missing/child", true, false, false},  // only the last level is made
      {base + "/plain", true, false, false},          // a file is no folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.create ? " create" : ""));
    EXPECT_EQ(CCommonTracerConfigEx::CheckFolder(support::FromUtf8(c.path).c_str(), c.create), c.result);
    // Tests for a directory, not for mere existence, so "plain" counts as absent although the file
    // is still there.
    EXPECT_EQ(platform::IsDirectory(c.path), c.exists_after);
  }
  // Without a path the answer is false even when creation is asked for.
  EXPECT_FALSE(CCommonTracerConfigEx::CheckFolder(nullptr, true));
  EXPECT_FALSE(CCommonTracerConfigEx::CheckFolder(u"", true));
}

}  // namespace
