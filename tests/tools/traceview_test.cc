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
#include "platform/thread.h"
#include "support/registry.h"
#include "support/text.h"
#include "tests/channel/plain_writer.h"
#include "tests/tools/tool_process.h"
#include "tests/tools/tracectl_json.h"
#include "thread/named_mutex.h"

namespace {

int StartTraceview(const std::string& out, const std::string& err, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {}) {
  return tooltest::StartTool("traceview", out, err, args, env);
}

// traceview --follow, once it has attached to the area (its data event exists);
// -1 when it did not start or attach.
int StartFollowing(const std::string& out, const std::string& err,
                   const std::vector<std::string>& args = {"--follow"}) {
  const int pid = StartTraceview(out, err, args);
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
             std::u16string_view strFunction = u"", std::u16string_view strFile = u"",
             double dtTime = 45292.5) {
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
  const std::u16string strMessage =
      u"say \"hi\"\\ \n\t\x01 \U0001F600 " + std::u16string(1, char16_t(0xD800));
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
  const std::size_t nFirstSize = 48 + 2 * (strMessage.size() + 3 + 15 + 3);
  EXPECT_EQ(lines[0],
            "{\"offset\":8,\"time\":\"2024-01-01T12:00:00.500Z\",\"pid\":4711,\"tid\":16,\"level\":2,"
            "\"level_letter\":\"W\",\"source_id\":3,\"source_path\":null,\"object\":6699,\"line\":42,"
            "\"file\":\"C:\\\\src\\\\pump.src\",\"function\":\"Run\","
            "\"message\":\"say \\\"hi\\\"\\\\ \\n\\t\\u0001 \xF0\x9F\x98\x80 \xEF\xBF\xBD\"}");
  EXPECT_EQ(lines[1], "{\"offset\":" + std::to_string(8 + nFirstSize) +
                          ",\"time\":\"2024-01-01T12:00:00.500Z\",\"pid\":1,\"tid\":2,\"level\":4294967295,"
                          "\"level_letter\":\"*\",\"source_id\":0,\"source_path\":null,\"object\":3735928559,"
                          "\"line\":0,\"file\":\"\",\"function\":\"\","
                          "\"message\":\">>> Process 'x' (1) connected to Trace Engine <<<\"}");
  // Parsed back: every member, snake_case, of the documented type.
  const std::vector<std::pair<std::string, ctltest::Json::Type>> schema = {
      {"offset", ctltest::Json::Type::kNumber},    {"time", ctltest::Json::Type::kString},
      {"pid", ctltest::Json::Type::kNumber},       {"tid", ctltest::Json::Type::kNumber},
      {"level", ctltest::Json::Type::kNumber},     {"level_letter", ctltest::Json::Type::kString},
      {"source_id", ctltest::Json::Type::kNumber}, {"source_path", ctltest::Json::Type::kNull},
      {"object", ctltest::Json::Type::kNumber},    {"line", ctltest::Json::Type::kNumber},
      {"file", ctltest::Json::Type::kString},      {"function", ctltest::Json::Type::kString},
      {"message", ctltest::Json::Type::kString}};
  for (const std::string& line : lines) {
    ctltest::Json json;
    std::string error;
    ASSERT_TRUE(ctltest::JsonReader::Parse(line, &json, &error)) << error << "\n" << line;
    ASSERT_EQ(json.members.size(), schema.size()) << line;
    for (std::size_t i = 0; i < schema.size(); ++i) {
      EXPECT_EQ(json.members[i].first, schema[i].first);
      EXPECT_EQ(json.members[i].second.type, schema[i].second) << schema[i].first;
    }
  }
  ctltest::Json first;
  std::string error;
  ASSERT_TRUE(ctltest::JsonReader::Parse(lines[0], &first, &error));
  EXPECT_EQ(first["message"].text, "say \"hi\"\\ \n\t\x01 \xF0\x9F\x98\x80 \xEF\xBF\xBD");
  EXPECT_EQ(first["file"].text, "C:\\src\\pump.src");
  EXPECT_EQ(first["object"].number, 0x1a2b);
  EXPECT_NE(run.err.find("2 entries shown"), std::string::npos) << run.err;
}

// Any head a process may have put into the area is shown, one line each:
// time stamps that are no dates ("?"), every level, extreme numbers.
TEST_F(TraceviewTest, HostileHeadsAreShownOneLineEach) {
  const double times[] = {std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          1e300,
                          -1e300,
                          -657435.0,
                          -657434.999,
                          2958465.99999999,
                          2958466.0,
                          4.9e-324,
                          -0.0,
                          45292.99999999999};
  std::uint32_t dwLevel = 0;
  for (double dt : times) {
    TRACE_DATA head{};
    std::memset(&head, 0xFF, sizeof head);
    head.dtTime = dt;
    head.dwLevel = dwLevel;
    dwLevel = dwLevel * 2 + 1;
    ASSERT_TRUE(writer_.Write(&head, u"\\", u"\x7f\x1b[2J", u""));
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--once"},
                                               {"--once", "--json"},
                                               {"--once", "--local"},
                                               {"--once", "--json", "--local"}}) {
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

// Text lines carry no control character of either range (C0, DEL, C1 such
// as CSI) and escape the backslash, so that a literal backslash and n never
// reads like an escaped line feed. JSON escapes the same controls.
TEST_F(TraceviewTest, TextEscapesControlsAndBackslash) {
  struct Case {
    std::u16string message;
    std::string text, json;
  } cases[] = {
      {u"line\nfeed", "line\\nfeed", "line\\nfeed"},
      {u"back\\n slash", "back\\\\n slash", "back\\\\n slash"},
      {u"csi \u009b2J end", "csi \\u009b2J end", "csi \\u009b2J end"},
      {u"c1 \u0080\u009f", "c1 \\u0080\\u009f", "c1 \\u0080\\u009f"},
      {u"esc \x1b[2J del \x7f", "esc \\x1b[2J del \\x7f", "esc \\u001b[2J del \\u007f"},
      {u"latin \u00a0\u00e9 kept", "latin \xC2\xA0\xC3\xA9 kept", "latin \xC2\xA0\xC3\xA9 kept"},
  };
  for (const Case& c : cases) ASSERT_TRUE(Write(1, 4, c.message, u"", u"", kNoonAndAHalf));
  const ViewRun text = RunOnce({"--once"});
  const ViewRun json = RunOnce({"--once", "--json"});
  ASSERT_EQ(text.code, 0) << text.err;
  ASSERT_EQ(json.code, 0) << json.err;
  const auto textLines = Lines(text.out), jsonLines = Lines(json.out);
  ASSERT_EQ(textLines.size(), std::size(cases));
  ASSERT_EQ(jsonLines.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(textLines[i], "2024-01-01T12:00:00.500Z     1     2 I     5 " + cases[i].text);
    EXPECT_NE(jsonLines[i].find("\"message\":\"" + cases[i].json + "\""), std::string::npos) << jsonLines[i];
    for (const std::string& line : {textLines[i], jsonLines[i]}) {
      for (std::size_t j = 0; j < line.size(); ++j) {
        const auto u = static_cast<unsigned char>(line[j]);
        EXPECT_FALSE(u < 0x20 || u == 0x7F) << line;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        EXPECT_FALSE(u == 0xC2 && j + 1 < line.size() && static_cast<unsigned char>(line[j + 1]) < 0xA0)
            << line;
      }
    }
  }
}

TEST_F(TraceviewTest, FiltersByLevelAndProcess) {
  struct Entry {
    std::uint32_t dwPid, dwLevel;
    const char16_t* wszMessage;
  } entries[] = {{100, 1, u"100E"},
                 {100, 2, u"100W"},
                 {200, 4, u"200I"},
                 {100, 16, u"100D"},
                 {200, kTraceEngineLevel, u"200*"},
                 {200, 64, u"200?"},
                 {100, 3, u"100W3"}};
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
      {{"-l", "EW"}, {"100E", "100W", "100W3"}},
      {{"-l*?"}, {"200*", "200?"}},
      {{"-p", "200"}, {"200I", "200*", "200?"}},
      {{"-ldi", "-p100"}, {"100D"}},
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
  EXPECT_EQ(lines[0].substr(0, 30), "2024-01-01T13:00:00.500+01:00 ");
  EXPECT_EQ(lines[1].substr(0, 30), "2024-07-01T14:00:00.500+02:00 ");
  // West of Greenwich, and a zone with half hours.
  for (const auto& [zone, stamp] :
       {std::pair<const char*, const char*>{"EST5", "2024-01-01T07:00:00.500-05:00 "},
        {"IST-5:30", "2024-01-01T17:30:00.500+05:30 "}}) {
    const ViewRun other = RunOnce({"--once", "--local", "--json"}, {std::string("TZ=") + zone});
    ASSERT_EQ(other.code, 0) << other.err;
    const std::string strStamp(stamp, std::strlen(stamp) - 1);
    EXPECT_NE(Lines(other.out).at(0).find("\"time\":\"" + strStamp + "\""), std::string::npos) << other.out;
  }
}

// The key path of an entry's source follows its id while the configuration
// area exists; without one the lines stay as they are and no area is made.
TEST_F(TraceviewTest, ShowsSourceKeyPathsWhenTheConfigurationExists) {
  const auto writeFrom = [&](std::uint32_t dwSourceId, std::uint32_t dwLevel,
                             std::u16string_view strMessage) {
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
    const ViewRun run =
        RunOnce(*mode ? std::vector<std::string>{"--once", mode} : std::vector<std::string>{"--once"});
    ASSERT_EQ(run.code, 0) << run.err;
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    if (*mode) {
      EXPECT_NE(lines[0].find("\"source_path\":null"), std::string::npos) << lines[0];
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
  EXPECT_NE(lines[1].find(",\"source_id\":" + strPumpId + ",\"source_path\":\"PLT\\\\PMQ\","),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("\"source_path\":\"PLT\\\\\","), std::string::npos) << lines[2];
  for (int i : {0, 3, 4, 5}) EXPECT_NE(lines[i].find("\"source_path\":null"), std::string::npos) << lines[i];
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

INSTANTIATE_TEST_SUITE_P(Signals, TraceviewOnceSignalTest,
                         ::testing::Values(platform::kSigInt, platform::kSigTerm));

class TraceviewFollowTest : public TraceviewTest, public ::testing::WithParamInterface<int> {};

// traceview starts on a machine where no process has the area yet, creates
// it, and shows entries as they arrive until it is told to stop.
TEST_P(TraceviewFollowTest, ShowsEntriesAsTheyArriveAndStopsCleanly) {
  const std::string out = root_ / "follow.txt", err = root_ / "follow.err";
  const int pid = StartFollowing(out, err);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Write(10, 4, u"first"));
  ASSERT_TRUE(
      cttest::WaitUntil([&] { return cttest::ReadFile(out).find("first") != std::string::npos; }, 30000));
  ASSERT_TRUE(Write(10, 8, u"second"));
  ASSERT_TRUE(
      cttest::WaitUntil([&] { return cttest::ReadFile(out).find("second") != std::string::npos; }, 30000));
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

INSTANTIATE_TEST_SUITE_P(Signals, TraceviewFollowTest,
                         ::testing::Values(platform::kSigInt, platform::kSigTerm));

// A viewer started before any traced process finds the configuration area
// once one exists, and does not keep it alive after its last holder.
TEST_F(TraceviewTest, FollowingFindsAConfigurationMadeLater) {
  const std::string out = root_ / "follow.txt", err = root_ / "follow.err";
  const int pid = StartFollowing(out, err);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Write(10, 4, u"first"));
  ASSERT_TRUE(
      cttest::WaitUntil([&] { return cttest::ReadFile(out).find("first") != std::string::npos; }, 30000));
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
  ASSERT_TRUE(
      cttest::WaitUntil([&] { return cttest::ReadFile(out).find("second") != std::string::npos; }, 30000));
  config.Close();
  // The viewer lets the area go once it is idle, and it is gone.
  EXPECT_TRUE(cttest::WaitUntil([] {
    return !std::filesystem::exists(platform::ObjectPath(kConfigGlobalName)) &&
           !std::filesystem::exists(platform::ObjectPath(kConfigLocalName));
  }));
  ASSERT_TRUE(platform::KillProcess(pid, platform::kSigTerm));
  EXPECT_EQ(cttest::WaitChild(pid, 30000), 0);
  const auto lines = Lines(cttest::ReadFile(out));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" I     5 first"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" I " + std::string(4, ' ') + std::to_string(head.dwSourceId) + " PLT second"),
            std::string::npos)
      << lines[1];
}

// Viewing writes nothing: with the diagnostic log switched on, entries of a
// source to look up and a configuration area there or not, no registry key
// is made and the log of an earlier process stays as it was.
TEST_F(TraceviewTest, ViewingWritesNothing) {
  {
    support::CCommonRegistry key;
    ASSERT_TRUE(key.Open(support::HKEY_LOCAL_MACHINE, u"Software\\Vandrel\\autsw\\tracer\\log", true, true));
    ASSERT_TRUE(key.SetDWORD(u"Log", 1));
  }
  const std::string strLog = platform::TempFolder() + "/Log/TRACER/ComonTracerConfig.log";
  cttest::WriteFile(strLog, "1\tan earlier process\t\r\n");
  ASSERT_TRUE(Write(10, 4, u"first"));  // from source 5
  const std::vector<std::string> files = {strLog, platform::MachineRegistryFile(),
                                          platform::UserRegistryFile()};
  const auto view = [&] {
    std::vector<std::string> before;
    std::vector<bool> existed;
    for (const std::string& file : files) {
      existed.push_back(std::filesystem::exists(file));
      before.push_back(cttest::ReadFile(file));
    }
    for (const auto& args : std::vector<std::vector<std::string>>{{"--once"}, {"--once", "--json"}}) {
      const ViewRun run = RunOnce(args);
      EXPECT_EQ(run.code, 0) << run.err;
      EXPECT_NE(run.out.find("first"), std::string::npos) << run.out;
    }
    const std::string out = root_ / "follow.txt", err = root_ / "follow.err";
    const int pid = StartFollowing(out, err);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(
        cttest::WaitUntil([&] { return cttest::ReadFile(out).find("first") != std::string::npos; }, 30000));
    ASSERT_TRUE(platform::KillProcess(pid, platform::kSigTerm));
    EXPECT_EQ(cttest::WaitChild(pid, 30000), 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(std::filesystem::exists(files[i]), existed[i]) << files[i];
      EXPECT_EQ(cttest::ReadFile(files[i]), before[i]) << files[i];
    }
  };
  {
    SCOPED_TRACE("without a configuration area");
    view();
    EXPECT_FALSE(std::filesystem::exists(platform::UserRegistryFile()));
  }
  {
    SCOPED_TRACE("with a configuration area");
    CCommonTracerConfigEx config(true, false);
    ASSERT_TRUE(config.Create());
    if (config.GetRootSource() == nullptr) config.InitSourceTable();
    ASSERT_NE(config.FindSource(nullptr, u"PLT", u"Plant", true), nullptr);
    view();
    config.Close();
  }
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
    EXPECT_NE(cttest::ReadFile(err).find("cannot open or create the shared trace data area"),
              std::string::npos)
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
  const std::vector<std::string> cases[] = {{"--level", "X"}, {"--level"},
                                            {"--pid", "abc"}, {"--pid", "-1"},
                                            {"--bogus"},      {"--once", "--follow"},
                                            {"-f", "--once"}, {"--lines", "many"},
                                            {"-n", "-3"},     {"-n"},
                                            {"-l"},           {"-x"}};
  for (const auto& args : cases) {
    const int pid = StartTraceview(root / "out", root / "err", args);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(cttest::WaitChild(pid, 30000), 2) << args[0];
    EXPECT_NE(cttest::ReadFile(root / "err").find("Usage: traceview"), std::string::npos);
  }
}

TEST(TraceviewErrorsTest, HelpAndVersion) {
  cttest::TempRoot root;
  struct Case {
    std::vector<std::string> args;
    std::string starts;
  } cases[] = {{{"--version"}, "traceview " CT_VERSION " (commontracer)\n"},
               {{"--help"}, "Usage: traceview"},
               {{"-h"}, "Usage: traceview"},
               {{"--once", "--follow", "-h"}, "Usage: traceview"}};
  for (const Case& c : cases) {
    const int pid = StartTraceview(root / "out", root / "err", c.args);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(cttest::WaitChild(pid, 30000), 0) << c.args[0];
    EXPECT_EQ(cttest::ReadFile(root / "out").rfind(c.starts, 0), 0u) << cttest::ReadFile(root / "out");
    EXPECT_EQ(cttest::ReadFile(root / "err"), "");
  }
}

// Only the newest entries already in the area: --lines N (-n N), all of them
// with --once unless told, --lines all for everything.
TEST_F(TraceviewTest, LinesShowsTheNewestEntries) {
  for (int i = 1; i <= 15; ++i) ASSERT_TRUE(Write(10, 4, u"entry " + support::FromUtf8(std::to_string(i))));
  struct Case {
    std::vector<std::string> args;
    int first, count;
  } cases[] = {{{"--once"}, 1, 15},
               {{"--once", "-n", "3"}, 13, 3},
               {{"--once", "--lines=5"}, 11, 5},
               {{"--once", "-n2"}, 14, 2},
               {{"--once", "--lines", "all"}, 1, 15},
               {{"--once", "-n", "0"}, 0, 0},
               {{"--once", "-n", "99"}, 1, 15}};
  for (const Case& c : cases) {
    const ViewRun run = RunOnce(c.args);
    ASSERT_EQ(run.code, 0) << run.err;
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.count)) << c.args.back() << "\n" << run.out;
    for (int i = 0; i < c.count; ++i) {
      const std::string tail = " entry " + std::to_string(c.first + i);
      EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail) << lines[i];
    }
    EXPECT_NE(run.err.find(std::to_string(c.count) + " entries shown"), std::string::npos) << run.err;
  }
}

// Following starts with the newest 10 entries, as journalctl -f does, or as
// many as --lines says; then the new ones come.
TEST(TraceviewFollowLinesTest, FollowingStartsWithTheNewestEntries) {
  struct Case {
    std::vector<std::string> args;
    int first, count;
  } cases[] = {
      {{"--follow"}, 6, 10}, {{}, 6, 10}, {{"-f", "-n", "2"}, 14, 2}, {{"-f", "--lines", "all"}, 1, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no options" : c.args.back());
    cttest::TempRoot root;  // an area of its own: every viewer reads the area from its start
    CCommonTraceDataManager writer;
    auto write = [&](const std::string& message) {
      TRACE_DATA head{};
      head.dwProcessId = 10;
      head.dwLevel = 4;
      return writer.Write(&head, u"", u"", support::FromUtf8(message));
    };
    for (int i = 1; i <= 15; ++i) ASSERT_TRUE(write("entry " + std::to_string(i)));
    const std::string out = root / "follow.txt", err = root / "follow.err";
    const int pid = StartFollowing(out, err, c.args);
    ASSERT_GT(pid, 0);
    auto count = [&] {
      const std::string text = cttest::ReadFile(out);
      return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    };
    // The new entry is written once the old ones are shown, so it cannot be
    // among them.
    ASSERT_TRUE(cttest::WaitUntil([&] { return count() == c.count; }));
    ASSERT_TRUE(write("new"));
    ASSERT_TRUE(cttest::WaitUntil([&] { return count() == c.count + 1; }));
    ASSERT_TRUE(platform::KillProcess(pid, platform::kSigTerm));
    EXPECT_EQ(cttest::WaitChild(pid, 30000), 0);
    const std::string text = cttest::ReadFile(out);
    const std::string first = text.substr(0, text.find('\n'));
    EXPECT_EQ(first.substr(first.rfind(" entry ")), " entry " + std::to_string(c.first)) << text;
    EXPECT_EQ(text.substr(text.size() - 5), " new\n") << text;
  }
}

// A viewer of a machine whose processes write elsewhere says so, once.
TEST_F(TraceviewTest, SaysWhenTheRunningProcessesDoNotWriteToTheRing) {
  ASSERT_TRUE(Write(10, 4, u"old"));
  CCommonTracerConfigEx config(true, false);
  ASSERT_TRUE(config.Create());
  const std::string notice = "traceview: the output of the running processes is ";
  for (const auto& [nOutput, strName] : {std::pair<int, std::string>{1, "the text log files (files)"},
                                         {0, "the debug output (debug)"},
                                         {2, ""}}) {
    config.SetOutputIndex(nOutput);
    const ViewRun run = RunOnce({"--once"});
    ASSERT_EQ(run.code, 0) << run.err;
    if (strName.empty()) {
      EXPECT_EQ(run.err.find(notice), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err.rfind(notice + strName + ", not the ring", 0), 0u) << run.err;
      EXPECT_NE(run.err.find("Switch with: tracectl set output ring\n"), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find(notice, 1), std::string::npos) << "said once";
    }
  }
  config.Close();
}

// Output that cannot be written is an error, not "N entries shown".
TEST_F(TraceviewTest, AFailedWriteIsAWriteError) {
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Write(10, 4, u"entry"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--once"}, {"--once", "-j"}, {"--version"}, {"--help"}, {"--follow"}}) {
    const std::string err = root_ / "full.err";
    const int pid = StartTraceview("/dev/full", err, args);
    ASSERT_GT(pid, 0);
    // A following viewer stops by itself at its first failed write.
    EXPECT_EQ(cttest::WaitChild(pid, 30000), 1) << args.back();
    const std::string strErr = cttest::ReadFile(err);
    EXPECT_NE(strErr.find("traceview: write error: No space left on device\n"), std::string::npos) << strErr;
    EXPECT_EQ(strErr.find("entries shown"), std::string::npos) << strErr;
  }
}

// traceview views by default: two of them following the same writers each
// show every entry once, and neither moves the shared read offset. Only
// --consume makes it the consuming reader.
TEST_F(TraceviewTest, TwoFollowingViewersEachShowEveryEntry) {
  ASSERT_TRUE(Write(10, 4, u"before both"));
  const std::string outA = root_ / "a.txt", errA = root_ / "a.err", outB = root_ / "b.txt",
                    errB = root_ / "b.err";
  const int pidA = StartFollowing(outA, errA);
  ASSERT_GT(pidA, 0);
  ASSERT_TRUE(
      cttest::WaitUntil([&] { return cttest::ReadFile(outA).find("before both") != std::string::npos; }));
  const int pidB = StartTraceview(outB, errB, {"--follow"});
  ASSERT_GT(pidB, 0);
  ASSERT_TRUE(
      cttest::WaitUntil([&] { return cttest::ReadFile(outB).find("before both") != std::string::npos; }));
  constexpr int kAfter = 200;
  for (int i = 0; i < kAfter; ++i)
    ASSERT_TRUE(Write(11, 4, u"after " + support::FromUtf8(std::to_string(i))));
  const std::string last = "after " + std::to_string(kAfter - 1);
  for (const std::string& out : {outA, outB}) {
    EXPECT_TRUE(
        cttest::WaitUntil([&] { return cttest::ReadFile(out).find(last) != std::string::npos; }, 30000));
  }
  for (int pid : {pidA, pidB}) {
    ASSERT_TRUE(platform::KillProcess(pid, platform::kSigTerm));
    EXPECT_EQ(cttest::WaitChild(pid, 30000), 0);
  }
  for (const std::string& out : {outA, outB}) {
    const auto lines = Lines(cttest::ReadFile(out));
    ASSERT_EQ(lines.size(), 1u + kAfter) << out;
    EXPECT_NE(lines[0].find("before both"), std::string::npos);
    for (int i = 0; i < kAfter; ++i) {
      EXPECT_TRUE(lines[1 + i].size() > 7 + std::to_string(i).size() &&
                  lines[1 + i].substr(lines[1 + i].size() - 7 - std::to_string(i).size()) ==
                      " after " + std::to_string(i))
          << lines[1 + i];
    }
  }
  // The shared read offset: 0 until a consuming reader attaches; --consume
  // takes everything, so it ends at the write offset.
  const std::string strArea = platform::ObjectPath(support::ToUtf8(trace_area::kAreaName));
  auto header = [&](int nField) {
    const std::string bytes = cttest::ReadFile(strArea).substr(0, 8);
    std::uint32_t v = 0;
    if (bytes.size() == 8) std::memcpy(&v, bytes.data() + 4 * nField, 4);
    return v;
  };
  EXPECT_EQ(header(1), 0u);
  struct Case {
    std::vector<std::string> args;
    bool bMoves;
  } cases[] = {{{"--once"}, false}, {{"--once", "--consume"}, true}};
  for (const Case& c : cases) {
    const ViewRun run = RunOnce(c.args);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(Lines(run.out).size(), 1u + kAfter);
    EXPECT_EQ(header(1), c.bMoves ? header(0) : 0u) << c.args.back();
  }
}

// Makes a FIFO and opens its reading end, which traceview then writes to;
// the test reads it only when it wants to.
class Fifo {
 public:
  explicit Fifo(const std::string& path) : m_path(path) {
    EXPECT_EQ(platform::WaitProcess(platform::SpawnProcess("/bin/sh", {"-c", "mkfifo \"$0\"", path})), 0);
  }
  // Blocks until the writer has opened it.
  std::ifstream& Open() {
    m_in.open(m_path);
    return m_in;
  }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
  std::ifstream m_in;
};

struct BlockedCase {
  const char* mode;
  int nSignal;
};

class TraceviewBlockedOutputTest : public TraceviewTest, public ::testing::WithParamInterface<BlockedCase> {};

// traceview's output is a pipe that nobody reads on: a stop request still
// ends it, and it says so.
TEST_P(TraceviewBlockedOutputTest, StopsWhileItsOutputIsBlocked) {
  // Far more lines than a pipe holds.
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(Write(30, 4, std::u16string(200, u'x')));
  Fifo fifo(root_ / "pipe");
  const std::string err = root_ / "err.txt";
  const int pid = StartTraceview(fifo.path(), err, {GetParam().mode, "--lines=all"});
  ASSERT_GT(pid, 0);
  std::ifstream& in = fifo.Open();
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  // Let it fill the pipe (it stops either way).
  platform::SleepMs(200);
  ASSERT_TRUE(platform::KillProcess(pid, GetParam().nSignal));
  EXPECT_EQ(cttest::WaitChild(pid, 20000), 0);
  const std::string strErr = cttest::ReadFile(err);
  EXPECT_NE(strErr.find(GetParam().nSignal == platform::kSigInt ? "stopped by SIGINT" : "stopped by SIGTERM"),
            std::string::npos)
      << strErr;
}

INSTANTIATE_TEST_SUITE_P(Modes, TraceviewBlockedOutputTest,
                         ::testing::Values(BlockedCase{"--follow", platform::kSigInt},
                                           BlockedCase{"--follow", platform::kSigTerm},
                                           BlockedCase{"--once", platform::kSigInt},
                                           BlockedCase{"--once", platform::kSigTerm}),
                         [](const auto& info) {
                           return std::string(info.param.mode + 2) +
                                  (info.param.nSignal == platform::kSigInt ? "SigInt" : "SigTerm");
                         });

// The same while following: the entries arrive after it attached, so it is
// the notification loop whose output is blocked when the stop comes.
TEST_F(TraceviewTest, FollowingStopsWhileTheLoopsOutputIsBlocked) {
  Fifo fifo(root_ / "pipe");
  const std::string err = root_ / "err.txt";
  const int pid = StartTraceview(fifo.path(), err, {"--follow"});
  ASSERT_GT(pid, 0);
  std::ifstream& in = fifo.Open();
  ASSERT_TRUE(Write(30, 4, u"first"));
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(Write(30, 4, std::u16string(200, u'x')));
  platform::SleepMs(200);  // it has filled the pipe by now (it stops either way)
  ASSERT_TRUE(platform::KillProcess(pid, platform::kSigTerm));
  EXPECT_EQ(cttest::WaitChild(pid, 20000), 0);
  EXPECT_NE(cttest::ReadFile(err).find("stopped by SIGTERM"), std::string::npos) << cttest::ReadFile(err);
}

// A viewer that cannot keep up (here: its output is not read while the
// writers go round twice) is run over, goes on with the oldest entries left
// and says how many it missed.
TEST_F(TraceviewTest, LappedViewerSaysHowManyItMissed) {
  Fifo fifo(root_ / "pipe");
  const std::string err = root_ / "err.txt";
  const int pid = StartTraceview(fifo.path(), err, {"--follow"});
  ASSERT_GT(pid, 0);
  std::ifstream& in = fifo.Open();
  ASSERT_TRUE(Write(1, 4, u"first"));
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("first"), std::string::npos);
  // About two laps, while nothing of the output is read.
  constexpr int kCount = 40000;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(Write(2, 4, std::u16string(200, u'y')));
  ASSERT_TRUE(Write(3, 4, u"last"));
  std::size_t nLines = 1;
  while (std::getline(in, line)) {
    ++nLines;
    if (line.find("last") != std::string::npos) break;
  }
  ASSERT_TRUE(platform::KillProcess(pid, platform::kSigTerm));
  while (std::getline(in, line)) ++nLines;
  EXPECT_EQ(cttest::WaitChild(pid, 30000), 0);
  const std::string strErr = cttest::ReadFile(err);
  EXPECT_NE(strErr.find("entries missed: the writers overwrote them"), std::string::npos) << strErr;
  // shown + missed = every entry written.
  const auto pos = strErr.find(" entries shown, ");
  ASSERT_NE(pos, std::string::npos) << strErr;
  const auto nShown = std::stoull(strErr.substr(strErr.rfind(' ', pos - 1) + 1));
  const auto nMissed = std::stoull(strErr.substr(pos + 16));
  EXPECT_EQ(nShown, nLines);
  EXPECT_EQ(nShown + nMissed, kCount + 2u) << strErr;
}

// Key paths are kept between entries, but a change of the source tree (its
// change counter) shows at once, and one made without moving the counter
// after a short while.
TEST_F(TraceviewTest, FollowingViewerSeesRenamedSources) {
  CCommonTracerConfigEx config(true, false);
  ASSERT_TRUE(config.Create());
  if (config.GetRootSource() == nullptr) config.InitSourceTable();
  TRACE_SOURCE* pPlant = config.FindSource(nullptr, u"PLT", u"Plant", true);
  TRACE_SOURCE* pPump = config.FindSource(pPlant, u"PMP", u"Pump", true);
  ASSERT_NE(pPump, nullptr);
  const std::uint32_t dwPump = GetSourceIndex(pPump);
  const std::string out = root_ / "follow.txt", err = root_ / "follow.err";
  const int pid = StartFollowing(out, err);
  ASSERT_GT(pid, 0);
  auto writeAndSee = [&](const std::string& strPath, int nTries) {
    for (int i = 0; i < nTries; ++i) {
      TRACE_DATA head{};
      head.dwSourceId = dwPump;
      head.dwProcessId = 10;
      head.dwLevel = 4;
      if (!writer_.Write(&head, u"", u"", u"pump")) return false;
      if (cttest::WaitUntil(
              [&] { return cttest::ReadFile(out).find(" " + strPath + " pump") != std::string::npos; },
              100)) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(writeAndSee("PLT\\PMP", 100));
  // Renamed as a control program does it: the counter moves on.
  std::copy_n(u"PMQ", 4, pPump->szKey);
  config.GetSourceTable()->NoteChange();
  EXPECT_TRUE(writeAndSee("PLT\\PMQ", 1)) << cttest::ReadFile(out);
  // Written over without the counter: seen once the kept paths time out.
  std::copy_n(u"PMR", 4, pPump->szKey);
  EXPECT_TRUE(writeAndSee("PLT\\PMR", 100)) << cttest::ReadFile(out);
  ASSERT_TRUE(platform::KillProcess(pid, platform::kSigTerm));
  EXPECT_EQ(cttest::WaitChild(pid, 30000), 0);
  config.Close();
}

// args: marker file. Holds the ring's writer mutex for good, as a process
// of another account may.
CT_CHILD(hold_writer_mutex) {
  CCommonNamedMutex mutex(trace_area::kWriterMutexName, CreateSharedSecurity());
  if (!mutex.Lock()) return 1;
  cttest::WriteFile(args.at(0), "locked");
  for (;;) platform::SleepMs(1000);
}

class TraceviewHeldMutexTest : public TraceviewTest, public ::testing::WithParamInterface<int> {};

// With the writer mutex held by another account, traceview still starts,
// follows (showing nothing), and stops at once when asked.
TEST_P(TraceviewHeldMutexTest, StopsWhileAnotherAccountHoldsTheWriterMutex) {
  ASSERT_TRUE(Write(10, 4, u"before the lock"));
  const std::string marker = root_ / "locked";
  const int holder =
      cttest::SpawnChild("hold_writer_mutex", {marker}, {.as_user = cttest::kUnprivilegedUser});
  ASSERT_TRUE(cttest::WaitUntil([&] { return std::filesystem::exists(marker); }, 30000));
  {
    CCommonNamedMutex mutex(trace_area::kWriterMutexName, CreateSharedSecurity());
    ASSERT_FALSE(mutex.TryLock()) << "the other account holds it";
  }
  for (const char* mode : {"--follow", "--once"}) {
    const std::string out = root_ / "out.txt", err = root_ / "err.txt";
    const int pid = StartTraceview(out, err, {mode});
    ASSERT_GT(pid, 0);
    if (std::string(mode) == "--follow") {
      // Running, and waiting: its data event is there since the writer made it.
      platform::SleepMs(300);
      ASSERT_TRUE(platform::KillProcess(pid, GetParam()));
    }
    EXPECT_EQ(cttest::WaitChild(pid, 20000), 0) << mode;
    EXPECT_EQ(cttest::ReadFile(out), "") << mode;
    EXPECT_NE(cttest::ReadFile(err).find("0 entries shown"), std::string::npos) << cttest::ReadFile(err);
  }
  ASSERT_TRUE(platform::KillProcess(holder, platform::kSigKill));
  cttest::WaitChild(holder);
}

INSTANTIATE_TEST_SUITE_P(Signals, TraceviewHeldMutexTest,
                         ::testing::Values(platform::kSigInt, platform::kSigTerm));

CT_CHILD(mixed_writer) { return chtest::RunMixedWriter(args); }

// The number of full lines in a file that grows; reads only what is new.
class LineCounter {
 public:
  explicit LineCounter(std::string path) : path_(std::move(path)) {}
  std::uint64_t Count() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(read_));
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      lines_ += static_cast<std::uint64_t>(std::count(buf, buf + in.gcount(), '\n'));
      read_ += static_cast<std::uint64_t>(in.gcount());
    }
    return lines_;
  }

 private:
  std::string path_;
  std::uint64_t read_ = 0, lines_ = 0;
};

// A writer made from the ring's plain layout leaves the entries' reserved
// fields as it finds them. After a lap and a half of the library's entries
// it writes three laps, batch by batch while traceview keeps up: following
// and then listing (--once), traceview shows every entry and reports no
// loss, so its standard error holds its closing line and nothing more.
TEST_F(TraceviewTest, PlainWritersEntriesAreShownWithoutBogusLosses) {
  ASSERT_TRUE(writer_.Open());  // keeps the area for the listing at the end
  const std::string out = root_ / "follow.txt", err = root_ / "follow-err.txt";
  const int pid = StartFollowing(out, err, {"--follow", "--lines", "all"});
  ASSERT_GT(pid, 0);
  constexpr std::uint32_t kLibrary = 75000, kPlain = 150000, kLibraryAgain = 5000;
  const int writer = cttest::SpawnChild(
      "mixed_writer", {root_.path(), "lib:" + std::to_string(kLibrary), "plain:" + std::to_string(kPlain),
                       "lib:" + std::to_string(kLibraryAgain), "20000"});
  LineCounter shown(out);
  std::uint64_t nWritten = 0;
  for (int nBatch = 0; nWritten < kLibrary + kPlain + kLibraryAgain; ++nBatch) {
    const std::string name = std::to_string(nBatch);
    const std::string batch = root_ / ("batch" + name);
    ASSERT_TRUE(cttest::WaitUntil([&] { return std::filesystem::exists(batch); }, 120000)) << batch;
    nWritten = std::stoull(cttest::ReadFile(batch));
    ASSERT_TRUE(cttest::WaitUntil([&] { return shown.Count() >= nWritten; }, 120000))
        << shown.Count() << " of " << nWritten << " shown; " << cttest::ReadFile(err).substr(0, 2000);
    cttest::WriteFile(root_ / ("go" + name), "");
  }
  EXPECT_EQ(cttest::WaitChild(writer), 0);
  ASSERT_TRUE(platform::KillProcess(pid, platform::kSigTerm));
  EXPECT_EQ(cttest::WaitChild(pid, 30000), 0);
  EXPECT_EQ(shown.Count(), nWritten);
  EXPECT_EQ(cttest::ReadFile(err),
            "traceview: stopped by SIGTERM, " + std::to_string(nWritten) + " entries shown\n");
  // What the area holds now: the newest lap's entries, from offset 8 on.
  const ViewRun once = RunOnce({"--once"});
  EXPECT_EQ(once.code, 0);
  const std::size_t nListed = Lines(once.out).size();
  EXPECT_GT(nListed, 1000u);
  EXPECT_EQ(once.err, "traceview: " + std::to_string(nListed) + " entries shown\n");
}

}  // namespace
