// tracefwd as operators run it: the built program under a fresh
// COMMONTRACER_ROOT, forwarding what writer processes put into the shared
// trace data area to a real rsyslogd, whose files are parsed back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "channel/trace_data_manager.h"
#include "common/test_util.h"
#include "config/tracer_config.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/stop_signal.h"
#include "support/registry.h"
#include "support/text.h"
#include "tools/rsyslog_collector.h"

namespace {

// 1 January 2024, 12:00:00.000 UTC; record i is i milliseconds later.
constexpr double kNoon = 45292.5;
constexpr std::uint32_t kLevels[] = {1, 2, 4, 8, 16, 32};
constexpr char kLetters[] = "EWICDH";
constexpr unsigned kSeverities[] = {3, 4, 6, 7, 7, 7};  // err, warning, info, debug
// A process id that no process has (above the kernel's limit).
constexpr std::uint32_t kNoSuchPid = 0x7FFFFFF0;
// The process id of the records that show the forwarder is through.
constexpr std::uint32_t kMarkerPid = 0x7FFFFFF1;

std::string TracefwdPath() {
  const std::string exe = platform::ExecutablePath();
  return exe.substr(0, exe.rfind('/')) + "/tracefwd";
}

// sh does the redirection and then becomes tracefwd, so the pid is its own.
int StartTracefwd(const std::string& err, const std::vector<std::string>& args,
                  const std::string& out = "/dev/null") {
  std::vector<std::string> argv = {"-c", "o=$1; e=$2; shift 2; exec \"$0\" \"$@\" >\"$o\" 2>\"$e\"",
                                   TracefwdPath(), out, err};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::SpawnProcess("/bin/sh", argv);
}

std::string Message(const std::string& strTag, int i) {
  return strTag + " #" + std::to_string(i) + " \"q\" ]\\";
}

// Writes n records as process pid (the writer's own id when pid is 0):
// its connect message first when a name is given, then the levels in turn;
// nPad characters make each message longer.
bool WriteRecords(std::uint32_t pid, const std::string& strName, const std::string& strTag, int n,
                  int nPad = 0) {
  CCommonTraceDataManager writer;
  if (pid == 0) pid = platform::ProcessId();
  TRACE_DATA head{};
  head.dtTime = kNoon;
  head.dwProcessId = pid;
  head.dwThreadId = platform::ThreadId();
  if (!strName.empty()) {
    head.dwLevel = kTraceEngineLevel;
    const std::string text =
        ">>> Process '" + strName + "' (" + std::to_string(pid) + ") connected to Trace Engine <<<";
    if (!writer.Write(&head, u"", u"", support::FromUtf8(text))) return false;
  }
  for (int i = 0; i < n; ++i) {
    head.dtTime = kNoon + i / 86400000.0;
    head.dwLevel = kLevels[i % 6];
    head.dwSourceId = static_cast<std::uint32_t>(i % 5);
    head.pObject = static_cast<std::uint32_t>(i * 16);
    head.nLine = i;
    if (!writer.Write(
            &head, support::FromUtf8("/src/" + strTag + "[1].cc"), u"Run\"it\"",
            support::FromUtf8(Message(strTag, i) + std::string(static_cast<std::size_t>(nPad), '.')))) {
      return false;
    }
  }
  return true;
}

// args: pid (0: its own), name ("-": no connect message), count [, pad].
// The records are tagged "w" and the pid they carry.
CT_CHILD(fwd_writer) {
  if (args.size() != 3 && args.size() != 4) return 2;
  std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(args[0]));
  if (pid == 0) pid = platform::ProcessId();
  const int nPad = args.size() == 4 ? std::stoi(args[3]) : 0;
  return WriteRecords(pid, args[1] == "-" ? "" : args[1], "w" + std::to_string(pid), std::stoi(args[2]), nPad)
             ? 0
             : 1;
}

// One line of rsyslog's RFC 5424 template, taken apart again.
struct Received {
  unsigned pri = 0;
  std::string time, host, app, procid, msgid, sdid, msg;
  std::map<std::string, std::string> params;
};

bool ParseLine(const std::string& line, Received* r) {
  std::size_t pos = 0;
  auto word = [&](std::string* out) {
    const auto sp = line.find(' ', pos);
    if (sp == std::string::npos) return false;
    *out = line.substr(pos, sp - pos);
    pos = sp + 1;
    return true;
  };
  std::string head;
  if (!word(&head) || head.size() < 5 || head[0] != '<' || head.substr(head.size() - 2) != ">1") return false;
  r->pri = static_cast<unsigned>(std::stoul(head.substr(1)));
  if (!word(&r->time) || !word(&r->host) || !word(&r->app) || !word(&r->procid) || !word(&r->msgid))
    return false;
  if (line.compare(pos, 2, "- ") == 0) {
    pos += 2;
  } else {
    if (pos >= line.size() || line[pos] != '[') return false;
    ++pos;
    const auto sp = line.find(' ', pos);
    if (sp == std::string::npos) return false;
    r->sdid = line.substr(pos, sp - pos);
    pos = sp;
    while (pos < line.size() && line[pos] == ' ') {
      const auto eq = line.find("=\"", pos);
      if (eq == std::string::npos) return false;
      const std::string name = line.substr(pos + 1, eq - pos - 1);
      std::string value;
      for (pos = eq + 2; pos < line.size() && line[pos] != '"'; ++pos) {
        if (line[pos] == '\\' && pos + 1 < line.size()) ++pos;
        value += line[pos];
      }
      if (pos >= line.size()) return false;
      ++pos;
      r->params[name] = value;
    }
    if (line.compare(pos, 2, "] ") != 0) return false;
    pos += 2;
  }
  r->msg = line.substr(pos);
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

std::size_t LineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

constexpr char kBom[] = "\xEF\xBB\xBF";

class TracefwdTest : public cttest::RootedTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(fwdtest::kRsyslogd))
        << fwdtest::kRsyslogd << " is missing: install the Debian package rsyslog";
    std::string error;
    ASSERT_TRUE(collector_.Start(&error)) << error;
  }

  void TearDown() override {
    if (fwd_ > 0) {
      platform::KillProcess(fwd_, platform::kSigKill);
      cttest::WaitChild(fwd_);
    }
  }

  // Starts tracefwd and waits until records go all the way to each input
  // named in inputs: markers are written until one has arrived at each.
  void StartForwarder(const std::vector<std::string>& args, const std::vector<std::string>& inputs) {
    std::vector<std::string> all = {"--hostname", "testhost"};
    all.insert(all.end(), args.begin(), args.end());
    fwd_ = StartTracefwd(err_, all);
    ASSERT_GT(fwd_, 0);
    for (const std::string& input : inputs) {
      ASSERT_TRUE(cttest::WaitUntil(
          [&] {
            if (LineCount(collector_.Output(input)) >= 1) return true;
            EXPECT_TRUE(WriteMarker());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return false;
          },
          60000))
          << input << " received nothing; tracefwd said: " << cttest::ReadFile(err_);
    }
  }

  // SIGTERM: what is queued goes out, exit 0; the counters it printed.
  std::string StopForwarder() {
    EXPECT_TRUE(platform::KillProcess(fwd_, platform::kSigTerm));
    EXPECT_EQ(cttest::WaitChild(fwd_, 60000), 0);
    fwd_ = -1;
    return cttest::ReadFile(err_);
  }

  // The received records but the markers, once there are n; markers_
  // then counts the markers.
  std::vector<Received> Records(const std::string& input, std::size_t n) {
    std::vector<Received> out;
    auto collect = [&] {
      out.clear();
      markers_[input] = 0;
      for (const std::string& line : Lines(collector_.Output(input))) {
        Received r;
        EXPECT_TRUE(ParseLine(line, &r)) << line;
        if (r.procid == std::to_string(kMarkerPid)) {
          ++markers_[input];
        } else {
          out.push_back(r);
        }
      }
      return out.size() >= n;
    };
    EXPECT_TRUE(cttest::WaitUntil(collect, 60000))
        << input << ": " << out.size() << " records, expected " << n;
    return out;
  }

  // A record of the marker process, level Error, from marker_source_.
  bool WriteMarker() {
    CCommonTraceDataManager writer;
    TRACE_DATA head{};
    head.dwSourceId = marker_source_;
    head.dtTime = kNoon;
    head.dwProcessId = kMarkerPid;
    head.dwLevel = 1;
    return writer.Write(&head, u"", u"", u"marker");
  }

  fwdtest::RsyslogCollector collector_{root_ / "rsyslog"};
  std::uint32_t marker_source_ = 0;
  std::string err_ = root_ / "tracefwd.err";
  int fwd_ = -1;
  std::map<std::string, std::size_t> markers_;  // lines of markers per input
};

// Checks that records holds every record of each writer once, in order,
// with every field: counts gives the number of records per process id,
// apps the name each process goes by.
void ExpectEveryRecordOnce(const std::vector<Received>& records,
                           const std::map<std::string, std::string>& apps,
                           const std::map<std::string, int>& counts) {
  std::map<std::string, int> next;  // procid → next record number
  for (const Received& r : records) {
    ASSERT_TRUE(apps.count(r.procid)) << "unexpected process " << r.procid << ": " << r.msg;
    const std::string tag = "w" + r.procid;
    if (r.msgid == "*") {
      EXPECT_EQ(next[r.procid], 0) << "connect message first";
      EXPECT_EQ(r.pri, 8u + 5u);
      EXPECT_EQ(r.msg, kBom + (">>> Process '" + apps.at(r.procid) + "' (" + r.procid +
                               ") connected to Trace Engine <<<"));
      continue;
    }
    const int i = next[r.procid]++;
    char time[40];
    std::snprintf(time, sizeof time, "2024-01-01T12:00:%02d.%03dZ", i / 1000, i % 1000);
    EXPECT_EQ(r.msg, kBom + Message(tag, i)) << r.procid;
    EXPECT_EQ(r.pri, 8u + kSeverities[i % 6]) << r.msg;
    EXPECT_EQ(r.msgid, std::string(1, kLetters[i % 6])) << r.msg;
    EXPECT_EQ(r.time, time) << r.msg;
    EXPECT_EQ(r.host, "testhost");
    EXPECT_EQ(r.app, apps.at(r.procid)) << r.msg;
    EXPECT_EQ(r.sdid, "commontracer@32473");
    EXPECT_EQ(r.params.at("source"), std::to_string(i % 5));
    EXPECT_EQ(r.params.at("line"), std::to_string(i));
    EXPECT_EQ(r.params.at("function"), "Run\"it\"");
    EXPECT_EQ(r.params.at("file"), "/src/" + tag + "[1].cc");
    char object[16];
    std::snprintf(object, sizeof object, "0x%x", i * 16);
    EXPECT_EQ(r.params.at("object"), object);
    EXPECT_FALSE(r.params.at("tid").empty());
  }
  for (const auto& [procid, n] : counts) EXPECT_EQ(next[procid], n) << "records of " << procid;
}

// The number after "NAME: KEY " in the last counters line of a destination.
long Counter(const std::string& text, const std::string& strDest, const std::string& strKey) {
  const auto line = text.rfind("tracefwd: " + strDest + ": ");
  if (line == std::string::npos) return -1;
  const auto at = text.find(strKey + " ", line);
  if (at == std::string::npos) return -1;
  return std::stol(text.substr(at + strKey.size() + 1));
}

// Three writer processes at once: one that announced itself, one without a
// connect message that runs (named by the system) and one whose process
// is gone (named by its id); one forwarder sends to TCP, UDP and the Unix
// socket; each receives every record once, in order per process.
TEST_F(TracefwdTest, EveryRecordReachesEachTransportOnceInOrderWithEveryField) {
  StartForwarder({"--to", collector_.Tcp(), "--to", collector_.Udp(), "--to", collector_.Unix()},
                 {"tcp", "udp", "unix"});
  constexpr int kCount = 300;
  const std::string self = std::to_string(platform::ProcessId());
  const std::string gone = std::to_string(kNoSuchPid);
  const int a = cttest::SpawnChild("fwd_writer", {"0", "pump-station", std::to_string(kCount)});
  const int b = cttest::SpawnChild("fwd_writer", {self, "-", std::to_string(kCount)});
  const int c = cttest::SpawnChild("fwd_writer", {gone, "-", std::to_string(kCount)});
  const std::string pa = std::to_string(a);
  EXPECT_EQ(cttest::WaitChild(b), 0);
  EXPECT_EQ(cttest::WaitChild(c), 0);
  EXPECT_EQ(cttest::WaitChild(a), 0);
  const std::string counters = StopForwarder();

  const std::map<std::string, std::string> apps = {{pa, "pump-station"}, {self, "tools_tests"}, {gone, gone}};
  for (const char* input : {"tcp", "udp", "unix"}) {
    SCOPED_TRACE(input);
    const std::vector<Received> records = Records(input, 3 * kCount + 1);
    EXPECT_EQ(records.size(), 3u * kCount + 1);
    ExpectEveryRecordOnce(records, apps, {{pa, kCount}, {self, kCount}, {gone, kCount}});
  }
  for (const std::string& d : {collector_.Tcp(), collector_.Udp(), collector_.Unix()}) {
    const std::string input = d.substr(0, d.find(':'));
    EXPECT_EQ(Counter(counters, d, "sent"), static_cast<long>(3 * kCount + 1 + markers_[input])) << counters;
    EXPECT_EQ(Counter(counters, d, "lost"), 0) << counters;
    EXPECT_EQ(Counter(counters, d, "reconnects"), 0) << counters;
  }
}

// Only the chosen levels, processes and source subtree pass; each record
// names the key path of its source.
TEST_F(TracefwdTest, FiltersPassTheChosenLevelsProcessesAndSourceSubtree) {
  CCommonTracerConfigEx config(true, false);
  ASSERT_TRUE(config.Create());
  if (config.GetRootSource() == nullptr) config.InitSourceTable();
  TRACE_SOURCE* pPlant = config.FindSource(nullptr, u"PLT", u"Plant", true);
  TRACE_SOURCE* pPump = config.FindSource(pPlant, u"PMP", u"Pump", true);
  TRACE_SOURCE* pMotor = config.FindSource(pPump, u"MOT", u"Motor", true);
  TRACE_SOURCE* pNet = config.FindSource(nullptr, u"NET", u"Network", true);
  ASSERT_NE(pMotor, nullptr);
  ASSERT_NE(pNet, nullptr);
  const std::map<std::uint32_t, std::string> paths = {{GetSourceIndex(pPlant), "PLT\\"},
                                                      {GetSourceIndex(pPump), "PLT\\PMP\\"},
                                                      {GetSourceIndex(pMotor), "PLT\\PMP\\MOT"},
                                                      {GetSourceIndex(pNet), "NET"},
                                                      {0, ""}};
  marker_source_ = GetSourceIndex(pPump);
  const std::string wanted = std::to_string(kNoSuchPid);
  StartForwarder({"--to", collector_.Tcp(), "-l", "E*", "--source", "PLT\\PMP", "-p",
                  wanted + "," + std::to_string(kMarkerPid)},
                 {"tcp"});

  CCommonTraceDataManager writer;
  std::vector<std::string> expected;
  std::map<std::string, std::string> expectedPath;
  for (std::uint32_t pid : {kNoSuchPid, kNoSuchPid + 2}) {
    for (const auto& [source, path] : paths) {
      for (std::uint32_t level : {1u, 4u, kTraceEngineLevel}) {
        TRACE_DATA head{};
        head.dwSourceId = source;
        head.dtTime = kNoon;
        head.dwProcessId = pid;
        head.dwLevel = level;
        const std::string text =
            "p" + std::to_string(pid) + " s" + std::to_string(source) + " l" + std::to_string(level);
        ASSERT_TRUE(writer.Write(&head, u"", u"", support::FromUtf8(text)));
        const bool inTree = path.rfind("PLT\\PMP\\", 0) == 0;
        if (pid == kNoSuchPid && (level == kTraceEngineLevel || (level == 1 && inTree))) {
          expected.push_back(kBom + text);
          // Engine messages name no source.
          if (level != kTraceEngineLevel) expectedPath[kBom + text] = path;
        }
      }
    }
  }
  const std::string counters = StopForwarder();
  const std::vector<Received> records = Records("tcp", expected.size());
  std::vector<std::string> got;
  for (const Received& r : records) {
    got.push_back(r.msg);
    const auto it = expectedPath.find(r.msg);
    if (it != expectedPath.end()) {
      EXPECT_EQ(r.params.at("path"), it->second) << r.msg;
    } else {
      EXPECT_EQ(r.params.count("path"), 0u) << r.msg;
    }
  }
  EXPECT_EQ(got, expected);
  config.Close();
}

// The forwarder takes nothing from the ring's consuming reader: traceview
// --consume and tracefwd, following the same writers, each get every record.
TEST_F(TracefwdTest, TakesNothingFromTheConsumingViewer) {
  StartForwarder({"--to", collector_.Tcp()}, {"tcp"});
  const std::string gone = std::to_string(kNoSuchPid);
  ASSERT_EQ(cttest::RunChild("fwd_writer", {gone, "-", "300"}), 0);
  const std::string exe = platform::ExecutablePath();
  const std::string out = root_ / "traceview.out", err = root_ / "traceview.err";
  const int view =
      platform::SpawnProcess("/bin/sh", {"-c", "o=$1; e=$2; shift 2; exec \"$0\" \"$@\" >\"$o\" 2>\"$e\"",
                                         exe.substr(0, exe.rfind('/')) + "/traceview", out, err, "--consume",
                                         "-f", "-n", "all", "-p", gone});
  ASSERT_GT(view, 0);
  const auto shown = [&] {
    const std::string text = cttest::ReadFile(out);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  EXPECT_TRUE(cttest::WaitUntil([&] { return shown() >= 300; }, 60000)) << shown() << cttest::ReadFile(err);
  // More while both follow.
  ASSERT_EQ(cttest::RunChild("fwd_writer", {std::to_string(kNoSuchPid + 2), "-", "200"}), 0);
  ASSERT_EQ(cttest::RunChild("fwd_writer", {gone, "-", "300"}), 0);
  EXPECT_TRUE(cttest::WaitUntil([&] { return shown() >= 600; }, 60000)) << shown() << cttest::ReadFile(err);
  const std::vector<Received> records = Records("tcp", 800);
  EXPECT_EQ(records.size(), 800u);
  EXPECT_TRUE(platform::KillProcess(view, platform::kSigTerm));
  EXPECT_EQ(cttest::WaitChild(view), 0);
  EXPECT_EQ(shown(), 600u);
  const std::string counters = StopForwarder();
  EXPECT_EQ(Counter(counters, collector_.Tcp(), "lost"), 0) << counters;
}

// Forwarding writes nothing: with the diagnostic log switched on and
// records whose source path is looked up, with a configuration area there
// or not, no registry key is made and the log of an earlier process stays
// as it was.
TEST_F(TracefwdTest, ForwardingWritesNothing) {
  {
    support::CCommonRegistry key;
    ASSERT_TRUE(key.Open(support::HKEY_LOCAL_MACHINE, u"Software\\Vandrel\\autsw\\tracer\\log", true, true));
    ASSERT_TRUE(key.SetDWORD(u"Log", 1));
  }
  const std::string strLog = platform::TempFolder() + "/Log/TRACER/ComonTracerConfig.log";
  cttest::WriteFile(strLog, "1\tan earlier process\t\r\n");
  const std::vector<std::string> files = {strLog, platform::MachineRegistryFile(),
                                          platform::UserRegistryFile()};
  const auto forward = [&](const std::string& strPath) {
    std::vector<std::string> before;
    std::vector<bool> existed;
    for (const std::string& file : files) {
      existed.push_back(std::filesystem::exists(file));
      before.push_back(cttest::ReadFile(file));
    }
    const std::size_t nEarlier = Lines(collector_.Output("tcp")).size();
    // As StartForwarder, counting only what arrives from now on.
    fwd_ = StartTracefwd(err_, {"--hostname", "testhost", "--to", collector_.Tcp()});
    ASSERT_GT(fwd_, 0);
    ASSERT_TRUE(cttest::WaitUntil(
        [&] {
          if (Lines(collector_.Output("tcp")).size() > nEarlier) return true;
          EXPECT_TRUE(WriteMarker());
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return false;
        },
        60000))
        << cttest::ReadFile(err_);
    StopForwarder();
    const std::vector<std::string> lines = Lines(collector_.Output("tcp"));
    ASSERT_GT(lines.size(), nEarlier);
    for (std::size_t i = nEarlier; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      Received r;
      ASSERT_TRUE(ParseLine(line, &r)) << line;
      EXPECT_EQ(r.params.count("path") ? r.params.at("path") : "", strPath) << line;
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(std::filesystem::exists(files[i]), existed[i]) << files[i];
      EXPECT_EQ(cttest::ReadFile(files[i]), before[i]) << files[i];
    }
  };
  marker_source_ = 1;
  {
    SCOPED_TRACE("without a configuration area");
    forward("");
    EXPECT_FALSE(std::filesystem::exists(platform::UserRegistryFile()));
  }
  {
    SCOPED_TRACE("with a configuration area");
    CCommonTracerConfigEx config(true, false);
    ASSERT_TRUE(config.Create());
    if (config.GetRootSource() == nullptr) config.InitSourceTable();
    TRACE_SOURCE* pPlant = config.FindSource(nullptr, u"PLT", u"Plant", true);
    ASSERT_NE(pPlant, nullptr);
    ASSERT_EQ(GetSourceIndex(pPlant), 1u);
    forward("PLT");
    config.Close();
  }
}

// Records longer than a datagram: over TCP and the Unix socket they arrive
// whole, over UDP cut to --udp-size and still in the format, with every
// parameter while there is room for text.
TEST_F(TracefwdTest, LongRecordsArriveWholeOverTcpAndUnixAndCutOverUdp) {
  StartForwarder(
      {"--to", collector_.Tcp(), "--to", collector_.Udp(), "--to", collector_.Unix(), "--udp-size", "1024"},
      {"tcp", "udp", "unix"});
  const std::string gone = std::to_string(kNoSuchPid);
  ASSERT_EQ(cttest::RunChild("fwd_writer", {gone, "-", "3", "3000"}), 0);
  const std::string counters = StopForwarder();
  for (const char* input : {"tcp", "unix"}) {
    SCOPED_TRACE(input);
    const std::vector<Received> records = Records(input, 3);
    ASSERT_EQ(records.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(records[i].msg, kBom + Message("w" + gone, i) + std::string(3000, '.'));
      EXPECT_EQ(records[i].params.at("file"), "/src/w" + gone + "[1].cc");
    }
  }
  const std::vector<Received> records = Records("udp", 3);
  ASSERT_EQ(records.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const std::string& msg = records[i].msg;
    const std::string head = kBom + Message("w" + gone, i) + "....";
    EXPECT_EQ(msg.compare(0, head.size(), head), 0) << msg;
    EXPECT_EQ(msg.find_first_not_of('.', head.size()), std::string::npos) << msg;
    EXPECT_LT(msg.size(), 1024u - 150u);
    EXPECT_GT(msg.size(), 600u);
    EXPECT_EQ(records[i].params.at("file"), "/src/w" + gone + "[1].cc");
    EXPECT_EQ(records[i].params.at("line"), std::to_string(i));
  }
  for (const std::string& d : {collector_.Tcp(), collector_.Udp(), collector_.Unix()}) {
    EXPECT_EQ(Counter(counters, d, "lost"), 0) << counters;
  }
}

// rsyslog stopped and started again while records keep coming: what was
// written while it was away waits in the queue and arrives once it is back,
// after the earlier records, each once.
TEST_F(TracefwdTest, RecordsWrittenWhileTheCollectorIsAwayArriveWhenItIsBack) {
  StartForwarder({"--to", collector_.Tcp(), "--reconnect-min", "20", "--reconnect-max", "100"}, {"tcp"});
  const std::string self = std::to_string(platform::ProcessId());
  const std::string gone = std::to_string(kNoSuchPid);
  ASSERT_EQ(cttest::RunChild("fwd_writer", {gone, "-", "100"}), 0);
  ASSERT_EQ(Records("tcp", 100).size(), 100u);

  collector_.Stop();
  ASSERT_EQ(cttest::RunChild("fwd_writer", {self, "-", "200"}), 0);
  // All of them held by the forwarder before the collector comes back.
  EXPECT_TRUE(cttest::WaitUntil(
      [&] {
        platform::KillProcess(fwd_, platform::kSigUsr1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return Counter(cttest::ReadFile(err_), collector_.Tcp(), "queued") == 200;
      },
      60000))
      << cttest::ReadFile(err_);
  std::string error;
  ASSERT_TRUE(collector_.Start(&error)) << error;

  const std::vector<Received> records = Records("tcp", 300);
  EXPECT_EQ(records.size(), 300u);
  ExpectEveryRecordOnce(records, {{gone, gone}, {self, "tools_tests"}}, {{gone, 100}, {self, 200}});
  // The first 100 came before the collector went away.
  for (std::size_t i = 0; i < 100 && i < records.size(); ++i) EXPECT_EQ(records[i].procid, gone) << i;
  const std::string counters = StopForwarder();
  EXPECT_EQ(Counter(counters, collector_.Tcp(), "sent"), static_cast<long>(300 + markers_["tcp"]))
      << counters;
  EXPECT_EQ(Counter(counters, collector_.Tcp(), "lost"), 0) << counters;
  EXPECT_GE(Counter(counters, collector_.Tcp(), "reconnects"), 1) << counters;
}

// The same with a buffer too small for what comes while the collector is
// away: the records that fit arrive, followed by one report with the exact
// number of the others.
TEST_F(TracefwdTest, ABufferTooSmallLosesTheRestAndSaysHowMany) {
  StartForwarder(
      {"--to", collector_.Tcp(), "--buffer", "16K", "--reconnect-min", "20", "--reconnect-max", "100"},
      {"tcp"});
  const std::string self = std::to_string(platform::ProcessId());
  collector_.Stop();
  constexpr int kCount = 400;
  ASSERT_EQ(cttest::RunChild("fwd_writer", {self, "-", std::to_string(kCount)}), 0);
  long queued = -1, lost = -1;
  EXPECT_TRUE(cttest::WaitUntil(
      [&] {
        platform::KillProcess(fwd_, platform::kSigUsr1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::string text = cttest::ReadFile(err_);
        queued = Counter(text, collector_.Tcp(), "queued");
        lost = Counter(text, collector_.Tcp(), "lost");
        return queued + lost == kCount;
      },
      60000))
      << cttest::ReadFile(err_);
  ASSERT_GT(queued, 0);
  ASSERT_GT(lost, 0);
  std::string error;
  ASSERT_TRUE(collector_.Start(&error)) << error;

  const std::vector<Received> received = Records("tcp", static_cast<std::size_t>(queued) + 1);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(queued) + 1);
  std::vector<Received> records(received.begin(), received.end() - 1);
  ExpectEveryRecordOnce(records, {{self, "tools_tests"}}, {{self, static_cast<int>(queued)}});
  const Received& report = received.back();
  EXPECT_EQ(report.msg, kBom + std::to_string(lost) + " records lost");
  EXPECT_EQ(report.app, "tracefwd");
  EXPECT_EQ(report.msgid, "lost");
  EXPECT_EQ(report.pri, 8u + 4u);
  EXPECT_EQ(report.host, "testhost");
  EXPECT_EQ(report.procid, std::to_string(fwd_));
  EXPECT_EQ(report.params.at("lost"), std::to_string(lost));
  EXPECT_EQ(report.params.at("overflow"), std::to_string(lost));
  EXPECT_EQ(report.params.at("lapped"), "0");
  const std::string counters = StopForwarder();
  EXPECT_EQ(Counter(counters, collector_.Tcp(), "lost"), lost) << counters;
  EXPECT_EQ(Counter(counters, collector_.Tcp(), "sent"), queued + static_cast<long>(markers_["tcp"]))
      << counters;
}

// A forwarder that the writers go round the ring past (held with SIGSTOP
// while they write five rings' worth) reports the entries it missed, each
// report where its gap is: every record number is accounted for once.
TEST_F(TracefwdTest, EntriesTheWritersRanOverAreReportedAsLostAtTheirPlace) {
  StartForwarder({"--to", collector_.Tcp()}, {"tcp"});
  const std::string self = std::to_string(platform::ProcessId());
  constexpr int kCount = 3000;  // entries of about 16 KB: some 600 fill the ring
  constexpr int kSigStop = 19, kSigCont = 18;
  ASSERT_TRUE(platform::KillProcess(fwd_, kSigStop));
  const int writer = cttest::SpawnChild("fwd_writer", {self, "-", std::to_string(kCount), "8000"});
  EXPECT_EQ(cttest::WaitChild(writer), 0);
  ASSERT_TRUE(platform::KillProcess(fwd_, kSigCont));

  long accounted = 0, received = 0, reported = 0;
  auto tally = [&] {
    accounted = received = reported = 0;
    for (const std::string& line : Lines(collector_.Output("tcp"))) {
      Received r;
      if (!ParseLine(line, &r)) {
        ADD_FAILURE() << line.substr(0, 200);
        return true;
      }
      if (r.procid == std::to_string(kMarkerPid)) continue;
      if (r.msgid == "lost") {
        EXPECT_EQ(r.params.at("lapped"), r.params.at("lost"));
        EXPECT_EQ(r.params.at("overflow"), "0");
        EXPECT_EQ(r.msg, kBom + r.params.at("lost") + " records lost");
        const long n = std::stol(r.params.at("lost"));
        reported += n;
        accounted += n;
        continue;
      }
      // Record i comes after exactly i records received or reported lost.
      const std::string head = kBom + ("w" + self + " #" + std::to_string(accounted) + " ");
      EXPECT_EQ(r.msg.compare(0, head.size(), head), 0) << r.msg.substr(0, 40) << " after " << accounted;
      ++received;
      ++accounted;
    }
    return accounted >= kCount;
  };
  EXPECT_TRUE(cttest::WaitUntil(tally, 60000)) << accounted << " of " << kCount << " accounted for";
  EXPECT_EQ(accounted, kCount);
  EXPECT_GT(reported, 0);
  EXPECT_GT(received, 500);
  const std::string counters = StopForwarder();
  EXPECT_EQ(Counter(counters, collector_.Tcp(), "lost"), reported) << counters;
  EXPECT_NE(counters.find("missed " + std::to_string(reported)), std::string::npos) << counters;
  EXPECT_NE(counters.find("ring: run over " + std::to_string(reported) + ", passed 0"), std::string::npos)
      << counters;
}

// SIGTERM while the collector is away: tracefwd gives up what it holds when
// the flush time runs out, says how much, and exits 0.
TEST_F(TracefwdTest, StopWithTheCollectorAwayEndsWithinTheFlushTime) {
  StartForwarder({"--to", collector_.Tcp(), "--flush-timeout", "300", "--reconnect-min", "20"}, {"tcp"});
  collector_.Stop();
  ASSERT_EQ(cttest::RunChild("fwd_writer", {std::to_string(kNoSuchPid), "-", "50"}), 0);
  EXPECT_TRUE(cttest::WaitUntil(
      [&] {
        platform::KillProcess(fwd_, platform::kSigUsr1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return Counter(cttest::ReadFile(err_), collector_.Tcp(), "queued") == 50;
      },
      60000));
  const std::string counters = StopForwarder();
  EXPECT_NE(counters.find("the flush time-out left records unsent"), std::string::npos) << counters;
  EXPECT_EQ(Counter(counters, collector_.Tcp(), "lost"), 50) << counters;
  EXPECT_EQ(Counter(counters, collector_.Tcp(), "queued"), 0) << counters;
}

TEST(TracefwdUsage, HelpVersionAndWrongUsage) {
  cttest::TempRoot root;
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;  // in standard output
    const char* err;  // in standard error
  } cases[] = {
      {{"--help"}, 0, "Usage: tracefwd", ""},
      {{"--version"}, 0, "tracefwd " CT_VERSION " (commontracer)\n", ""},
      {{}, 2, "", "no destination"},
      {{"--to", "ftp://h:1"}, 2, "", "unknown destination 'ftp://h:1'"},
      {{"--to", "tcp://h:1", "--level", "Z"}, 2, "", "level needs level letters"},
  };
  for (const Case& c : cases) {
    const std::string out = root / "out", err = root / "err";
    const int pid = StartTracefwd(err, c.args, out);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(cttest::WaitChild(pid, 60000), c.code) << c.args.size();
    EXPECT_NE(cttest::ReadFile(out).find(c.out), std::string::npos) << cttest::ReadFile(out);
    EXPECT_NE(cttest::ReadFile(err).find(c.err), std::string::npos) << cttest::ReadFile(err);
  }
}

}  // namespace
