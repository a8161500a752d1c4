// tracectl as its users run it: the built program under a fresh
// COMMONTRACER_ROOT, with real processes that hold the shared configuration
// and see each change.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "commontracer/commontracer.h"
#include "commontracer/trace.h"
#include "config/tracer_config.h"
#include "platform/file.h"
#include "platform/file_mapping.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/registry.h"
#include "support/text.h"
#include "support/tracer_log.h"
#include "tests/tools/tracectl_json.h"
#include "trace/trace_writer.h"

// The test program links the library's code statically; this stands in for
// the shared library's export, which the client layer calls.
extern "C" CCommonTraceWriter* GetTraceWriter() { return GetTraceWriterInstance(); }

namespace {

using ctltest::Json;

std::string TracectlPath() {
  std::string exe = platform::ExecutablePath();
  return exe.substr(0, exe.rfind('/')) + "/tracectl";
}

struct CtlRun {
  int code = -1;
  std::string out;
  std::string err;
};

// sh does the redirection into files, and the exit code passes through.
// `setup` runs in the shell first (limits for the program, say).
std::vector<std::string> ShellArgs(const std::string& out, const std::string& err,
                                   const std::vector<std::string>& args, const std::string& setup = "",
                                   const std::string& program = TracectlPath()) {
  std::vector<std::string> argv = {"-c", setup + "o=$1; e=$2; shift 2; exec \"$0\" \"$@\" >\"$o\" 2>\"$e\"",
                                   program, out, err};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// tracectl as another user: the test program drops its privileges first.
// Arguments: the program (a copy that user can reach), out, err, then
// tracectl's arguments.
CT_CHILD(ctl_run) {
  int pid = platform::SpawnProcess(
      "/bin/sh", ShellArgs(args.at(1), args.at(2), std::vector<std::string>(args.begin() + 3, args.end()), "",
                           args.at(0)));
  return pid > 0 ? platform::WaitProcess(pid) : 125;
}

// The source at a key path ("PLT/PMP"), walked from the root.
TRACE_SOURCE* SourceAt(CCommonTracerConfigEx& config, const std::string& path) {
  TRACE_SOURCE* current = config.GetRootSource();
  std::size_t start = 0;
  while (current != nullptr && start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    current = current->FindChild(support::FromUtf8(path.substr(start, end - start)).c_str());
    start = end + 1;
  }
  return current;
}

// What a watching process waits for: "files=5", "output=2", "size=…",
// "queue=…", "sync=1", "mask:PLT/PMP=19", "exists:PLT/NEW", "gone:OLD", or
// "file:PATH" (until that file exists). The first that does not hold, or "".
std::string Unmet(CCommonTracerConfigEx& config, const std::vector<std::string>& wants) {
  for (const std::string& want : wants) {
    // kind[:what][=value]; a "file:" path is taken whole.
    std::size_t colon = want.find(':');
    std::string kind = want.substr(0, std::min(colon, want.find('=')));
    std::string what = colon == std::string::npos ? "" : want.substr(colon + 1);
    std::size_t equals = kind == "file" ? std::string::npos : want.rfind('=');
    long long value = equals == std::string::npos ? 0 : std::stoll(want.substr(equals + 1));
    if (equals != std::string::npos && colon != std::string::npos) what.resize(equals - colon - 1);
    bool met = false;
    if (kind == "files")
      met = config.GetFileCount() == value;
    else if (kind == "output")
      met = config.GetOutputIndex() == value;
    else if (kind == "size")
      met = config.GetMaxFileSize() == value;
    else if (kind == "queue")
      met = config.GetQueueLimit() == value;
    else if (kind == "sync")
      met = config.IsSynchronous() == (value != 0);
    else if (kind == "file")
      met = platform::FileExists(what);
    else {
      TRACE_SOURCE* source = SourceAt(config, what);
      if (kind == "mask")
        met = source != nullptr && source->dwLevelMask == value;
      else if (kind == "exists")
        met = source != nullptr;
      else if (kind == "gone")
        met = source == nullptr;
    }
    if (!met) return want;
  }
  return "";
}

// Holds the shared configuration (creating it when it is the first), says so
// in the file args[0], and ends with 0 once everything asked for holds.
CT_CHILD(ctl_watch) {
  CCommonTracerConfigEx config(true, true);
  if (!config.HasArea()) return 10;
  cttest::WriteFile(args.at(0), "ready");
  std::vector<std::string> wants(args.begin() + 1, args.end());
  std::string missing;
  if (cttest::WaitUntil([&] { return (missing = Unmet(config, wants)).empty(); }, 30000)) return 0;
  std::fprintf(stderr, "still waiting for %s\n", missing.c_str());
  return 1;
}

// Fills the source table to its last slot, then holds it until args[1] exists.
CT_CHILD(ctl_fill_table) {
  CCommonTracerConfigEx config(true, true);
  if (!config.HasArea()) return 10;
  const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::uint32_t used = 0, free = 0;
  for (int i = 0; config.GetSourceCounts(used, free) && free > 0; ++i) {
    char16_t key[4] = {u'K', static_cast<char16_t>(digits[i / 36]), static_cast<char16_t>(digits[i % 36]), 0};
    if (config.FindSource(nullptr, key, u"filler", true) == nullptr) return 11;
  }
  cttest::WriteFile(args.at(0), "ready");
  return cttest::WaitUntil([&] { return platform::FileExists(args.at(1)); }, 30000) ? 0 : 1;
}

// Holds an area whose links run in circles: PLT is its own next sibling and
// PLT\PMP names PLT as its first child. Ends once args[1] exists.
CT_CHILD(ctl_cyclic_area) {
  CCommonTracerConfigEx config(true, true);
  if (!config.HasArea()) return 10;
  TRACE_SOURCE* plant = config.FindSource(nullptr, u"PLT", u"Plant", true);
  TRACE_SOURCE* pump = config.FindSource(plant, u"PMP", u"Pump", true);
  if (plant == nullptr || pump == nullptr) return 11;
  std::uint32_t plant_id = GetSourceIndex(plant);
  plant->dwNextSibling = plant_id;
  pump->dwFirstChild = plant_id;
  cttest::WriteFile(args.at(0), "ready");
  return cttest::WaitUntil([&] { return platform::FileExists(args.at(1)); }, 30000) ? 0 : 1;
}

// A traced client: looks PLT\PMP up once through the library's client
// interface, then waits until Debug is enabled for it, without looking it up
// again. (The exported entry point belongs to the shared library; linked
// statically, the same process-wide writer is reached through its instance.)
CT_CHILD(ctl_traced_client) {
  CCommonTraceWriter* writer = GetTraceWriterInstance();
  TRACE_SOURCE* plant = writer->GetSource(u"PLT", nullptr);
  TRACE_SOURCE* pump = writer->GetSource(u"PMP", plant);
  if (writer->GetSourceId(plant) == 0 || writer->GetSourceId(pump) == writer->GetSourceId(plant)) return 3;
  if (writer->IsLevelEnabled(pump, TRACE_LEVEL_DEBUG)) return 4;
  cttest::WriteFile(args.at(0), "ready");
  return cttest::WaitUntil([&] { return writer->IsLevelEnabled(pump, TRACE_LEVEL_DEBUG); }, 30000) ? 0 : 1;
}

// A traced process that writes args[1] records (synchronously: they are in
// its log file when the call returns), says args[0] and holds on until
// args[2] exists.
CT_CHILD(ctl_records_then_hold) {
  CCommonTraceWriter* writer = GetTraceWriterInstance();
  for (int i = 0; i < std::stoi(args.at(1)); ++i)
    writer->Trace(nullptr, TRACE_LEVEL_ERROR, 0, i, u"", u"F", u"m");
  cttest::WriteFile(args.at(0), "ready");
  return cttest::WaitUntil([&] { return platform::FileExists(args.at(2)); }, 60000) ? 0 : 1;
}

// A client of the header-only layer, whose call sites keep what they looked
// up. PLT exists, PLT\PMP not yet: the pump's call site falls back to PLT.
// It must follow the tree as tracectl changes it: PLT\PMP added with Debug
// (args[1] is written once that is seen), then, once args[2] exists, PLT\PMP
// removed and its slot taken by NET\XYZ with Debug: the pump's call site is
// PLT's again, whose Debug is off, and the records are not NET\XYZ's.
CT_CHILD(ctl_macro_client) {
  auto pump_debug = [] { return CT_ENABLED("PLT\\PMP", TRACE_LEVEL_DEBUG); };
  // The id of the source a call site of the pump holds, kept as the macros keep it.
  auto pump_id = [] {
    static commontracer::detail::SourceCache cache;
    return commontracer::Writer()->GetSourceId(commontracer::detail::CachedSource(cache, "PLT/PMP"));
  };
  if (pump_debug()) return 3;
  const std::uint32_t plant = pump_id();
  if (plant == 0) return 4;
  cttest::WriteFile(args.at(0), "ready");
  if (!cttest::WaitUntil(pump_debug, 30000)) return 1;
  if (pump_id() == plant) return 5;
  cttest::WriteFile(args.at(1), std::to_string(pump_id()));
  if (!cttest::WaitUntil([&] { return platform::FileExists(args.at(2)); }, 30000)) return 6;
  if (pump_debug()) return 2;
  if (pump_id() != plant) return 7;
  return CT_ENABLED("NET/XYZ", TRACE_LEVEL_DEBUG) ? 0 : 8;
}

// Whether the diagnostic log of a process started now is on: 0 on, 1 off.
CT_CHILD(ctl_make_folder) { return platform::MakeDirectory(args.at(0), 0755) ? 0 : 1; }

CT_CHILD(ctl_log_on) { return support::CCommonTracerLog::Instance().IsEnabled() ? 0 : 1; }

// The application folder a new configuration resolves, in a process of its own.
CT_CHILD(ctl_app_folder) {
  CCommonTracerConfigEx config(true, false);
  return support::ToUtf8(config.GetAppPath()) == args.at(0) ? 0 : 1;
}

class TracectlTest : public cttest::RootedTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::FileExists(TracectlPath())) << "build the tracectl target first";
    app_ = root_ / "app";
    ASSERT_TRUE(platform::MakeDirectories(app_));
    ASSERT_TRUE(platform::MakeDirectories(root_ / "tmp"));
  }

  CtlRun Ctl(const std::vector<std::string>& args, const cttest::ChildOptions& options = {},
             const std::string& setup = "") {
    std::string base = root_ / ("ctl." + std::to_string(++runs_));
    CtlRun run;
    if (options.as_user.empty()) {
      int pid = platform::SpawnProcess("/bin/sh", ShellArgs(base + ".out", base + ".err", args, setup));
      run.code = pid > 0 ? cttest::WaitChild(pid) : -1;
    } else {
      std::vector<std::string> child_args = {cttest::CopyForAllUsers(TracectlPath(), root_.path()),
                                             base + ".out", base + ".err"};
      child_args.insert(child_args.end(), args.begin(), args.end());
      run.code = cttest::RunChild("ctl_run", child_args, options);
    }
    run.out = cttest::ReadFile(base + ".out");
    run.err = cttest::ReadFile(base + ".err");
    return run;
  }

  // Runs the commands at once, each in a process of its own, and waits for all.
  std::vector<CtlRun> CtlTogether(const std::vector<std::vector<std::string>>& commands) {
    std::vector<std::string> bases;
    std::vector<int> pids;
    for (const auto& args : commands) {
      bases.push_back(root_ / ("ctl." + std::to_string(++runs_)));
      pids.push_back(
          platform::SpawnProcess("/bin/sh", ShellArgs(bases.back() + ".out", bases.back() + ".err", args)));
    }
    std::vector<CtlRun> runs(commands.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      runs[i].code = pids[i] > 0 ? cttest::WaitChild(pids[i]) : -1;
      runs[i].out = cttest::ReadFile(bases[i] + ".out");
      runs[i].err = cttest::ReadFile(bases[i] + ".err");
    }
    return runs;
  }

  // Runs a command that must succeed.
  CtlRun Ok(const std::vector<std::string>& args) {
    CtlRun run = Ctl(args);
    EXPECT_EQ(run.code, 0) << args.at(0) << ": " << run.err << run.out;
    return run;
  }

  Json JsonOf(const std::vector<std::string>& args) {
    CtlRun run = Ok(args);
    Json json;
    std::string error;
    EXPECT_TRUE(ctltest::JsonReader::Parse(run.out, &json, &error)) << error << "\n" << run.out;
    return json;
  }

  // Starts a watching process and waits until it holds the area.
  int Watch(const std::vector<std::string>& wants) {
    std::string ready = root_ / ("ready." + std::to_string(++runs_));
    std::vector<std::string> args = {ready};
    args.insert(args.end(), wants.begin(), wants.end());
    int pid = cttest::SpawnChild("ctl_watch", args);
    EXPECT_TRUE(cttest::WaitUntil([&] { return platform::FileExists(ready); }, 30000));
    return pid;
  }

  // A process that holds the area until Release().
  int Hold() {
    stop_ = root_ / ("stop." + std::to_string(++runs_));
    return Watch({"file:" + stop_});
  }
  int Release(int pid) {
    cttest::WriteFile(stop_, "stop");
    return cttest::WaitChild(pid);
  }

  static bool AreaExists() {
    return platform::FileExists(platform::ObjectPath(kConfigGlobalName)) ||
           platform::FileExists(platform::ObjectPath(kConfigLocalName));
  }

  std::string SettingsFile() const { return support::ToUtf8(CCommonTracerConfigEx::GetSettingsFilePath()); }

  // The warnings of `status --json`, one a line.
  std::string Warnings() {
    std::string text;
    const Json status = JsonOf({"status", "--json"});
    for (const Json& warning : status["warnings"].items) text += warning.text + "\n";
    return text;
  }

  // Key path -> levels of every source of `sources --json`.
  std::map<std::string, std::string> Levels() {
    std::map<std::string, std::string> levels;
    Json sources = JsonOf({"sources", "--json"});
    for (const Json& source : sources["sources"].items) {
      levels[source["path"].text] = source["levels"].text;
    }
    return levels;
  }

  std::string app_;
  std::string stop_;
  int runs_ = 0;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(TracectlTest, LookingCreatesNothing) {
  CtlRun status = Ok({"status"});
  EXPECT_TRUE(Contains(status.out, "none (no traced process is running)")) << status.out;
  CtlRun sources = Ok({"sources"});
  EXPECT_TRUE(Contains(sources.out, "no stored tree")) << sources.out;
  EXPECT_TRUE(Contains(sources.out, "Trace Sources")) << sources.out;

  Json json = JsonOf({"status", "--json"});
  EXPECT_FALSE(json["area"]["exists"].boolean);
  EXPECT_TRUE(json["area"]["namespace"].IsNull());
  EXPECT_EQ(json["settings_from"].text, "defaults");
  const Json& settings = json["settings"];
  EXPECT_EQ(settings["output"].number, 1);
  EXPECT_EQ(settings["output_name"].text, "files");
  EXPECT_EQ(settings["files"].number, 10);
  EXPECT_EQ(settings["size"].number, 5000000);
  EXPECT_EQ(settings["queue"].number, 200);
  EXPECT_FALSE(settings["sync"].boolean);
  EXPECT_EQ(json["sources"]["used"].number, 1);
  EXPECT_EQ(json["sources"]["free"].number, 1023);

  JsonOf({"sources", "--json"});
  EXPECT_FALSE(AreaExists());
  EXPECT_FALSE(platform::FileExists(SettingsFile()));
  EXPECT_FALSE(platform::FileExists(platform::UserRegistryFile())) << "no registry key is created";
  EXPECT_FALSE(platform::FileExists(platform::MachineRegistryFile()));
}

// After a traced process has ended, looking changes nothing: not the
// diagnostic log it wrote, not the registry stores, not the area.
TEST_F(TracectlTest, LookingAfterATracedProcessChangesNothing) {
  Ok({"register", app_});
  Ok({"add", "PLT", "Plant"});
  Ok({"log", "on"});
  EXPECT_EQ(Release(Hold()), 0);
  ASSERT_TRUE(cttest::WaitUntil([] { return !AreaExists(); }));
  const std::string log_file = root_ / "tmp/Log/TRACER/ComonTracerConfig.log";
  const std::vector<std::string> files = {log_file, platform::UserRegistryFile(),
                                          platform::MachineRegistryFile(), app_ + "/traceconfig.dat"};
  std::vector<std::string> before;
  for (const std::string& file : files) before.push_back(cttest::ReadFile(file));
  ASSERT_TRUE(Contains(before[0], "CCommonTracerConfigEx::Access()")) << "the traced process logged";
  for (const auto& look : std::vector<std::vector<std::string>>{
           {"status"}, {"status", "--json"}, {"sources"}, {"sources", "--json"}}) {
    Ok(look);
  }
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(cttest::ReadFile(files[i]), before[i]) << files[i];
  EXPECT_FALSE(AreaExists());
}

// Without an area, a change that fails and says so leaves both registry
// stores as they were: no key is made, not even an empty one. Once with no
// store at all, once with a user store that holds the registration.
TEST_F(TracectlTest, FailedChangesWithoutAnAreaLeaveTheRegistryAlone) {
  const std::vector<std::vector<std::string>> failing = {
      {"add", "NOP/ABC", "Name"},      {"remove", "NOP"},
      {"level", "NOP", "+D"},          {"level", "/", "+D", "--live"},
      {"set", "files", "9", "--live"},
  };
  const std::string user = platform::UserRegistryFile(), machine = platform::MachineRegistryFile();
  for (bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "registered" : "no store");
    if (registered) Ok({"register", app_});
    const std::string user_before = cttest::ReadFile(user);
    for (const auto& args : failing) {
      CtlRun run = Ctl(args);
      EXPECT_EQ(run.code, 1) << args[0] << ": " << run.err;
      EXPECT_EQ(cttest::ReadFile(user), user_before) << args[0] << " " << args[1];
      EXPECT_FALSE(platform::FileExists(machine)) << args[0] << " " << args[1];
      EXPECT_EQ(platform::FileExists(user), registered) << args[0] << " " << args[1];
    }
  }
  EXPECT_FALSE(AreaExists());
}

// A change lock whose mutex cannot be opened (here a folder stands under
// both of its names) is not reported as held by another process: the
// refusal says it cannot be opened, names its files and comes at once.
TEST_F(TracectlTest, AChangeLockThatCannotBeOpenedIsNotCalledHeld) {
  Ok({"register", app_});
  Ok({"add", "PLT", "Plant"});
  const std::string tree = cttest::ReadFile(app_ + "/traceconfig.dat");
  const std::string global = platform::ObjectPath(kConfigMutexGlobalName);
  const std::string local = platform::ObjectPath(kConfigMutexLocalName);
  platform::RemoveFile(global);
  ASSERT_TRUE(platform::MakeDirectory(global, 0755));
  ASSERT_TRUE(platform::MakeDirectory(platform::LocalObjectFolder(), 0700));
  platform::RemoveFile(local);
  ASSERT_TRUE(platform::MakeDirectory(local, 0700));
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "with an area" : "without an area");
    int holder = shared ? Hold() : 0;
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"add", "NEW", "New"}, {"level", "PLT", "+D"}}) {
      CtlRun run = Ctl(args);
      EXPECT_EQ(run.code, 1) << args[0] << ": " << run.out;
      EXPECT_TRUE(Contains(run.err, "the lock under which the source tree is changed cannot be opened"))
          << run.err;
      EXPECT_TRUE(Contains(run.err, local)) << run.err;
      EXPECT_TRUE(Contains(run.err, "nothing was changed")) << run.err;
      EXPECT_FALSE(Contains(run.err, "another process holds it")) << run.err;
    }
    EXPECT_EQ(cttest::ReadFile(app_ + "/traceconfig.dat"), tree);
    if (shared) {
      EXPECT_EQ(Levels()["PLT"], "EW----");
      EXPECT_EQ(Release(holder), 0);
    }
  }
}

// A stored tree that could not be loaded is not replaced by a change of the
// tree that started without it: refused, or with --force kept aside first.
TEST_F(TracectlTest, AnUnusableStoredTreeIsNeverOverwritten) {
  Ok({"register", app_});
  Ok({"add", "PLT", "Plant"});
  const std::string file = app_ + "/traceconfig.dat";
  std::string newer = cttest::ReadFile(file);
  ASSERT_EQ(newer.size(), 164020u);
  newer[36] = 2;  // version 2
  struct Case {
    const char* what;
    std::string bytes;
    const char* problem;
  } cases[] = {
      {"version 2", newer, "it has version 2, not 1"},
      {"a bad signature", "XRACE" + newer.substr(5), "it is not a trace configuration file"},
      {"zero length", "", "it is too short to hold a header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cttest::WriteFile(file, c.bytes);
    int holder = Hold();  // its area starts with the root alone
    EXPECT_EQ(JsonOf({"sources", "--json"})["used"].number, 1);
    Json status = JsonOf({"status", "--json"});
    ASSERT_FALSE(status["warnings"].items.empty());
    EXPECT_TRUE(Contains(status["warnings"].items.back().text,
                         "The stored tree " + file + " cannot be used (" + c.problem + ")"));
    EXPECT_FALSE(Contains(Ok({"status"}).out, "No warnings.")) << "status notes it and warns";
    for (const auto& edit :
         std::vector<std::vector<std::string>>{{"add", "NEW", "New"}, {"level", "/", "+D"}, {"save"}}) {
      CtlRun refused = Ctl(edit);
      EXPECT_EQ(refused.code, 1) << edit[0];
      EXPECT_TRUE(Contains(refused.err, "Nothing was changed")) << refused.err;
      EXPECT_TRUE(Contains(refused.err, "--force")) << refused.err;
    }
    EXPECT_EQ(cttest::ReadFile(file), c.bytes);
    EXPECT_EQ(JsonOf({"sources", "--json"})["used"].number, 1) << "refused before changing the area";

    CtlRun forced = Ok({"add", "NEW", "New", "--force"});
    EXPECT_TRUE(
        Contains(forced.out, "Kept the stored tree that could not be used as " + file + ".unreadable-"))
        << forced.out;
    EXPECT_TRUE(Contains(forced.out, "Stored: yes, in " + file)) << forced.out;
    std::string kept;
    for (const std::string& name : platform::ListDirectory(app_)) {
      if (name.rfind("traceconfig.dat.unreadable-", 0) == 0) kept = app_ + "/" + name;
    }
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(cttest::ReadFile(kept), c.bytes) << "kept as it was";
    platform::RemoveFile(kept);
    EXPECT_EQ(cttest::ReadFile(file).size(), 164020u);
    Ok({"remove", "NEW"});
    EXPECT_EQ(Release(holder), 0);
    ASSERT_TRUE(cttest::WaitUntil([] { return !AreaExists(); }));
  }
}

TEST_F(TracectlTest, SettingsReachRunningProcessesAndHoldAfterTheAreaIsGone) {
  Ok({"register", app_});
  const std::vector<std::string> wants = {"output=2", "files=5", "size=20000000", "queue=300", "sync=1"};
  int watcher = Watch(wants);
  const std::vector<std::vector<std::string>> sets = {
      {"set", "output", "ring"}, {"set", "files", "5"}, {"set", "size", "20M"},
      {"set", "queue", "300"},   {"set", "sync", "on"},
  };
  for (const auto& set : sets) {
    CtlRun run = Ok(set);
    EXPECT_TRUE(Contains(run.out, "Running processes: they use it at once (the global shared area)"))
        << run.out;
    EXPECT_TRUE(Contains(run.out, "Stored: yes, in " + SettingsFile())) << run.out;
  }
  CtlRun files = Ctl({"set", "files", "5"});
  EXPECT_TRUE(Contains(files.out, "files is 5 (unchanged)")) << files.out;
  EXPECT_EQ(cttest::WaitChild(watcher), 0);

  ASSERT_TRUE(cttest::WaitUntil([] { return !AreaExists(); }));
  Json json = JsonOf({"status", "--json"});
  EXPECT_FALSE(json["area"]["exists"].boolean);
  EXPECT_EQ(json["settings_from"].text, "settings file");
  EXPECT_EQ(json["settings"]["output"].number, 2);
  EXPECT_EQ(json["settings"]["size"].number, 20000000);
  EXPECT_TRUE(json["settings"]["sync"].boolean);
  // A process that creates the area afresh starts with every stored value.
  EXPECT_EQ(cttest::WaitChild(Watch(wants)), 0);
}

// Values whose bytes hold 0x1A (26, 0x1A0000) are stored and read back as
// they are, and on/off words are taken in any case.
TEST_F(TracectlTest, EveryValueAndSpellingIsStoredAndTaken) {
  Ok({"register", app_});
  for (const auto& set : std::vector<std::vector<std::string>>{{"set", "queue", "26"},
                                                               {"set", "size", "1703936"},
                                                               {"set", "sync", "ON"},
                                                               {"set", "output", "Ring"}}) {
    CtlRun run = Ok(set);
    EXPECT_TRUE(Contains(run.out, "Stored: yes, in " + SettingsFile())) << run.out << run.err;
  }
  Json status = JsonOf({"status", "--json"});
  EXPECT_EQ(status["settings"]["queue"].number, 26);
  EXPECT_EQ(status["settings"]["size"].number, 1703936);
  EXPECT_TRUE(status["settings"]["sync"].boolean);
  EXPECT_EQ(cttest::WaitChild(Watch({"queue=26", "size=1703936", "sync=1", "output=2"})), 0)
      << "a new area starts with them";
  Ok({"set", "sync", "Off"});
  EXPECT_FALSE(JsonOf({"status", "--json"})["settings"]["sync"].boolean);
}

// An empty "Path" is no folder, for tracectl as for the library: the next
// place is used, and the tree never goes to /traceconfig.dat.
TEST_F(TracectlTest, AnEmptyPathValueCountsAsNone) {
  {
    support::CCommonRegistry key;
    ASSERT_TRUE(key.Open(support::HKEY_CURRENT_USER, kTracerKey, true, true));
    ASSERT_TRUE(key.SetString(u"Path", u""));
  }
  const std::string fallback_app = root_ / "var/lib/Vandrel/Automation";
  ASSERT_TRUE(platform::MakeDirectories(fallback_app));
  Json status = JsonOf({"status", "--json"});
  EXPECT_EQ(status["application_folder"]["path"].text, fallback_app);
  EXPECT_EQ(status["application_folder"]["from"].text, "default");
  Ok({"register", app_});
  EXPECT_EQ(JsonOf({"status", "--json"})["application_folder"]["from"].text, "registration");
  CtlRun add = Ok({"add", "PLT", "Plant"});
  EXPECT_TRUE(Contains(add.out, "Stored: yes, in " + app_ + "/traceconfig.dat.")) << add.out;
  EXPECT_EQ(cttest::RunChild("ctl_app_folder", {app_}), 0) << "the library agrees";
}

TEST_F(TracectlTest, SetWithoutAnAreaChangesTheStoredSettings) {
  CtlRun run = Ok({"set", "files", "7"});
  EXPECT_TRUE(Contains(run.out, "files: 10 -> 7.")) << run.out;
  EXPECT_TRUE(Contains(run.out, "Running processes: none affected")) << run.out;
  EXPECT_TRUE(Contains(run.out, "Stored: yes")) << run.out;
  EXPECT_FALSE(AreaExists());
  EXPECT_EQ(cttest::WaitChild(Watch({"files=7"})), 0);

  std::string stored = cttest::ReadFile(SettingsFile());
  CtlRun live = Ctl({"set", "files", "9", "--live"});
  EXPECT_EQ(live.code, 1);
  EXPECT_TRUE(Contains(live.err, "no traced process is running")) << live.err;
  EXPECT_TRUE(Contains(live.err, "Leave out --live")) << live.err;
  EXPECT_EQ(cttest::ReadFile(SettingsFile()), stored);
}

TEST_F(TracectlTest, LiveChangesTheAreaOnly) {
  Ok({"set", "queue", "250"});
  int watcher = Watch({"queue=300"});
  CtlRun run = Ok({"set", "queue", "300", "--live"});
  EXPECT_TRUE(Contains(run.out, "they use it at once")) << run.out;
  EXPECT_TRUE(Contains(run.out, "Stored: no (--live)")) << run.out;
  EXPECT_TRUE(Contains(run.out, "queue 250 (from the settings file")) << run.out;
  EXPECT_EQ(cttest::WaitChild(watcher), 0);

  ASSERT_TRUE(cttest::WaitUntil([] { return !AreaExists(); }));
  Json json = JsonOf({"status", "--json"});
  EXPECT_EQ(json["settings"]["queue"].number, 250);
}

bool SameBlock(const TRACE_CONFIG_SETTINGS& a, const TRACE_CONFIG_SETTINGS& b) {
  return a.nOutputIndex == b.nOutputIndex && a.dwFileCount == b.dwFileCount &&
         a.dwMaxFileSize == b.dwMaxFileSize && a.dwQueueLimit == b.dwQueueLimit &&
         a.bSynchronous == b.bSynchronous;
}

std::string BlockText(const TRACE_CONFIG_SETTINGS& b) {
  return std::to_string(b.nOutputIndex) + "," + std::to_string(b.dwFileCount) + "," +
         std::to_string(b.dwMaxFileSize) + "," + std::to_string(b.dwQueueLimit) + "," +
         std::to_string(b.bSynchronous);
}

// The user registry's "SettingsEx", when it holds a whole block.
bool UserRegistryBlock(TRACE_CONFIG_SETTINGS* block) {
  support::CCommonRegistry key;
  std::u16string path = std::u16string(kTracerKey) + u"\\" + kTracerSettingsSubKey;
  std::uint32_t size = sizeof *block;
  return key.Open(support::HKEY_CURRENT_USER, path.c_str(), false, false) &&
         key.GetBinary(kTracerSettingsValue, block, size) && size == sizeof *block;
}

// Five `set` commands at once, each of another field: every one says its
// value is stored, and it is, in the settings file, in the user registry
// and (with an area) in the area, beside the other four.
TEST_F(TracectlTest, SimultaneousSetsEachStoreTheirField) {
  Ok({"register", app_});
  constexpr int kRounds = 8;
  for (bool with_area : {false, true}) {
    SCOPED_TRACE(with_area ? "with an area" : "without an area");
    int holder = with_area ? Hold() : 0;
    int refused = 0, lost_in_file = 0, lost_in_registry = 0, lost_in_area = 0;
    for (int round = 0; round < kRounds; ++round) {
      const TRACE_CONFIG_SETTINGS want{round % 3,
                                       static_cast<std::uint32_t>(20 + round),
                                       static_cast<std::uint32_t>(7000000 + round),
                                       static_cast<std::uint32_t>(300 + round),
                                       static_cast<std::uint8_t>((round + 1) % 2),
                                       {0, 0, 0}};
      std::vector<CtlRun> runs = CtlTogether({{"set", "output", std::to_string(want.nOutputIndex)},
                                              {"set", "files", std::to_string(want.dwFileCount)},
                                              {"set", "size", std::to_string(want.dwMaxFileSize)},
                                              {"set", "queue", std::to_string(want.dwQueueLimit)},
                                              {"set", "sync", want.bSynchronous ? "on" : "off"}});
      for (const CtlRun& run : runs) {
        if (run.code != 0 || !Contains(run.out, "Stored: yes, in " + SettingsFile())) {
          ++refused;
          ADD_FAILURE() << "round " << round << ": exit " << run.code << "\n" << run.out << run.err;
        }
      }
      TRACE_CONFIG_SETTINGS in_file{}, in_registry{};
      if (!CCommonTracerConfigEx::ReadSettingsFile(in_file) || !SameBlock(in_file, want)) {
        ++lost_in_file;
        ADD_FAILURE() << "round " << round << ": the file holds " << BlockText(in_file) << ", not "
                      << BlockText(want);
      }
      if (!UserRegistryBlock(&in_registry) || !SameBlock(in_registry, want)) {
        ++lost_in_registry;
        ADD_FAILURE() << "round " << round << ": the registry holds " << BlockText(in_registry) << ", not "
                      << BlockText(want);
      }
      if (with_area) {
        CCommonTracerConfigEx area(true, false, true);
        ASSERT_TRUE(area.Open());
        const TRACE_CONFIG_SETTINGS live{area.GetOutputIndex(),
                                         area.GetFileCount(),
                                         area.GetMaxFileSize(),
                                         area.GetQueueLimit(),
                                         static_cast<std::uint8_t>(area.IsSynchronous() ? 1 : 0),
                                         {0, 0, 0}};
        if (!SameBlock(live, want)) ++lost_in_area;
      }
    }
    EXPECT_EQ(refused, 0) << "commands of " << 5 * kRounds << " that did not say their value is stored";
    EXPECT_EQ(lost_in_file, 0) << "rounds of " << kRounds << " whose file lacks a value";
    EXPECT_EQ(lost_in_registry, 0) << "rounds of " << kRounds << " whose registry value lacks a value";
    EXPECT_EQ(lost_in_area, 0) << "rounds of " << kRounds << " whose area lacks a value";
    if (with_area) {
      EXPECT_EQ(Release(holder), 0);
      ASSERT_TRUE(cttest::WaitUntil([] { return !AreaExists(); }));
    }
  }
}

// `set` killed at any moment leaves the settings file as it was or as it
// is to be, never empty or short; nor a file of its own behind once the
// next `set` has run. A new area then starts with the stored value.
TEST_F(TracectlTest, AKilledSetLeavesTheSettingsFileWhole) {
  Ok({"register", app_});
  Ok({"set", "queue", "333"});
  const std::string whole = cttest::ReadFile(SettingsFile());
  ASSERT_EQ(whole.size(), 21u);
  // The kill falls anywhere within a whole run, whatever this machine's pace.
  const auto start = std::chrono::steady_clock::now();
  Ok({"set", "queue", "333"});
  const auto run_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> delay_us(0, run_us + run_us / 4);
  constexpr int kKills = 400;
  int damaged = 0;
  for (int i = 0; i < kKills; ++i) {
    int pid = platform::SpawnProcess("/bin/sh", ShellArgs("/dev/null", "/dev/null", {"set", "queue", "333"}));
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    platform::KillProcess(pid, platform::kSigKill);
    cttest::WaitChild(pid);
    if (cttest::ReadFile(SettingsFile()) != whole) ++damaged;
  }
  EXPECT_EQ(damaged, 0) << "kills of " << kKills << " that left the file other than whole (seed " << seed
                        << ")";
  Ok({"set", "queue", "333"});
  for (const std::string& name :
       platform::ListDirectory(support::ToUtf8(CCommonTracerConfigEx::GetSettingsFolder()))) {
    EXPECT_TRUE(name == "Settings.dat" || name == "Settings.dat.lock") << name << " left behind";
  }
  EXPECT_EQ(cttest::WaitChild(Watch({"queue=333"})), 0);
}

TEST_F(TracectlTest, TreeEditsAreStoredAndReachRunningProcesses) {
  Ok({"register", app_});
  CtlRun add = Ok({"add", "PLT", "Plant"});
  EXPECT_TRUE(Contains(add.out, "Added PLT \"Plant\" with the levels EW---- (id 1).")) << add.out;
  EXPECT_TRUE(Contains(add.out, "Running processes: none affected")) << add.out;
  EXPECT_TRUE(Contains(add.out, "Stored: yes, in " + app_ + "/traceconfig.dat.")) << add.out;
  Ok({"add", "PLT/PMP", "Pump \"manager\" \\ \xC3\x9C"});
  Ok({"add", "OLD", "Old"});
  CtlRun level = Ok({"level", "PLT\\PMP", "+D", "-W"});
  EXPECT_TRUE(Contains(level.out, "PLT\\PMP  EW----  ->  E---D-")) << level.out;

  Json json = JsonOf({"sources", "--json"});
  EXPECT_EQ(json["tree_from"].text, "file");
  EXPECT_EQ(json["file"].text, app_ + "/traceconfig.dat");
  ASSERT_EQ(json["sources"].items.size(), 4u);
  const Json& pump = json["sources"].items[2];
  EXPECT_EQ(pump["path"].text, "PLT\\PMP");
  EXPECT_EQ(pump["key"].text, "PMP");
  EXPECT_EQ(pump["name"].text, "Pump \"manager\" \\ \xC3\x9C");
  EXPECT_EQ(pump["levels"].text, "E---D-");
  EXPECT_EQ(pump["mask"].number, 0x11);
  EXPECT_EQ(pump["id"].number, 2);
  EXPECT_EQ(pump["parent"].number, 1);
  EXPECT_TRUE(json["sources"].items[0]["parent"].IsNull());
  EXPECT_EQ(json["sources"].items[0]["name"].text, "Trace Sources");

  // A process that created the area from the stored tree sees each change at once.
  int watcher = Watch({"mask:PLT/PMP=7", "exists:PLT/NEW", "gone:OLD"});
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"level", "PLT/PMP", "EWI"}, {"add", "PLT/NEW", "New"}, {"remove", "OLD"}}) {
    CtlRun run = Ok(args);
    EXPECT_TRUE(Contains(run.out, "Running processes: they see the change at once")) << run.out;
    EXPECT_TRUE(Contains(run.out, "Stored: yes, in " + app_ + "/traceconfig.dat.")) << run.out;
  }
  EXPECT_EQ(cttest::WaitChild(watcher), 0);

  ASSERT_TRUE(cttest::WaitUntil([] { return !AreaExists(); }));
  auto levels = Levels();
  EXPECT_EQ(levels, (std::map<std::string, std::string>{
                        {"", "EW----"}, {"PLT", "EW----"}, {"PLT\\PMP", "EWI---"}, {"PLT\\NEW", "EW----"}}));
  CtlRun text = Ok({"sources"});
  EXPECT_TRUE(Contains(text.out, "Pump \"manager\" \\ \xC3\x9C  EWI---   2\n")) << text.out;
}

TEST_F(TracectlTest, TracedClientPicksUpALevelChangeWithoutRestart) {
  Ok({"register", app_});
  Ok({"add", "PLT", "Plant"});
  Ok({"add", "PLT/PMP", "Pump manager"});
  std::string ready = root_ / "client.ready";
  int client = cttest::SpawnChild("ctl_traced_client", {ready});
  ASSERT_TRUE(cttest::WaitUntil([&] { return platform::FileExists(ready); }, 30000));
  CtlRun run = Ok({"level", "PLT/PMP", "+D"});
  EXPECT_TRUE(Contains(run.out, "they see the change at once")) << run.out;
  EXPECT_EQ(cttest::WaitChild(client), 0);
}

TEST_F(TracectlTest, ClientCallSitesFollowAddedRemovedAndReusedSources) {
  Ok({"register", app_});
  Ok({"add", "PLT", "Plant"});
  Ok({"add", "NET", "Network"});
  const std::string ready = root_ / "client.ready", seen = root_ / "client.seen", go = root_ / "client.go";
  int client = cttest::SpawnChild("ctl_macro_client", {ready, seen, go});
  ASSERT_TRUE(cttest::WaitUntil([&] { return platform::FileExists(ready); }, 30000));
  CtlRun add = Ok({"add", "PLT/PMP", "Pump"});
  EXPECT_TRUE(Contains(add.out, "they see the change at once")) << add.out;
  Ok({"level", "PLT/PMP", "+D"});
  ASSERT_TRUE(cttest::WaitUntil([&] { return platform::FileExists(seen); }, 30000));
  const std::string pump_id = cttest::ReadFile(seen);
  Ok({"remove", "PLT/PMP"});
  CtlRun reuse = Ok({"add", "NET/XYZ", "Other"});
  EXPECT_TRUE(Contains(reuse.out, "(id " + pump_id + ")")) << "the pump's slot is reused: " << reuse.out;
  Ok({"level", "NET/XYZ", "+D"});
  cttest::WriteFile(go, "go");
  EXPECT_EQ(cttest::WaitChild(client), 0);
}

TEST_F(TracectlTest, RecursiveLevelsCoverTheSubtreeOnly) {
  Ok({"register", app_});
  for (const auto& add : std::vector<std::vector<std::string>>{
           {"add", "PLT", "Plant"}, {"add", "PLT/A", "A"}, {"add", "PLT/A/B", "B"}, {"add", "Q", "Q"}}) {
    Ok(add);
  }
  CtlRun run = Ok({"level", "PLT", "+H", "--recursive"});
  EXPECT_TRUE(Contains(run.out, "PLT\\A\\B")) << run.out;
  EXPECT_EQ(Levels(), (std::map<std::string, std::string>{{"", "EW----"},
                                                          {"PLT", "EW---H"},
                                                          {"PLT\\A", "EW---H"},
                                                          {"PLT\\A\\B", "EW---H"},
                                                          {"Q", "EW----"}}));
  Ok({"level", "/", "-"});  // the root alone
  EXPECT_EQ(Levels()[""], "------");
  EXPECT_EQ(Levels()["PLT"], "EW---H");
}

TEST_F(TracectlTest, LinksInCirclesAreWalkedOnce) {
  std::string ready = root_ / "cyclic.ready";
  std::string stop = root_ / "cyclic.stop";
  int holder = cttest::SpawnChild("ctl_cyclic_area", {ready, stop});
  ASSERT_TRUE(cttest::WaitUntil([&] { return platform::FileExists(ready); }, 30000));
  Json json = JsonOf({"sources", "--json"});
  std::vector<std::string> paths;
  for (const Json& source : json["sources"].items) paths.push_back(source["path"].text);
  EXPECT_EQ(paths, (std::vector<std::string>{"", "PLT", "PLT\\PMP"}));
  CtlRun run = Ok({"level", "/", "+D", "--recursive", "--live"});
  EXPECT_EQ(Levels(),
            (std::map<std::string, std::string>{{"", "EW--D-"}, {"PLT", "EW--D-"}, {"PLT\\PMP", "EW--D-"}}));
  // PMP's child link names its parent: an ancestor is never part of a subtree.
  run = Ok({"level", "PLT/PMP", "+H", "--recursive", "--live"});
  EXPECT_EQ(Levels(),
            (std::map<std::string, std::string>{{"", "EW--D-"}, {"PLT", "EW--D-"}, {"PLT\\PMP", "EW--DH"}}))
      << run.out;
  // The list below the root never ends: a new source cannot be linked there,
  // which is no full table (3 of 1024 slots are used).
  CtlRun add = Ctl({"add", "NEW", "New", "--live"});
  EXPECT_EQ(add.code, 1);
  EXPECT_FALSE(Contains(add.err, "full")) << add.err;
  EXPECT_TRUE(Contains(add.err, "the sources below the root are linked in a circle")) << add.err;
  EXPECT_EQ(JsonOf({"sources", "--json"})["used"].number, 3) << "the slot taken for it is given back";
  cttest::WriteFile(stop, "stop");
  EXPECT_EQ(cttest::WaitChild(holder), 0);
}

// Removes of siblings, all at once: each takes its own source out and nothing
// else, the tree keeps no slot that nothing leads to, and the stored tree
// ends as the area does. With an area, and on the stored tree alone.
TEST_F(TracectlTest, SimultaneousRemovesOfSiblingsLoseNothing) {
  Ok({"register", app_});
  const int kSiblings = 16;
  for (bool with_area : {true, false}) {
    SCOPED_TRACE(with_area ? "with an area" : "the stored tree alone");
    Ok({"add", "PLT", "Plant"});
    for (int i = 0; i < kSiblings; ++i) Ok({"add", "PLT/S" + std::to_string(10 + i), "sibling"});
    int holder = with_area ? Hold() : 0;
    std::vector<int> pids;
    std::vector<std::string> errs;
    for (int i = 0; i < kSiblings; ++i) {
      std::string base = root_ / ("rm." + std::to_string(++runs_));
      errs.push_back(base + ".err");
      pids.push_back(platform::SpawnProcess(
          "/bin/sh", ShellArgs(base + ".out", base + ".err", {"remove", "PLT/S" + std::to_string(10 + i)})));
    }
    int failures = 0;
    for (std::size_t i = 0; i < pids.size(); ++i) {
      if (cttest::WaitChild(pids[i]) != 0) {
        ++failures;
        ADD_FAILURE() << cttest::ReadFile(errs[i]);
      }
    }
    Json area = JsonOf({"sources", "--json"});
    const int leaked = static_cast<int>(area["used"].number) - static_cast<int>(area["sources"].items.size());
    if (with_area) {
      EXPECT_EQ(Release(holder), 0);
      ASSERT_TRUE(cttest::WaitUntil([] { return !AreaExists(); }));
    }
    Json stored = JsonOf({"sources", "--json"});
    std::printf("%s: %d of %d removes failed, %d slots leaked, %d sources in the stored tree\n",
                with_area ? "with an area" : "stored tree", failures, kSiblings, leaked,
                static_cast<int>(stored["sources"].items.size()));
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(leaked, 0);
    EXPECT_TRUE(area["unreachable"].items.empty());
    EXPECT_EQ(stored["sources"].items.size(), 2u) << "the root and PLT";
    EXPECT_EQ(stored["used"].number, 2);
    Ok({"remove", "PLT"});
  }
}

// Holds an area in which a source's slot is in use but unlinked, as a process
// that ended in the middle of a change leaves it. Ends once args[1] exists.
CT_CHILD(ctl_leaky_area) {
  CCommonTracerConfigEx config(true, true);
  if (!config.HasArea()) return 10;
  TRACE_SOURCE* plant = config.FindSource(nullptr, u"PLT", u"Plant", true);
  TRACE_SOURCE* lost = config.FindSource(plant, u"LST", u"Lost", true);
  config.FindSource(lost, u"SUB", u"Below it", true);
  if (!plant->RemoveChild(lost)) return 11;  // unlinked, its slot and its child's kept
  cttest::WriteFile(args.at(0), "ready");
  return cttest::WaitUntil([&] { return platform::FileExists(args.at(1)); }, 30000) ? 0 : 1;
}

TEST_F(TracectlTest, SlotsThatNoSourceLeadsToAreShownAndRepaired) {
  Ok({"register", app_});
  const std::string ready = root_ / "leaky.ready", stop = root_ / "leaky.stop";
  int holder = cttest::SpawnChild("ctl_leaky_area", {ready, stop});
  ASSERT_TRUE(cttest::WaitUntil([&] { return platform::FileExists(ready); }, 30000));
  Json json = JsonOf({"sources", "--json"});
  EXPECT_EQ(json["used"].number, 4);
  ASSERT_EQ(json["unreachable"].items.size(), 2u);
  EXPECT_EQ(json["unreachable"].items[0].number, 2);
  EXPECT_EQ(json["unreachable"].items[1].number, 3);
  CtlRun text = Ok({"sources"});
  EXPECT_TRUE(Contains(text.out, "2 slots are in use, but no source of the tree leads to them (ids 2, 3)"))
      << text.out;
  EXPECT_TRUE(Contains(text.out, "'tracectl repair' releases them")) << text.out;
  Json status = JsonOf({"status", "--json"});
  ASSERT_FALSE(status["warnings"].items.empty());
  EXPECT_TRUE(Contains(status["warnings"].items.back().text, "no source of the tree leads to them"));

  CtlRun repair = Ok({"repair"});
  EXPECT_TRUE(Contains(repair.out, "Released 2 slots that no source of the tree led to (ids 2, 3)."))
      << repair.out;
  EXPECT_TRUE(Contains(repair.out, "Stored: yes")) << repair.out;
  json = JsonOf({"sources", "--json"});
  EXPECT_EQ(json["used"].number, 2);
  EXPECT_TRUE(json["unreachable"].items.empty());
  CtlRun again = Ok({"repair"});
  EXPECT_TRUE(Contains(again.out, "Nothing to repair")) << again.out;
  cttest::WriteFile(stop, "stop");
  EXPECT_EQ(cttest::WaitChild(holder), 0);
}

// Takes the root out of the area that another process holds, as a damaged
// file or an outside editor leaves it: slot 0 no longer in use, its bytes
// and every other slot as they were.
CT_CHILD(ctl_drop_root) {
  CCommonTracerConfigEx config(true, true);
  if (!config.HasArea() || config.GetSourceTable() == nullptr) return 10;
  return config.GetSourceTable()->UpdateSlot(0, CCommonAllocationTable::kRelease) ? 0 : 11;
}

// A client of the header-only layer that starts while the area has no root:
// its call site for args[1] (a key path) finds the level args[2] off, says
// args[0], and must see it come on once the tree is back, without a restart.
CT_CHILD(ctl_rootless_client) {
  const std::string path = args.at(1);
  const std::uint32_t level = static_cast<std::uint32_t>(std::stoul(args.at(2)));
  auto on = [&] { return CT_ENABLED(path, level); };
  if (on()) return 3;
  // args[3] "errors": the Error records of the path are kept from the start.
  if (args.size() > 3 && !CT_ENABLED(path, TRACE_LEVEL_ERROR)) return 4;
  cttest::WriteFile(args.at(0), "ready");
  return cttest::WaitUntil(on, 30000) ? 0 : 1;
}

// A stored tree without a root (slot 0 not in use) has nothing a lookup can
// find, so it is no tree to load: processes start with the root alone, it is
// said, and it is kept aside before anything is stored over it.
TEST_F(TracectlTest, AStoredTreeWithoutARootIsNotLoaded) {
  Ok({"register", app_});
  Ok({"add", "PLT", "Plant"});
  const std::string file = app_ + "/traceconfig.dat";
  const std::string good = cttest::ReadFile(file);
  ASSERT_EQ(good.size(), 164020u);
  std::string bit_cleared = good;
  bit_cleared[44] = static_cast<char>(bit_cleared[44] & ~1);  // slot 0 free, PLT in use
  struct Case {
    const char* what;
    std::string bytes;
    const char* problem;
  } cases[] = {
      {"the header alone", good.substr(0, 40), "it has 40 bytes, not 164020"},
      {"the root's slot free", bit_cleared, "it holds no root source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cttest::WriteFile(file, c.bytes);
    // Errors of every source reach the root's mask in a new area.
    const std::string ready = root_ / ("client.ready." + std::to_string(++runs_));
    int client = cttest::SpawnChild("ctl_rootless_client",
                                    {ready, "PLT/XYZ", std::to_string(TRACE_LEVEL_DEBUG), "errors"});
    ASSERT_TRUE(cttest::WaitUntil([&] { return platform::FileExists(ready); }, 30000))
        << "the client ended with " << cttest::WaitChild(client);
    Json sources = JsonOf({"sources", "--json"});
    EXPECT_EQ(sources["used"].number, 1) << "the root alone";
    EXPECT_TRUE(sources["unreachable"].items.empty());
    const std::string warnings = Warnings();
    EXPECT_TRUE(Contains(warnings, "The stored tree " + file + " cannot be used (" + c.problem)) << warnings;
    EXPECT_TRUE(Contains(warnings, "processes that create the area start with the root alone")) << warnings;
    CtlRun load = Ctl({"load"});
    EXPECT_EQ(load.code, 1);
    EXPECT_TRUE(Contains(load.err, c.problem)) << load.err;
    CtlRun save = Ctl({"save"});
    EXPECT_EQ(save.code, 1);
    EXPECT_TRUE(Contains(save.err, "--force")) << save.err;
    EXPECT_TRUE(cttest::ReadFile(file) == c.bytes) << "unchanged";

    CtlRun forced = Ok({"save", "--force"});
    EXPECT_TRUE(
        Contains(forced.out, "Kept the stored tree that could not be used as " + file + ".unreadable-"))
        << forced.out;
    EXPECT_FALSE(Contains(Warnings(), "stored tree")) << Warnings();
    Ok({"add", "NEW", "New"});
    Ok({"level", "/", "+D"});  // the client's path ends at the root
    EXPECT_EQ(cttest::WaitChild(client), 0);
    for (const std::string& name : platform::ListDirectory(app_)) {
      if (name.rfind("traceconfig.dat.unreadable-", 0) == 0) platform::RemoveFile(app_ + "/" + name);
    }
    ASSERT_TRUE(cttest::WaitUntil([] { return !AreaExists(); }));
    cttest::WriteFile(file, good);
  }
}

// An area that lost its root (an outside editor, a damaged area) says so;
// 'tracectl load' and 'tracectl repair' each bring the tree back, and the
// call sites of a process that started meanwhile follow.
TEST_F(TracectlTest, AnAreaWithoutARootIsSaidAndMended) {
  Ok({"register", app_});
  Ok({"add", "PLT", "Plant"});
  Ok({"level", "PLT", "+D"});
  const std::string file = app_ + "/traceconfig.dat";
  for (const std::string mend : {"load", "repair"}) {
    SCOPED_TRACE(mend);
    const std::string stored = cttest::ReadFile(file);
    int holder = Hold();
    ASSERT_EQ(cttest::RunChild("ctl_drop_root"), 0);
    const std::string warnings = Warnings();
    EXPECT_TRUE(Contains(warnings, "The shared area holds no source tree (its root is missing)")) << warnings;
    EXPECT_TRUE(Contains(warnings, "'tracectl repair' restores it")) << warnings;
    CtlRun add = Ctl({"add", "NEW", "New"});
    EXPECT_EQ(add.code, 1);
    EXPECT_TRUE(Contains(add.err, "'tracectl repair' restores it")) << add.err;
    CtlRun save = Ctl({"save", "--force"});
    EXPECT_EQ(save.code, 1);
    EXPECT_TRUE(Contains(save.err, "its root is missing")) << save.err;
    EXPECT_TRUE(cttest::ReadFile(file) == stored) << "no tree without a root is stored";

    const std::string ready = root_ / ("client.ready." + mend);
    int client = cttest::SpawnChild("ctl_rootless_client", {ready, "PLT", std::to_string(TRACE_LEVEL_DEBUG)});
    ASSERT_TRUE(cttest::WaitUntil([&] { return platform::FileExists(ready); }, 30000));
    CtlRun mended = Ok({mend});
    if (mend == "repair") {
      EXPECT_TRUE(Contains(mended.out, "Restored the root source")) << mended.out;
      EXPECT_TRUE(Contains(mended.out, "Stored: yes")) << mended.out;
    }
    EXPECT_EQ(cttest::WaitChild(client), 0) << "the call site sees PLT's Debug again";
    Json sources = JsonOf({"sources", "--json"});
    EXPECT_EQ(sources["used"].number, 2);
    EXPECT_TRUE(sources["unreachable"].items.empty());
    EXPECT_FALSE(Contains(Warnings(), "its root is missing")) << Warnings();
    EXPECT_TRUE(Contains(Levels()["PLT"], "D")) << Levels()["PLT"];
    Ok({"add", "NEW", "New"});
    Ok({"remove", "NEW"});
    EXPECT_EQ(Release(holder), 0);
    ASSERT_TRUE(cttest::WaitUntil([] { return !AreaExists(); }));
  }
}

TEST_F(TracectlTest, SaveAndLoad) {
  Ok({"register", app_});
  CtlRun save = Ctl({"save"});
  EXPECT_EQ(save.code, 1);
  EXPECT_TRUE(Contains(save.err, "no traced process is running")) << save.err;
  CtlRun load = Ok({"load"});
  EXPECT_TRUE(Contains(load.out, "Nothing to reload")) << load.out;

  int holder = Hold();
  CtlRun missing = Ctl({"load"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(Contains(missing.err, "there is no traceconfig.dat in " + app_)) << missing.err;

  Ok({"add", "PLT", "Plant"});
  Ok({"remove", "PLT", "--live"});
  EXPECT_EQ(Levels().count("PLT"), 0u);
  load = Ok({"load"});
  EXPECT_TRUE(
      Contains(load.out, "Loaded " + app_ + "/traceconfig.dat into the global shared area (2 sources)"))
      << load.out;
  EXPECT_EQ(Levels().count("PLT"), 1u);

  CtlRun live = Ok({"add", "QQQ", "Q", "--live"});
  EXPECT_TRUE(Contains(live.out, "Stored: no (--live)")) << live.out;
  save = Ok({"save"});
  EXPECT_TRUE(Contains(save.out, "Stored: yes, in " + app_ + "/traceconfig.dat.")) << save.out;

  // A file that cannot be used leaves the tree of the area as it is.
  std::string file = app_ + "/traceconfig.dat";
  std::string bytes = cttest::ReadFile(file);
  ASSERT_EQ(bytes.size(), 164020u);
  std::string newer = bytes;
  newer[36] = 2;  // version 2
  cttest::WriteFile(file, newer);
  std::string before = Ctl({"sources", "--json"}).out;
  CtlRun refused = Ctl({"load"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(Contains(refused.err, "it has version 2, not 1")) << refused.err;
  cttest::WriteFile(file, bytes.substr(0, 1000));
  refused = Ctl({"load"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(Contains(refused.err, "it has 1000 bytes")) << refused.err;
  EXPECT_EQ(Ctl({"sources", "--json"}).out, before);
  // Nor does a stored-tree change overwrite such a file.
  cttest::WriteFile(file, newer);
  EXPECT_EQ(Release(holder), 0);
  ASSERT_TRUE(cttest::WaitUntil([] { return !AreaExists(); }));
  refused = Ctl({"add", "NEW", "New"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(Contains(refused.err, "Nothing was changed")) << refused.err;
  EXPECT_EQ(cttest::ReadFile(file), newer);

  cttest::WriteFile(file, bytes);
  EXPECT_EQ(Levels().count("QQQ"), 1u) << "saved from the area";
}

TEST_F(TracectlTest, SaveFallsBackToTheTempFolder) {
  // No registration: the default application folder does not exist here.
  std::string fallback = root_ / "tmp/traceconfig.dat";
  int holder = Hold();
  Ok({"add", "PLT", "Plant", "--live"});
  CtlRun save = Ok({"save"});
  EXPECT_TRUE(Contains(save.out, "Stored: yes, in " + fallback + " (the temp folder)")) << save.out;
  EXPECT_TRUE(Contains(save.out, "as long as")) << save.out;
  EXPECT_EQ(Release(holder), 0);

  ASSERT_TRUE(cttest::WaitUntil([] { return !AreaExists(); }));
  Json json = JsonOf({"sources", "--json"});
  EXPECT_EQ(json["file"].text, fallback);
  ASSERT_EQ(json["sources"].items.size(), 2u);
  EXPECT_EQ(json["sources"].items[1]["path"].text, "PLT");
}

TEST_F(TracectlTest, BadInputChangesNothing) {
  Ok({"register", app_});
  Ok({"add", "PLT", "Plant"});
  Ok({"set", "files", "4"});
  int holder = Hold();
  auto snapshot = [&] {
    return Ctl({"status", "--json"}).out + Ctl({"sources", "--json"}).out +
           cttest::ReadFile(app_ + "/traceconfig.dat") + cttest::ReadFile(SettingsFile());
  };
  const std::string before = snapshot();
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {{"bogus"}, 2, "unknown command 'bogus'"},
      {{"level", "PLT", "EWZ"}, 2, "unknown level letter 'Z'"},
      {{"add", "PLTX", "Name"},
       2,
       "'PLTX' is too long: a key holds at most 3 UTF-16 code units, and this one needs 4"},
      {{"add", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "Name"},
       2,
       "this one needs 4 (a character beyond U+FFFF takes two)"},
      {{"add", "PLT/B", std::string(65, 'n')}, 2, "at most 64"},
      {{"set", "output", "3"}, 2, "outside 0 to 2"},
      {{"set", "files", "0"}, 2, "--force"},
      {{"set", "size", "5000M"}, 2, "too large"},
      {{"set", "sync", "maybe"}, 2, "neither on nor off"},
      {{"status", "--live"}, 2, "--live is not an option of status"},
      {{"add", "NOP/ABC", "Name"}, 1, "there is no source NOP to add ABC to"},
      {{"remove", "NOP"}, 1, "there is no source NOP"},
      {{"level", "PLT/NOP", "+D"}, 1, "there is no source PLT\\NOP"},
      {{"add", "PLT", "Again"}, 1, "PLT exists already (\"Plant\")"},
      {{"register", "/does/not/exist"}, 1, "is not an existing folder"},
  };
  for (const Case& c : cases) {
    CtlRun run = Ctl(c.args);
    EXPECT_EQ(run.code, c.code) << c.args[0] << " " << run.err;
    EXPECT_EQ(run.err.rfind("tracectl: ", 0), 0u) << run.err;
    EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    if (c.code == 2) {
      EXPECT_TRUE(Contains(run.err, "Try 'tracectl")) << run.err;
    }
    EXPECT_EQ(run.out, "") << c.args[0];
  }
  EXPECT_EQ(snapshot(), before);
  // With --force the same value is taken.
  Ok({"set", "output", "3", "--force", "--live"});
  EXPECT_EQ(JsonOf({"status", "--json"})["settings"]["output"].number, 3);
  EXPECT_EQ(Release(holder), 0);
}

// Anyone may put files into the temp folder and into the settings folder. A
// huge file planted there is looked at only as far as a real one goes, as the
// library does: tracectl runs with little memory here, and must still answer.
TEST_F(TracectlTest, HugeFilesPlantedInSharedFoldersAreReadOnlyInPart) {
#if defined(__SANITIZE_ADDRESS__)
  const std::string small_memory =
      "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}max_allocation_size_mb=64\"; ";
#elif defined(__SANITIZE_THREAD__)
  // ThreadSanitizer reserves its shadow memory up front: no address-space limit.
  const std::string small_memory =
      "export TSAN_OPTIONS=\"${TSAN_OPTIONS:+$TSAN_OPTIONS:}max_allocation_size_mb=64\"; ";
#else
  const std::string small_memory = "ulimit -v 262144; ";  // 256 MiB of address space
#endif
  const std::string fallback = root_ / "tmp/traceconfig.dat";
  for (const std::string& path : {fallback, SettingsFile()}) {
    ASSERT_TRUE(platform::MakeDirectories(path.substr(0, path.rfind('/'))));
    platform::File file;
    ASSERT_TRUE(file.Open(path, platform::File::Mode::kCreate)) << path;
    ASSERT_TRUE(file.Truncate(std::uint64_t{1} << 40)) << "sparse: it takes no disk space";
  }
  CtlRun status = Ctl({"status", "--json"}, {}, small_memory);
  ASSERT_EQ(status.code, 0) << status.err;
  Json json;
  std::string error;
  ASSERT_TRUE(ctltest::JsonReader::Parse(status.out, &json, &error)) << error;
  EXPECT_EQ(json["settings_from"].text, "settings file");
  EXPECT_EQ(json["settings"]["queue"].number, 0) << "the zero bytes at its start";
  EXPECT_EQ(json["configuration_file"]["path"].text, fallback);
  EXPECT_FALSE(json["configuration_file"]["usable"].boolean);

  CtlRun sources = Ctl({"sources"}, {}, small_memory);
  EXPECT_EQ(sources.code, 0) << sources.err;
  EXPECT_TRUE(Contains(sources.out, "it is not a trace configuration file")) << sources.out;
  CtlRun add = Ctl({"add", "PLT", "Plant"}, {}, small_memory);
  EXPECT_EQ(add.code, 1);
  EXPECT_TRUE(Contains(add.err, "Nothing was changed")) << add.err;

  // Past a valid header, the size alone tells that the file is no stored tree.
  {
    platform::File file;
    ASSERT_TRUE(file.Open(fallback, platform::File::Mode::kReadWrite));
    TRACE_CONFIG_HEADER header{};
    std::u16string signature = u"TRACE_CONFIG_EX";
    std::copy(signature.begin(), signature.end(), header.szSignature);
    header.dwVersion = 1;
    ASSERT_TRUE(file.Write(&header, sizeof header));
  }
  sources = Ctl({"sources"}, {}, small_memory);
  EXPECT_EQ(sources.code, 0) << sources.err;
  EXPECT_TRUE(Contains(sources.out, "it has more than 164020 bytes")) << sources.out;
}

// A folder in the place of traceconfig.dat is no file: the library goes on to
// the temp folder's, and so does tracectl.
TEST_F(TracectlTest, AFolderNamedLikeTheStoredTreeIsPassedOver) {
  Ok({"register", app_});
  ASSERT_TRUE(platform::MakeDirectories(app_ + "/traceconfig.dat"));
  const std::string fallback = root_ / "tmp/traceconfig.dat";
  CtlRun add = Ok({"add", "PLT", "Plant"});
  EXPECT_TRUE(Contains(add.out, "Stored: yes, in " + fallback + " (the temp folder)")) << add.out;
  EXPECT_EQ(add.err, "");
  Json json = JsonOf({"sources", "--json"});
  EXPECT_EQ(json["tree_from"].text, "file");
  EXPECT_EQ(json["file"].text, fallback);
  EXPECT_EQ(json["sources"].items.size(), 2u);
  EXPECT_EQ(cttest::WaitChild(Watch({"exists:PLT"})), 0) << "a new area loads the same file";
}

// Where the global name is unusable, processes share the local area, and
// status names that one.
TEST_F(TracectlTest, StatusNamesTheNamespaceInUse) {
  int holder = Hold();
  Json json = JsonOf({"status", "--json"});
  EXPECT_EQ(json["area"]["namespace"].text, "global");
  EXPECT_EQ(json["area"]["object"].text, platform::ObjectPath(kConfigGlobalName));
  EXPECT_EQ(Release(holder), 0);

  ASSERT_TRUE(cttest::WaitUntil([] { return !AreaExists(); }));
  ASSERT_TRUE(platform::MakeDirectories(platform::ObjectPath(kConfigGlobalName)));
  holder = Hold();
  ASSERT_TRUE(platform::FileExists(platform::ObjectPath(kConfigLocalName)));
  json = JsonOf({"status", "--json"});
  EXPECT_TRUE(json["area"]["exists"].boolean);
  EXPECT_EQ(json["area"]["namespace"].text, "local");
  EXPECT_EQ(json["area"]["object"].text, platform::ObjectPath(kConfigLocalName));
  EXPECT_EQ(Release(holder), 0);
}

TEST_F(TracectlTest, AFullTableIsRefused) {
  Ok({"register", app_});
  std::string ready = root_ / "full.ready";
  std::string stop = root_ / "full.stop";
  int filler = cttest::SpawnChild("ctl_fill_table", {ready, stop});
  ASSERT_TRUE(cttest::WaitUntil([&] { return platform::FileExists(ready); }, 30000));
  CtlRun run = Ctl({"add", "ZZZ", "One too many"});
  EXPECT_EQ(run.code, 1);
  EXPECT_TRUE(Contains(run.err, "the source table is full (all 1024 sources are in use)")) << run.err;
  Json json = JsonOf({"status", "--json"});
  EXPECT_EQ(json["sources"]["used"].number, 1024);
  EXPECT_EQ(json["sources"]["free"].number, 0);
  EXPECT_FALSE(platform::FileExists(app_ + "/traceconfig.dat"));
  cttest::WriteFile(stop, "stop");
  EXPECT_EQ(cttest::WaitChild(filler), 0);
}

TEST_F(TracectlTest, StatusWarnsOfEveryLoss) {
  auto warnings = [&] {
    std::string all;
    Json status = JsonOf({"status", "--json"});
    for (const Json& w : status["warnings"].items) all += w.text + "\n";
    return all;
  };
  // The default application folder does not exist here, so its Logs folder cannot be made.
  EXPECT_TRUE(
      Contains(warnings(), "the log folder " + root_.path() +
                               "/var/lib/Vandrel/Automation/Logs does not exist and cannot be created"))
      << warnings();
  Ok({"set", "output", "ring"});
  EXPECT_EQ(warnings(), "");
  Ok({"set", "output", "files"});
  Ok({"register", app_});
  EXPECT_EQ(warnings(), "");

  struct Case {
    std::vector<std::string> bad;
    std::vector<std::string> good;
    const char* warning;
  } cases[] = {
      {{"set", "output", "5", "--force"}, {"set", "output", "files"}, "The output index is 5"},
      {{"set", "output", "-1", "--force"}, {"set", "output", "debug"}, "The output index is -1"},
      {{"set", "queue", "0", "--force"},
       {"set", "queue", "200"},
       "The queue limit is 0: every record is dropped"},
      {{"set", "files", "0", "--force"}, {"set", "files", "10"}, "The file count is 0"},
      {{"set", "size", "0", "--force"}, {"set", "size", "5M"}, "The maximum file size is 0"},
  };
  for (const Case& c : cases) {
    Ok(c.bad);
    EXPECT_TRUE(Contains(warnings(), c.warning)) << warnings();
    CtlRun text = Ok({"status"});
    EXPECT_TRUE(Contains(text.out, "Warnings:\n  ! " + std::string(c.warning))) << text.out;
    Ok(c.good);
    EXPECT_EQ(warnings(), "") << c.warning;
  }
}

// A user store that does not parse is never rewritten: the settings that
// processes store when they end no longer reach it, and status says so.
TEST_F(TracectlTest, StatusWarnsWhenTheUserStoreDoesNotParse) {
  Ok({"register", app_});
  auto warnings = [&] {
    std::string all;
    Json status = JsonOf({"status", "--json"});
    for (const Json& w : status["warnings"].items) all += w.text + "\n";
    return all;
  };
  EXPECT_FALSE(Contains(warnings(), "cannot be read whole")) << warnings();
  const std::string store = platform::UserRegistryFile();
  cttest::WriteFile(store, cttest::ReadFile(store) + "this line is no registry line\n");
  EXPECT_TRUE(Contains(warnings(), "The user registry store " + store + " cannot be read whole"))
      << warnings();
  EXPECT_TRUE(Contains(warnings(), "no longer reach it")) << warnings();
}

// A registry store that does not parse cannot take the settings of any
// process: status names it, with the line and the reason.
TEST_F(TracectlTest, StatusNamesADamagedRegistryStoreWithItsLine) {
  Ok({"register", app_});  // writes the user's store
  cttest::WriteFile(platform::MachineRegistryFile(),
                    "Windows Registry Editor Version 5.00\n\n[SOFTWARE\\Other]\n");
  auto warnings = [&] {
    std::string all;
    const Json status = JsonOf({"status", "--json"});
    for (const Json& w : status["warnings"].items) all += w.text + "\n";
    return all;
  };
  for (const auto& [which, store] :
       {std::pair<std::string, std::string>{"machine", platform::MachineRegistryFile()},
        {"user", platform::UserRegistryFile()}}) {
    const std::string good = cttest::ReadFile(store);
    ASSERT_FALSE(good.empty()) << store;
    const std::size_t lines = static_cast<std::size_t>(std::count(good.begin(), good.end(), '\n'));
    cttest::WriteFile(store, good + "[-SOFTWARE\\Old]\n");
    const std::string warning = "The " + which + " registry store " + store + " cannot be read whole (line " +
                                std::to_string(lines + 1) + ": a key deletion";
    EXPECT_TRUE(Contains(warnings(), warning)) << warnings();
    CtlRun text = Ok({"status"});
    EXPECT_TRUE(Contains(text.out, "  ! " + warning)) << text.out;
    EXPECT_EQ(cttest::ReadFile(store), good + "[-SOFTWARE\\Old]\n") << "still never rewritten";
    cttest::WriteFile(store, good);
    EXPECT_FALSE(Contains(warnings(), "registry")) << warnings();
  }
}

// Which running processes write no log file: one that traced holds its file,
// one that did not trace yet has none.
TEST_F(TracectlTest, StatusNamesRunningProcessesWithoutALogFile) {
  Ok({"register", app_});
  Ok({"set", "output", "files"});
  Ok({"set", "sync", "on"});
  const std::string stop = root_ / "records.stop";
  std::vector<int> pids;
  for (const char* records : {"3", "0"}) {
    const std::string ready = root_ / (std::string("records.") + records);
    pids.push_back(cttest::SpawnChild("ctl_records_then_hold", {ready, records, stop}));
    ASSERT_TRUE(cttest::WaitUntil([&] { return platform::FileExists(ready); }, 30000));
  }
  const std::string name = platform::ExecutablePath().substr(platform::ExecutablePath().rfind('/') + 1);
  Json json = JsonOf({"status", "--json"});
  std::map<std::int64_t, std::string> log_files;
  for (const Json& process : json["processes"].items) {
    EXPECT_EQ(process["name"].text, name);
    log_files[process["pid"].number] = process["log_file"].text;
  }
  EXPECT_EQ(log_files.size(), 2u);
  EXPECT_EQ(log_files[pids[0]], app_ + "/Logs/" + name + "/trace/" + name + "_0000.log");
  EXPECT_EQ(log_files[pids[1]], "") << "null: no log file";
  std::string warnings;
  for (const Json& w : json["warnings"].items) warnings += w.text + "\n";
  EXPECT_TRUE(Contains(
      warnings, "these running processes have no log file: " + name + " (" + std::to_string(pids[1]) + ")."))
      << warnings;
  CtlRun text = Ok({"status"});
  EXPECT_TRUE(Contains(text.out, name + " (" + std::to_string(pids[1]) + "): no log file")) << text.out;
  EXPECT_TRUE(Contains(text.out, name + " (" + std::to_string(pids[0]) + "): " + log_files[pids[0]]))
      << text.out;

  // With the ring as output no log file is missed. (The shared objects are
  // everyone's here, which is said all the same.)
  Ok({"set", "output", "ring"});
  json = JsonOf({"status", "--json"});
  ASSERT_EQ(json["warnings"].items.size(), 1u);
  EXPECT_TRUE(Contains(json["warnings"].items[0].text, "writable by every account"));
  cttest::WriteFile(stop, "stop");
  for (int pid : pids) EXPECT_EQ(cttest::WaitChild(pid), 0);
}

// What other accounts can do to this one's tracing is said: shared objects
// that everyone may write (not once a group keeps them), a squatted Local
// folder, a log folder of which another account owns a level.
TEST_F(TracectlTest, StatusWarnsOfWhatOtherAccountsCanDo) {
  Ok({"register", app_});
  Ok({"set", "output", "files"});
  auto warnings = [&] {
    std::string all;
    Json status = JsonOf({"status", "--json"});
    for (const Json& w : status["warnings"].items) all += w.text + "\n";
    return all;
  };
  const std::string stop = root_ / "account.stop";
  auto hold_area = [&](const char* tag) {
    const std::string ready = root_ / (std::string("account.") + tag);
    const int pid = cttest::SpawnChild("ctl_records_then_hold", {ready, "0", stop});
    EXPECT_TRUE(cttest::WaitUntil([&] { return platform::FileExists(ready); }, 30000));
    return pid;
  };
  int pid = hold_area("open");
  EXPECT_TRUE(Contains(warnings(), "are writable by every account")) << warnings();
  cttest::WriteFile(stop, "stop");
  EXPECT_EQ(cttest::WaitChild(pid), 0);
  platform::RemoveFile(stop);
  if (!platform::IsRoot()) return;  // the rest needs a second account or a group

  cttest::WriteFile(root_ / "etc/group", "commontracer:x:0:\n");
  pid = hold_area("group");
  EXPECT_FALSE(Contains(warnings(), "writable by every account")) << warnings();
  cttest::WriteFile(stop, "stop");
  EXPECT_EQ(cttest::WaitChild(pid), 0);

  // Squatted by nobody: a folder of its own under this account's Local name.
  const std::string local = platform::LocalObjectFolder();
  ASSERT_EQ(
      cttest::RunChild("ctl_make_folder", {local}, {.as_user = cttest::kUnprivilegedUser, .extra_env = {}}),
      0);
  EXPECT_TRUE(
      Contains(warnings(), "This account's Local objects cannot be kept: " + local + " belongs to uid"))
      << warnings();

  // A level of the log folder that nobody owns, in a shared application folder.
  const std::string shared_app = root_ / "shared_app";
  ASSERT_TRUE(platform::MakeSharedDirectory(shared_app));
  ASSERT_EQ(cttest::RunChild("ctl_make_folder", {shared_app + "/Logs"},
                             {.as_user = cttest::kUnprivilegedUser, .extra_env = {}}),
            0);
  Ok({"register", shared_app});
  EXPECT_TRUE(Contains(warnings(), "the log folder " + shared_app + "/Logs is refused: " + shared_app +
                                       "/Logs belongs to another account"))
      << warnings();
}

TEST_F(TracectlTest, RegisterTellsTheLibraryTheApplicationFolder) {
  Json json = JsonOf({"status", "--json"});
  EXPECT_EQ(json["application_folder"]["from"].text, "default");
  EXPECT_EQ(json["application_folder"]["path"].text, root_.path() + "/var/lib/Vandrel/Automation");

  CtlRun run = Ok({"register", app_ + "/"});
  EXPECT_TRUE(Contains(run.out, "Registered " + app_ + " as the application folder")) << run.out;
  EXPECT_EQ(cttest::RunChild("ctl_app_folder", {app_}), 0);
  json = JsonOf({"status", "--json"});
  EXPECT_EQ(json["application_folder"]["path"].text, app_);
  EXPECT_EQ(json["application_folder"]["from"].text, "registration");
  EXPECT_EQ(json["log_folder"]["path"].text, app_ + "/Logs");

  // A TRACER "Path" value comes first; register says so.
  {
    support::CCommonRegistry key;
    ASSERT_TRUE(key.Open(support::HKEY_CURRENT_USER, kTracerKey, true, true));
    ASSERT_TRUE(key.SetString(u"Path", support::FromUtf8(root_.path())));
  }
  run = Ok({"register", app_});
  EXPECT_TRUE(Contains(run.out, "comes first, so processes keep using " + root_.path())) << run.out;
  EXPECT_EQ(JsonOf({"status", "--json"})["application_folder"]["from"].text, "user registry");

  run = Ctl({"register", "relative/app"});
  EXPECT_EQ(run.code, 2);
  EXPECT_TRUE(Contains(run.err, "absolute path")) << run.err;
}

TEST_F(TracectlTest, DiagnosticLogSwitchNeedsTheMachineStore) {
  EXPECT_EQ(cttest::RunChild("ctl_log_on"), 1);
  CtlRun on = Ok({"log", "on"});
  EXPECT_TRUE(Contains(on.out, "The diagnostic log is on")) << on.out;
  EXPECT_TRUE(JsonOf({"status", "--json"})["diagnostic_log"]["on"].boolean);
  EXPECT_EQ(cttest::RunChild("ctl_log_on"), 0) << "a process started now logs";
  {
    support::CCommonRegistry key;
    ASSERT_TRUE(key.Open(support::HKEY_LOCAL_MACHINE, u"Software\\Vandrel\\autsw\\tracer\\log"));
    std::uint32_t value = 0;
    EXPECT_TRUE(key.GetDWORD(u"Log", value));
    EXPECT_EQ(value, 1u);
  }

  // Without write access to the machine store nothing changes.
  std::string store = platform::MachineRegistryFile();
  std::string folder = store.substr(0, store.rfind('/'));
  CtlRun refused;
  if (platform::IsRoot()) {
    refused = Ctl({"log", "off"}, {.as_user = cttest::kUnprivilegedUser, .extra_env = {}});
  } else {
    platform::ChangeMode(store, 0444);
    platform::ChangeMode(folder, 0555);
    refused = Ctl({"log", "off"});
    platform::ChangeMode(folder, 0755);
    platform::ChangeMode(store, 0644);
  }
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(Contains(refused.err, "needs write access to the machine registry (" + store + ")"))
      << refused.err;
  EXPECT_TRUE(JsonOf({"status", "--json"})["diagnostic_log"]["on"].boolean);

  Ok({"log", "off"});
  EXPECT_FALSE(JsonOf({"status", "--json"})["diagnostic_log"]["on"].boolean);
  EXPECT_EQ(cttest::RunChild("ctl_log_on"), 1);
}

// Output that cannot be written is an error, whatever the command: exit 1
// and "write error" instead of a silent success.
TEST_F(TracectlTest, AFailedWriteIsAWriteError) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status"},
                                               {"status", "--json"},
                                               {"sources", "--json"},
                                               {"--help"},
                                               {"--version"}}) {
    const std::string err = root_ / "full.err";
    const int pid = platform::SpawnProcess("/bin/sh", ShellArgs("/dev/full", err, args));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(cttest::WaitChild(pid), 1) << args[0];
    EXPECT_TRUE(Contains(cttest::ReadFile(err), "tracectl: write error: No space left on device\n"))
        << cttest::ReadFile(err);
  }
}

TEST_F(TracectlTest, HelpAndVersion) {
  CtlRun help = Ok({"--help"});
  EXPECT_EQ(help.out.rfind("tracectl - control the machine-wide trace configuration", 0), 0u);
  CtlRun level = Ok({"level", "--help"});
  EXPECT_EQ(level.out.rfind("Usage: tracectl level PATH LEVELS", 0), 0u) << level.out;
  CtlRun version = Ok({"--version"});
  EXPECT_EQ(version.out, "tracectl " CT_VERSION " (commontracer)\n");

  CtlRun typo = Ctl({"stauts"});
  EXPECT_EQ(typo.code, 2);
  EXPECT_EQ(typo.err, "tracectl: unknown command 'stauts'; did you mean 'status'?\nTry 'tracectl --help'.\n");
  CtlRun bad = Ctl({"set", "output", "3"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(Contains(bad.err, "Try 'tracectl set --help'.")) << bad.err;
}

}  // namespace
