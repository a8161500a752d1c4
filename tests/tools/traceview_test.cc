// traceview as its users run it: the built program under a fresh
// COMMONTRACER_ROOT, reading entries that a writer of the test put there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "channel/trace_data_manager.h"
#include "common/test_util.h"
#include "config/tracer_config.h"
#include "platform/file_mapping.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/text.h"

namespace {

std::string TraceviewPath() {
  const std::string exe = platform::ExecutablePath();
  return exe.substr(0, exe.rfind('/')) + "/traceview";
}

// sh does the redirection and then becomes traceview, so the pid is its own.
int StartTraceview(const std::string& out, const std::string& err, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {"-c", "o=$1; e=$2; shift 2; exec \"$0\" \"$@\" >\"$o\" 2>\"$e\"",
                                   TraceviewPath(), out, err};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::SpawnProcess("/bin/sh", argv, env);
}

// traceview --follow, once it has attached to the area (its data event exists);
// -1 when it did not start or attach.
int StartFollowing(const std::string& out, const std::string& err) {
  const int pid = StartTraceview(out, err, {"--follow"});
  if (pid <= 0) return -1;
  const std::string strEvent = platform::ObjectPath(support::ToUtf8(trace_area::kDataEventName));
  if (!cttest::WaitUntil([&] { return std::filesystem::exists(strEvent); }, 30000)) {
    platform::KillProcess(pid, platform::kSigKill);
    cttest::WaitChild(pid);
    return -1;
  }
  return pid;
}

struct ViewRun {
  int code = -1;
  std::string out, err;
};

class TraceviewTest : public cttest::RootedTest {
 protected:
  ViewRun RunOnce(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    const std::string out = root_ / "out.txt", err = root_ / "err.txt";
    ViewRun run;
    const int pid = StartTraceview(out, err, args, env);
    EXPECT_GT(pid, 0);
    run.code = cttest::WaitChild(pid, 60000);
    run.out = cttest::ReadFile(out);
    run.err = cttest::ReadFile(err);
    return run;
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    EXPECT_EQ(start, text.size()) << "output ends with a full line";
    return lines;
  }

  bool Write(std::uint32_t dwPid, std::uint32_t dwLevel, std::u16string_view strMessage,
             std::u16string_view strFunction = u"", std::u16string_view strFile = u"", double dtTime = 45292.5) {
    TRACE_DATA head{};
    head.dwSourceId = 5;
    head.dtTime = dtTime;
    head.dwProcessId = dwPid;
    head.dwLevel = dwLevel;
    head.pObject = 0x10;
    head.dwThreadId = dwPid + 1;
    head.nLine = 7;
    return writer_.Write(&head, strFile, strFunction, strMessage);
  }

  CCommonTraceDataManager writer_;
};

// 1 January 2024, 12:00:00.500 UTC.
constexpr double kNoonAndAHalf = 45292.5 + 500 / 86400000.0;

TEST_F(TraceviewTest, OnceJsonGivesEveryHeadFieldAndEscapedStrings) {
  const std::u16string strMessage = u"say \"hi\"\\ \n\t\x01 \U0001F600 " + std::u16string(1, char16_t(0xD800));
  TRACE_DATA head{};
  head.dwSourceId = 3;
  head.dtTime = kNoonAndAHalf;
  head.dwProcessId = 4711;
  head.dwLevel = 2;
  head.pObject = 0x1a2b;
  head.dwThreadId = 16;
  head.nLine = 42;
  ASSERT_TRUE(writer_.Write(&head, u"C:\\src\\pump.src", u"Run", strMessage));
  TRACE_DATA engine{};
  engine.dtTime = kNoonAndAHalf;
  engine.dwProcessId = 1;
  engine.dwLevel = kTraceEngineLevel;
  engine.pObject = 0xDEADBEEF;
  engine.dwThreadId = 2;
  ASSERT_TRUE(writer_.Write(&engine, u"", u"", u">>> Process 'x' (1) connected to Trace Engine <<<"));

  const ViewRun run = RunOnce({"--once", "--json"});
  ASSERT_EQ(run.code, 0) << run.err;
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  char dt[40];
  std::snprintf(dt, sizeof dt, "%.17g", kNoonAndAHalf);
  const std::size_t nFirstSize = 48 + 2 * (strMessage.size() + 3 + 15 + 3);
  EXPECT_EQ(lines[0], std::string("{\"offset\":8,\"time\":\"2024-01-01T12:00:00.500Z\",\"dtTime\":") + dt +
                          ",\"sourceId\":3,\"reserved\":0,\"processId\":4711,\"threadId\":16,\"level\":2,"
                          "\"letter\":\"W\",\"object\":6699,\"line\":42,\"padding\":0,\"function\":\"Run\","
                          "\"message\":\"say \\\"hi\\\"\\\\ \\n\\t\\u0001 \xF0\x9F\x98\x80 \xEF\xBF\xBD\","
                          "\"file\":\"C:\\\\src\\\\pump.src\"}");
  EXPECT_EQ(lines[1], "{\"offset\":" + std::to_string(8 + nFirstSize) +
                          ",\"time\":\"2024-01-01T12:00:00.500Z\",\"dtTime\":" + dt +
                          ",\"sourceId\":0,\"reserved\":0,\"processId\":1,\"threadId\":2,\"level\":4294967295,"
                          "\"letter\":\"*\",\"object\":3735928559,\"line\":0,\"padding\":0,\"function\":\"\","
                          "\"message\":\">>> Process 'x' (1) connected to Trace Engine <<<\",\"file\":\"\"}");
  EXPECT_NE(run.err.find("2 entries shown"), std::string::npos) << run.err;
}

// Any head a process may have put into the area is shown, one line each:
// time stamps that are no dates ("?"), every level, extreme numbers.
TEST_F(TraceviewTest, HostileHeadsAreShownOneLineEach) {
  const double times[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), 1e300, -1e300, -657435.0, -657434.999,
                          2958465.99999999, 2958466.0, 4.9e-324, -0.0, 45292.99999999999};
  std::uint32_t dwLevel = 0;
  for (double dt : times) {
    TRACE_DATA head{};
    std::memset(&head, 0xFF, sizeof head);
    head.dtTime = dt;
    head.dwLevel = dwLevel;
    dwLevel = dwLevel * 2 + 1;
    ASSERT_TRUE(writer_.Write(&head, u"\\", u"\x7f\x1b[2J", u""));
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--once"}, {"--once", "--json"}, {"--once", "--local"}, {"--once", "--json", "--local"}}) {
    const ViewRun run = RunOnce(args, {"TZ=CET-1CEST,M3.5.0,M10.5.0/3"});
    ASSERT_EQ(run.code, 0) << run.err;
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), std::size(times)) << run.out;
    const bool bJson = args.size() > 1 && args[1] == "--json";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].find('\x1b'), std::string::npos) << lines[i];
      if (bJson) {
        EXPECT_EQ(lines[i].front(), '{');
        EXPECT_EQ(lines[i].back(), '}');
      } else if (i < 6) {
        EXPECT_EQ(lines[i].substr(0, 2), "? ") << lines[i];
      }
    }
  }
}

TEST_F(TraceviewTest, OnceTextLines) {
  ASSERT_TRUE(Write(4711, 2, u"hello\nworld", u"Run", u"C:\\src\\pump.src", kNoonAndAHalf));
  ASSERT_TRUE(Write(12, 64, u"no function, no file", u"", u"", kNoonAndAHalf));
  const ViewRun run = RunOnce({"--once"});
  ASSERT_EQ(run.code, 0) << run.err;
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[0], "2024-01-01T12:00:00.500Z  4711  4712 W     5 Run: hello\\nworld (pump.src:7)");
  EXPECT_EQ(lines[1], "2024-01-01T12:00:00.500Z    12    13 ?     5 no function, no file");
}

TEST_F(TraceviewTest, FiltersByLevelAndProcess) {
  struct Entry {
    std::uint32_t dwPid, dwLevel;
    const char16_t* wszMessage;
  } entries[] = {{100, 1, u"100E"}, {100, 2, u"100W"}, {200, 4, u"200I"}, {100, 16, u"100D"},
                 {200, kTraceEngineLevel, u"200*"}, {200, 64, u"200?"}, {100, 3, u"100W3"}};
  for (const Entry& e : entries) ASSERT_TRUE(Write(e.dwPid, e.dwLevel, e.wszMessage));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  } cases[] = {
      {{}, {"100E", "100W", "200I", "100D", "200*", "200?", "100W3"}},
      {{"--level", "EW"}, {"100E", "100W", "100W3"}},
      {{"--level=*?"}, {"200*", "200?"}},
      {{"--pid", "200"}, {"200I", "200*", "200?"}},
      {{"--level", "di", "--pid=100"}, {"100D"}},
      {{"--pid", "300"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--once", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ViewRun run = RunOnce(args);
    ASSERT_EQ(run.code, 0) << run.err;
    std::vector<std::string> shown;
    for (const std::string& line : Lines(run.out)) {
      const auto pos = line.find("\"message\":\"");
      ASSERT_NE(pos, std::string::npos) << line;
      shown.push_back(line.substr(pos + 11, line.find('"', pos + 11) - pos - 11));
    }
    EXPECT_EQ(shown, c.shown) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_NE(run.err.find(std::to_string(c.shown.size()) + " entries shown"), std::string::npos) << run.err;
  }
}

TEST_F(TraceviewTest, LocalTimeStampsFollowTheZone) {
  ASSERT_TRUE(Write(1, 1, u"winter", u"", u"", kNoonAndAHalf));
  ASSERT_TRUE(Write(1, 1, u"summer", u"", u"", kNoonAndAHalf + 182));  // 1 July 2024
  const ViewRun run = RunOnce({"--once", "--local"}, {"TZ=CET-1CEST,M3.5.0,M10.5.0/3"});
  ASSERT_EQ(run.code, 0) << run.err;
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[0].substr(0, 24), "2024-01-01T13:00:00.500 ");
  EXPECT_EQ(lines[1].substr(0, 24), "2024-07-01T14:00:00.500 ");
}

// The key path of an entry's source follows its id while the configuration
// area exists; without one the lines stay as they are and no area is made.
TEST_F(TraceviewTest, ShowsSourceKeyPathsWhenTheConfigurationExists) {
  const auto writeFrom = [&](std::uint32_t dwSourceId, std::uint32_t dwLevel, std::u16string_view strMessage) {
    TRACE_DATA head{};
    head.dwSourceId = dwSourceId;
    head.dtTime = kNoonAndAHalf;
    head.dwProcessId = 9;
    head.dwLevel = dwLevel;
    head.dwThreadId = 10;
    return writer_.Write(&head, u"", u"", strMessage);
  };
  const std::string strGlobal = platform::ObjectPath(kConfigGlobalName);
  const std::string strLocal = platform::ObjectPath(kConfigLocalName);

  ASSERT_TRUE(writeFrom(5, 4, u"before"));
  for (const char* mode : {"", "--json"}) {
    const ViewRun run = RunOnce(*mode ? std::vector<std::string>{"--once", mode} : std::vector<std::string>{"--once"});
    ASSERT_EQ(run.code, 0) << run.err;
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    if (*mode) {
      EXPECT_EQ(lines[0].find("source_path"), std::string::npos) << lines[0];
    } else {
      EXPECT_EQ(lines[0], "2024-01-01T12:00:00.500Z     9    10 I     5 before");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(strGlobal));
  EXPECT_FALSE(std::filesystem::exists(strLocal));

  CCommonTracerConfigEx config(true, false);
  ASSERT_TRUE(config.Create());
  ASSERT_TRUE(std::filesystem::exists(strGlobal) || std::filesystem::exists(strLocal));
  if (config.GetRootSource() == nullptr) config.InitSourceTable();
  TRACE_SOURCE* pPlant = config.FindSource(nullptr, u"PLT", u"Plant", true);
  TRACE_SOURCE* pPump = config.FindSource(pPlant, u"PMP", u"Pump", true);
  ASSERT_NE(pPump, nullptr);
  const std::uint32_t dwPlant = GetSourceIndex(pPlant), dwPump = GetSourceIndex(pPump);
  ASSERT_NE(dwPump, 0u);
  ASSERT_TRUE(writeFrom(dwPump, 2, u"pump"));
  ASSERT_TRUE(writeFrom(dwPlant, 2, u"plant"));
  ASSERT_TRUE(writeFrom(0, 2, u"root"));
  ASSERT_TRUE(writeFrom(dwPump, kTraceEngineLevel, u"engine"));
  ASSERT_TRUE(writeFrom(1000, 2, u"unknown"));

  const std::string strPumpId = std::to_string(dwPump), strPlantId = std::to_string(dwPlant);
  const std::string pad = "    ";  // ids below 10 in a field of 5
  ViewRun run = RunOnce({"--once"});
  ASSERT_EQ(run.code, 0) << run.err;
  auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 6u) << run.out;
  ASSERT_LT(dwPump, 10u);
  EXPECT_EQ(lines[0], "2024-01-01T12:00:00.500Z     9    10 I     5 before");
  EXPECT_EQ(lines[1], "2024-01-01T12:00:00.500Z     9    10 W " + pad + strPumpId + " PLT\\PMP pump");
  EXPECT_EQ(lines[2], "2024-01-01T12:00:00.500Z     9    10 W " + pad + strPlantId + " PLT\\ plant");
  EXPECT_EQ(lines[3], "2024-01-01T12:00:00.500Z     9    10 W     0 root");
  EXPECT_EQ(lines[4], "2024-01-01T12:00:00.500Z     9    10 * " + pad + strPumpId + " engine");
  EXPECT_EQ(lines[5], "2024-01-01T12:00:00.500Z     9    10 W  1000 unknown");

  // What the area holds now is shown, not what it held before.
  std::copy_n(u"PMQ", 4, pPump->szKey);
  run = RunOnce({"--once", "--json"});
  ASSERT_EQ(run.code, 0) << run.err;
  lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 6u) << run.out;
  EXPECT_NE(lines[1].find(",\"sourceId\":" + strPumpId + ","), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(",\"padding\":0,\"source_path\":\"PLT\\\\PMQ\",\"function\":\"\","), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("\"source_path\":\"PLT\\\\\","), std::string::npos) << lines[2];
  for (int i : {0, 3, 4, 5}) EXPECT_EQ(lines[i].find("source_path"), std::string::npos) << lines[i];
  config.Close();
}

class TraceviewOnceSignalTest : public TraceviewTest, public ::testing::WithParamInterface<int> {};

// A long --once listing stops at SIGINT or SIGTERM as following does, and
// tells how many entries it showed.
TEST_P(TraceviewOnceSignalTest, LongListingStopsCleanly) {
  constexpr int kEntries = 20000;
  for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(Write(30, 4, u"entry of a long listing"));
  // traceview prints into a pipe that is read on only after the signal was
  // sent, so it is still busy when the signal arrives.
  const std::string pipe = root_ / "pipe", err = root_ / "err.txt";
  ASSERT_EQ(platform::WaitProcess(platform::SpawnProcess("/bin/sh", {"-c", "mkfifo \"$0\"", pipe})), 0);
  const int pid = StartTraceview(pipe, err, {"--once"});
  ASSERT_GT(pid, 0);
  std::ifstream in(pipe);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  ASSERT_TRUE(platform::KillProcess(pid, GetParam()));
  std::size_t nLines = 1;
  while (std::getline(in, line)) ++nLines;
  EXPECT_EQ(cttest::WaitChild(pid, 60000), 0);
  const std::string strErr = cttest::ReadFile(err);
  EXPECT_NE(strErr.find(GetParam() == platform::kSigInt ? "stopped by SIGINT" : "stopped by SIGTERM"),
            std::string::npos)
      << strErr;
  EXPECT_LT(nLines, static_cast<std::size_t>(kEntries));
  EXPECT_NE(strErr.find(", " + std::to_string(nLines) + " entries shown"), std::string::npos) << strErr;
}

INSTANTIATE_TEST_SUITE_P(Signals, TraceviewOnceSignalTest, ::testing::Values(platform::kSigInt, platform::kSigTerm));

class TraceviewFollowTest : public TraceviewTest, public ::testing::WithParamInterface<int> {};

// traceview starts on a machine where no process has the area yet, creates
// it, and shows entries as they arrive until it is told to stop.
TEST_P(TraceviewFollowTest, ShowsEntriesAsTheyArriveAndStopsCleanly) {
  const std::string out = root_ / "follow.txt", err = root_ / "follow.err";
  const int pid = StartFollowing(out, err);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Write(10, 4, u"first"));
  ASSERT_TRUE(cttest::WaitUntil([&] { return cttest::ReadFile(out).find("first") != std::string::npos; }, 30000));
  ASSERT_TRUE(Write(10, 8, u"second"));
  ASSERT_TRUE(cttest::WaitUntil([&] { return cttest::ReadFile(out).find("second") != std::string::npos; }, 30000));
  ASSERT_TRUE(platform::KillProcess(pid, GetParam()));
  EXPECT_EQ(cttest::WaitChild(pid, 30000), 0);
  const auto lines = Lines(cttest::ReadFile(out));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" I     5 first"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" C     5 second"), std::string::npos) << lines[1];
  const std::string strErr = cttest::ReadFile(err);
  EXPECT_NE(strErr.find(GetParam() == platform::kSigInt ? "SIGINT" : "SIGTERM"), std::string::npos) << strErr;
  EXPECT_NE(strErr.find("2 entries shown"), std::string::npos) << strErr;
}

INSTANTIATE_TEST_SUITE_P(Signals, TraceviewFollowTest, ::testing::Values(platform::kSigInt, platform::kSigTerm));

// A viewer started before any traced process finds the configuration area
// once one exists, and does not keep it alive after its last holder.
TEST_F(TraceviewTest, FollowingFindsAConfigurationMadeLater) {
  const std::string out = root_ / "follow.txt", err = root_ / "follow.err";
  const int pid = StartFollowing(out, err);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Write(10, 4, u"first"));
  ASSERT_TRUE(cttest::WaitUntil([&] { return cttest::ReadFile(out).find("first") != std::string::npos; }, 30000));
  CCommonTracerConfigEx config(true, false);
  ASSERT_TRUE(config.Create());
  if (config.GetRootSource() == nullptr) config.InitSourceTable();
  TRACE_SOURCE* pPlant = config.FindSource(nullptr, u"PLT", u"Plant", true);
  ASSERT_NE(pPlant, nullptr);
  TRACE_DATA head{};
  head.dwSourceId = GetSourceIndex(pPlant);
  head.dwProcessId = 10;
  head.dwLevel = 4;
  ASSERT_TRUE(writer_.Write(&head, u"", u"", u"second"));
  ASSERT_TRUE(cttest::WaitUntil([&] { return cttest::ReadFile(out).find("second") != std::string::npos; }, 30000));
  config.Close();
  EXPECT_FALSE(std::filesystem::exists(platform::ObjectPath(kConfigGlobalName)));
  EXPECT_FALSE(std::filesystem::exists(platform::ObjectPath(kConfigLocalName)));
  ASSERT_TRUE(platform::KillProcess(pid, platform::kSigTerm));
  EXPECT_EQ(cttest::WaitChild(pid, 30000), 0);
  const auto lines = Lines(cttest::ReadFile(out));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" I     5 first"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" I " + std::string(4, ' ') + std::to_string(head.dwSourceId) + " PLT second"),
            std::string::npos)
      << lines[1];
}

TEST(TraceviewErrorsTest, SaysPlainlyWhenTheAreaCannotBeOpened) {
  cttest::TempRoot root;
  // A file where the object folder should be: nothing can be created in it.
  cttest::WriteFile(root / "dev/shm", "not a folder");
  for (const char* mode : {"--once", "--follow"}) {
    const std::string out = root / "out", err = root / "err";
    const int pid = StartTraceview(out, err, {mode});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(cttest::WaitChild(pid, 30000), 1) << mode;
    EXPECT_NE(cttest::ReadFile(err).find("cannot open or create the shared trace data area"), std::string::npos)
        << cttest::ReadFile(err);
    EXPECT_EQ(cttest::ReadFile(out), "");
  }
}

// An area whose mutexes cannot be made cannot be read safely: that is said,
// never shown as an empty listing.
TEST(TraceviewErrorsTest, SaysPlainlyWhenTheMutexesCannotBeMade) {
  for (const char16_t* wszMutex : {trace_area::kWriterMutexName, trace_area::kReaderMutexName}) {
    cttest::TempRoot root;
    // A folder where the mutex's object would be.
    ASSERT_TRUE(std::filesystem::create_directories(platform::ObjectPath(support::ToUtf8(wszMutex))));
    for (const char* mode : {"--once", "--follow"}) {
      const std::string out = root / "out", err = root / "err";
      const int pid = StartTraceview(out, err, {mode});
      ASSERT_GT(pid, 0);
      EXPECT_EQ(cttest::WaitChild(pid, 30000), 1) << mode;
      const std::string strErr = cttest::ReadFile(err);
      EXPECT_NE(strErr.find("cannot open or create the shared trace data area"), std::string::npos) << strErr;
      EXPECT_NE(strErr.find(support::ToUtf8(wszMutex)), std::string::npos) << strErr;
      EXPECT_EQ(cttest::ReadFile(out), "");
    }
  }
}

TEST(TraceviewErrorsTest, RefusesBadOptions) {
  cttest::TempRoot root;
  const std::vector<std::string> cases[] = {{"--level", "X"}, {"--level"}, {"--pid", "abc"}, {"--pid", "-1"},
                                            {"--bogus"}};
  for (const auto& args : cases) {
    const int pid = StartTraceview(root / "out", root / "err", args);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(cttest::WaitChild(pid, 30000), 2) << args[0];
    EXPECT_NE(cttest::ReadFile(root / "err").find("Usage: traceview"), std::string::npos);
  }
}

}  // namespace
