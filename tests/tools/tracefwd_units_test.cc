// The parts of tracefwd that need no collector: the syslog message, the
// options, the filters and the books of a destination's queue.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "platform/paths.h"
#include "support/text.h"
#include "tools/tracefwd/destination.h"
#include "tools/tracefwd/forwarder.h"
#include "tools/tracefwd/options.h"
#include "tools/tracefwd/syslog_message.h"

namespace {

using tracefwd::SyslogMessage;

// 1 January 2024, 12:00:00.500 UTC.
constexpr double kNoonAndAHalf = 45292.5 + 500 / 86400000.0;

// Builds the entry the tests below start from, with fixed process, thread, source, line and object
// values so that whole messages can be spelled out as expected strings. A change to a value here
// breaks those strings. The level and message vary with each test; passing an empty function or
// file takes that text out of the entry.
trace_area::TraceEntryView Entry(std::uint32_t dwLevel, std::u16string_view strMessage,
                                 std::u16string_view strFunction = u"Run",
                                 std::u16string_view strFile = u"C:\\src\\pump.src") {
  trace_area::TraceEntryView e;
  e.data.dwSourceId = 3;
  e.data.dtTime = kNoonAndAHalf;
  e.data.dwProcessId = 4711;
  e.data.dwLevel = dwLevel;
  e.data.pObject = 0x1a2b;
  e.data.dwThreadId = 16;
  e.data.nLine = 42;
  e.strMessage = strMessage;
  e.strFunction = strFunction;
  e.strFile = strFile;
  return e;
}

TEST(TracefwdMessage, EntryBecomesOneRfc5424MessageWithEveryField) {
  // The priority at the head is facility * 8 + severity: facility 1 and a warning (severity 4)
  // give 1 * 8 + 4 = 12.
  const SyslogMessage m =
      tracefwd::MessageOfEntry(Entry(2, u"hello"), 1, "host1", "pumpd", u"PLT\\PMP", tracefwd::kDefaultSdId);
  // Each backslash of a path is doubled by the escaping of parameter values and once more by the
  // C++ literal, so four in the source are two in the message. Only the object is written in
  // hexadecimal. The UTF-8 byte order mark stands before the text.
  EXPECT_EQ(
      tracefwd::FormatSyslog(m),
      "<12>1 2024-01-01T12:00:00.500Z host1 pumpd 4711 W [commontracer@32473 tid=\"16\" source=\"3\" "
      "path=\"PLT\\\\PMP\" file=\"C:\\\\src\\\\pump.src\" line=\"42\" function=\"Run\" object=\"0x1a2b\"] "
      "\xEF\xBB\xBFhello");
}

TEST(TracefwdMessage, PriorityAndMsgIdFollowTheLevel) {
  // The head depends on both facility and level: 16 * 8 + 3 = 131 for an error, 23 * 8 + 7 = 191
  // for level 32. Levels 8, 16 and 32 share severity 7 and differ only in their letter. An engine
  // message is a notice (8 + 5 = 13). Level 0 and the unknown level 64 are sent with the severity
  // of an error, so they are not hidden among debug output.
  struct Case {
    std::uint32_t level;
    unsigned facility;
    const char* head;
  } cases[] = {
      {1, 1, "<11>1 "},
      {2, 1, "<12>1 "},
      {4, 1, "<14>1 "},
      {8, 1, "<15>1 "},
      {16, 1, "<15>1 "},
      {32, 1, "<15>1 "},
      {kTraceEngineLevel, 1, "<13>1 "},
      {1, 16, "<131>1 "},
      {32, 23, "<191>1 "},
      {0, 1, "<11>1 "},
      {64, 1, "<11>1 "},
  };
  // Matched to the rows above by index. A new row needs its letter at the same position, because
  // the loop runs over the length of cases and would read past the end of a shorter list.
  const char* letters[] = {"E", "W", "I", "C", "D", "H", "*", "E", "H", "?", "?"};
  for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    const std::string text = tracefwd::FormatSyslog(
        tracefwd::MessageOfEntry(Entry(c.level, u"x"), c.facility, "h", "a", u"", tracefwd::kDefaultSdId));
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(text.rfind(c.head, 0), 0u) << text;
    // The letter is looked for between the process id and the bracket that opens the structured
    // data, so an equal letter elsewhere cannot satisfy the check.
    EXPECT_NE(text.find(std::string(" h a 4711 ") + letters[i] + " ["), std::string::npos) << text;
  }
}

TEST(TracefwdMessage, FieldsAreKeptWithinWhatRfc5424Allows) {
  // Parameter values: '"', '\' and ']' escaped, nothing else.
  EXPECT_EQ(tracefwd::EscapeParamValue("a\"b\\c]d[e=f g\n\xC3\xA9"), "a\\\"b\\\\c\\]d[e=f g\n\xC3\xA9");
  // Header fields: printable ASCII without blanks, cut to their length.
  EXPECT_EQ(tracefwd::HeaderField("my app\t\xC3\xA9", 48), "my_app___");
  // The limit is a maximum length: the first 48 of the 60 characters stay. Replacement works byte
  // by byte, which is why the two-byte character in the line above became two underscores.
  EXPECT_EQ(tracefwd::HeaderField(std::string(60, 'a'), 48), std::string(48, 'a'));
  // A lone "-" is the nil value in RFC 5424, so a field that really holds a dash has to be changed
  // or it would read as absent.
  EXPECT_EQ(tracefwd::HeaderField("-", 48), "_");
  // An empty field stays empty here; the "-" for it is written when the message is formatted, as
  // the empty host below shows.
  EXPECT_EQ(tracefwd::HeaderField("", 48), "");

  // An empty message has no MSG part; a process without a name is named by its id.
  SyslogMessage m = tracefwd::MessageOfEntry(Entry(4, u"", u"", u""), 1, "", "", u"", tracefwd::kDefaultSdId);
  // The first 4711 stands in for the missing name and the second is the process id. The empty
  // path, file and function leave out their parameters altogether instead of giving empty values,
  // and the message ends at the bracket with no trailing blank.
  EXPECT_EQ(
      tracefwd::FormatSyslog(m),
      "<14>1 2024-01-01T12:00:00.500Z - 4711 4711 I [commontracer@32473 tid=\"16\" source=\"3\" line=\"42\" "
      "object=\"0x1a2b\"]");
  // Text that is no valid UTF-16 arrives as U+FFFD; a name with blanks keeps its place.
  const std::u16string strBad = std::u16string(u"a") + char16_t(0xD800) + u"b";
  // 0xD800 is the first half of a surrogate pair, and the "b" after it is no second half, so
  // exactly that one unit is replaced.
  m = tracefwd::MessageOfEntry(Entry(4, strBad), 1, "h", "my pump", u"", tracefwd::kDefaultSdId);
  const std::string text = tracefwd::FormatSyslog(m);
  EXPECT_NE(text.find(" h my_pump 4711 I "), std::string::npos) << text;
  // Eight bytes: three of the byte order mark, "a", three of U+FFFD and "b". The literal is split
  // because "a" and "b" are hexadecimal digits and would otherwise be taken into the escape before
  // them.
  EXPECT_EQ(text.substr(text.size() - 8),
            "\xEF\xBB\xBF"
            "a\xEF\xBF\xBD"
            "b");
}

TEST(TracefwdMessage, TimeStampsInUtcWithMilliseconds) {
  // Times are days with the time of day as the fraction; 2.0 is 1 January 1900, so day 0 is 30
  // December 1899. A millisecond is 1/86400000 of a day and has no exact double, so plain
  // truncation could turn .999 into .998. NaN, infinity and values far out of range must give an
  // empty string, since converting them to an integer is undefined in C++.
  struct Case {
    double time;
    const char* text;
  } cases[] = {
      {kNoonAndAHalf, "2024-01-01T12:00:00.500Z"},
      {45292.0 + 999 / 86400000.0, "2024-01-01T00:00:00.999Z"},
      {2.0, "1900-01-01T00:00:00.000Z"},
      {std::numeric_limits<double>::quiet_NaN(), ""},
      {std::numeric_limits<double>::infinity(), ""},
      {1e300, ""},
      {-1e300, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tracefwd::SyslogTime(c.time), c.text) << c.time;
  // No date: the nil value.
  trace_area::TraceEntryView e = Entry(1, u"x");
  e.data.dtTime = std::numeric_limits<double>::quiet_NaN();
  const std::string text =
      tracefwd::FormatSyslog(tracefwd::MessageOfEntry(e, 1, "h", "a", u"", tracefwd::kDefaultSdId));
  // The empty time string becomes "-", which keeps the host and the fields after it at their
  // positions.
  EXPECT_EQ(text.rfind("<11>1 - h a ", 0), 0u) << text;
}

// A datagram is cut to its size: the long parameters go first, then the
// text is cut between characters; the rest still parses as RFC 5424.
TEST(TracefwdMessage, DatagramsAreCutWithoutBreakingTheFormat) {
  // The text begins with a two-byte and a four-byte UTF-8 character, followed by 3000 single
  // bytes. Path, file and function get 400 characters each, so the parameters alone take over 1200
  // bytes.
  const std::u16string strLong = u"\u00e9\U0001F600" + std::u16string(3000, u'x');
  const std::u16string strPath(400, u'p');
  const SyslogMessage m = tracefwd::MessageOfEntry(Entry(1, strLong, strPath, strPath), 1, "h", "a", strPath,
                                                   tracefwd::kDefaultSdId);
  const std::string full = tracefwd::FormatSyslog(m);
  // Every size tried in the loop must be smaller than the whole message, or nothing would be cut.
  ASSERT_GT(full.size(), 4000u);
  // The limit is inclusive: a message of exactly that size is left whole.
  EXPECT_EQ(tracefwd::FormatSyslog(m, full.size()), full);
  // The header and the short parameters take 108 bytes here, so they fit from 150 on, while all
  // three long parameters cannot fit even in 1300. The sizes thus cover both sides of each
  // decision.
  for (std::size_t n : {64u, 100u, 150u, 200u, 256u, 1000u, 1300u, 2048u, 4000u}) {
    const std::string cut = tracefwd::FormatSyslog(m, n);
    EXPECT_LE(cut.size(), n);
    // Never ends inside a UTF-8 sequence.
    if (!cut.empty()) {
      // Bytes of the form 10xxxxxx continue a UTF-8 sequence and give 0x80 under this mask; an "x"
      // (0x78) gives 0x40.
      EXPECT_NE(static_cast<unsigned char>(cut.back()) & 0xC0, 0x80u) << n;
    }
    // This is the end of the structured data. It cannot occur inside a value, where both the quote
    // and the bracket carry a backslash. The text starts three characters further on.
    const auto sd_end = cut.find("\"] ");
    if (n >= 200) {
      ASSERT_NE(sd_end, std::string::npos) << n << ": " << cut;
      EXPECT_EQ(cut.rfind("<11>1 2024-01-01T12:00:00.500Z h a 4711 E [commontracer@32473 tid=\"16\"", 0), 0u);
      EXPECT_NE(cut.find("line=\"42\""), std::string::npos) << n;
      // The long parameters are kept only while they leave room for text.
      const bool bPaths = cut.find(" path=\"") != std::string::npos;
      // Path and file are kept or dropped together. The function may be missing while they are
      // present, but must not remain once they are gone.
      EXPECT_EQ(bPaths, cut.find(" file=\"") != std::string::npos) << n;
      if (!bPaths) {
        EXPECT_EQ(cut.find(" function=\""), std::string::npos) << n;
      }
      EXPECT_EQ(cut.substr(sd_end + 3, 3), "\xEF\xBB\xBF") << n;
    }
  }
  // Room for everything but part of the text.
  const std::string cut = tracefwd::FormatSyslog(m, full.size() - 10);
  // The last ten bytes are all "x", so the cut is a plain prefix: no parameter is given up and the
  // room is used to the last byte.
  EXPECT_EQ(cut, full.substr(0, full.size() - 10));
}

TEST(TracefwdDestination, SpecsAreParsed) {
  using Kind = platform::SocketAddress::Kind;
  // Brackets around an IPv6 host are required and are not part of the parsed host; without them
  // its colons cannot be told from the one before the port. Ports run from 1 to 65535, and a
  // socket path must be absolute. In refused rows the columns after ok are only fillers.
  struct Case {
    const char* spec;
    bool ok;
    Kind kind;
    const char* host;
    std::uint16_t port;
    const char* path;
  } cases[] = {
      {"tcp://127.0.0.1:514", true, Kind::kTcp, "127.0.0.1", 514, ""},
      {"udp://logs.example.org:65535", true, Kind::kUdp, "logs.example.org", 65535, ""},
      {"tcp://[::1]:6514", true, Kind::kTcp, "::1", 6514, ""},
      {"unix:/dev/log", true, Kind::kUnixDatagram, "", 0, "/dev/log"},
      {"unix:///run/collector.sock", true, Kind::kUnixDatagram, "", 0, "/run/collector.sock"},
      {"tcp://127.0.0.1", false, Kind::kTcp, "", 0, ""},
      {"tcp://127.0.0.1:0", false, Kind::kTcp, "", 0, ""},
      {"tcp://127.0.0.1:65536", false, Kind::kTcp, "", 0, ""},
      {"tcp://:514", false, Kind::kTcp, "", 0, ""},
      {"tcp://::1:514", false, Kind::kTcp, "", 0, ""},
      {"tcp://[::1]514", false, Kind::kTcp, "", 0, ""},
      {"udp://h:51x", false, Kind::kUdp, "", 0, ""},
      {"unix:dev/log", false, Kind::kUnixDatagram, "", 0, ""},
      {"http://h:80", false, Kind::kTcp, "", 0, ""},
      {"127.0.0.1:514", false, Kind::kTcp, "", 0, ""},
  };
  for (const Case& c : cases) {
    platform::SocketAddress a;
    std::string error;
    ASSERT_EQ(tracefwd::ParseDestination(c.spec, &a, &error), c.ok) << c.spec << ": " << error;
    if (!c.ok) {
      // A refusal must come with a reason.
      EXPECT_FALSE(error.empty()) << c.spec;
      continue;
    }
    EXPECT_EQ(a.kind, c.kind) << c.spec;
    EXPECT_EQ(a.strHost, c.host) << c.spec;
    EXPECT_EQ(a.nPort, c.port) << c.spec;
    EXPECT_EQ(a.strPath, c.path) << c.spec;
  }
}

class TracefwdOptionsTest : public cttest::RootedTest {
 protected:
  // Takes args by value because the parser wants writable char pointers. The program name is
  // inserted before the pointers are collected, since inserting moves the strings and would leave
  // earlier pointers dangling. The pointers are valid only until Parse returns.
  tracefwd::ParseResult Parse(std::vector<std::string> args, tracefwd::Options* o, std::string* error) {
    args.insert(args.begin(), "tracefwd");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    return tracefwd::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), o, error);
  }
};

TEST_F(TracefwdOptionsTest, FileUnderTheRootThenCommandLine) {
  // The default path follows the test's root, so a configuration installed on the machine plays no
  // part.
  EXPECT_EQ(tracefwd::DefaultConfigPath(), root_ / "etc/vandrel/tracefwd.conf");
  // Covers the leniencies of the format: repeated names add to a list, blanks and a carriage
  // return at the line end are dropped, level letters may be lower case, and a source loses its
  // closing backslash. Suffixes count in powers of 1024, so 8M is 8 << 20, and local3 is facility
  // 16 + 3 = 19.
  cttest::WriteFile(root_ / "etc/vandrel/tracefwd.conf",
                    "# central collector\n"
                    "to = tcp://10.0.0.1:514\n"
                    "to = udp://10.0.0.2:514\n"
                    "  level = ew*  \n"
                    "pid = 7, 8\n"
                    "source = PLT\\PMP\\\n"
                    "facility = local3\n"
                    "buffer = 8M\r\n"
                    "udp-size = 1k\n"
                    "reconnect-min = 20\n"
                    "reconnect-max = 10\n"
                    "backlog = yes\n"
                    "\n");
  tracefwd::Options o;
  std::string error;
  ASSERT_EQ(Parse({}, &o, &error), tracefwd::ParseResult::kRun) << error;
  EXPECT_EQ(o.destinations, (std::vector<std::string>{"tcp://10.0.0.1:514", "udp://10.0.0.2:514"}));
  EXPECT_EQ(o.strLevels, "EW*");
  EXPECT_EQ(o.pids, (std::vector<std::uint32_t>{7, 8}));
  EXPECT_EQ(o.sources, (std::vector<std::u16string>{u"PLT\\PMP"}));
  EXPECT_EQ(o.nFacility, 19u);
  EXPECT_EQ(o.nBufferBytes, 8u << 20);
  EXPECT_EQ(o.nUdpSize, 1024u);
  EXPECT_EQ(o.nReconnectMinMs, 20u);
  EXPECT_EQ(o.nReconnectMaxMs, 20u);  // never below the first wait
  EXPECT_TRUE(o.bBacklog);

  // The command line wins; its lists replace the file's.
  tracefwd::Options o2;
  ASSERT_EQ(Parse({"--to", "unix:/dev/log", "-l", "D", "-p", "9", "--buffer", "100"}, &o2, &error),
            tracefwd::ParseResult::kRun)
      << error;
  EXPECT_EQ(o2.destinations, (std::vector<std::string>{"unix:/dev/log"}));
  EXPECT_EQ(o2.strLevels, "D");
  EXPECT_EQ(o2.pids, (std::vector<std::uint32_t>{9}));
  // Replacement goes setting by setting: no source was given on the command line, so the file's
  // list stays.
  EXPECT_EQ(o2.sources, (std::vector<std::u16string>{u"PLT\\PMP"}));
  EXPECT_EQ(o2.nBufferBytes, 100u);

  // Another file by --config, wherever it stands.
  cttest::WriteFile(root_ / "other.conf", "to = tcp://h:1\n");
  tracefwd::Options o3;
  ASSERT_EQ(Parse({"--level=E", "--config", root_ / "other.conf"}, &o3, &error), tracefwd::ParseResult::kRun)
      << error;
  // The file named by --config takes the place of the default one; the two destinations written
  // above do not show up.
  EXPECT_EQ(o3.destinations, (std::vector<std::string>{"tcp://h:1"}));
  EXPECT_EQ(o3.strLevels, "E");
}

TEST_F(TracefwdOptionsTest, UnusableSettingsAreRefusedWithTheirPlace) {
  struct Case {
    std::vector<std::string> args;
    const char* file;  // configuration file, or null for none
    const char* message;
  } cases[] = {
      {{}, nullptr, "no destination"},
      {{"--to"}, nullptr, "--to needs a value"},
      {{"--to", "tcp://h:1", "--level", "EX"}, nullptr, "level needs level letters"},
      {{"--to", "tcp://h:1", "--pid", "1,x"}, nullptr, "pid needs process ids"},
      {{"--to", "tcp://h:1", "--pid", "4294967296"}, nullptr, "pid needs process ids"},
      {{"--to", "tcp://h:1", "--facility", "local8"}, nullptr, "facility needs"},
      {{"--to", "tcp://h:1", "--facility", "24"}, nullptr, "facility needs"},
      {{"--to", "tcp://h:1", "--sd-id", "noat"}, nullptr, "sd-id needs"},
      {{"--to", "tcp://h:1", "--sd-id", "a b@1"}, nullptr, "sd-id needs"},
      {{"--to", "tcp://h:1", "--buffer", "0"}, nullptr, "buffer needs"},
      {{"--to", "tcp://h:1", "--buffer", "99999999999G"}, nullptr, "buffer needs"},
      {{"--to", "tcp://h:1", "--udp-size", "63"}, nullptr, "udp-size needs"},
      {{"--to", "tcp://h:1", "--backlog", "1"}, nullptr, "backlog needs yes or no"},
      {{"--to", "tcp://h:1", "--flush-timeout", "-1"}, nullptr, "flush-timeout needs milliseconds"},
      {{"--to", "tcp://h:1", "--colour", "1"}, nullptr, "unknown setting 'colour'"},
      {{"--to", "tcp://h:1", "stray"}, nullptr, "unexpected argument 'stray'"},
      {{"--config", "/nonexistent/tracefwd.conf"}, nullptr, "cannot read the configuration file"},
      {{}, "to = tcp://h:1\nbogus\n", "tracefwd.conf:2: expected NAME = VALUE"},
      {{}, "to = tcp://h:1\n\nlevel = Q\n", "tracefwd.conf:3: level needs"},
  };
  for (const Case& c : cases) {
    if (c.file != nullptr) {
      cttest::WriteFile(root_ / "etc/vandrel/tracefwd.conf", c.file);
    } else {
      // Rows share one root, so a file from an earlier row must not remain. It is no matter if
      // there is none to remove.
      std::remove((root_ / "etc/vandrel/tracefwd.conf").c_str());
    }
    tracefwd::Options o;
    std::string error;
    EXPECT_EQ(Parse(c.args, &o, &error), tracefwd::ParseResult::kError) << c.message;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  tracefwd::Options o;
  std::string error;
  // Help is answered although a bad level stands before it, and although the last row above has
  // left a faulty configuration file in place. The same file is there for --version.
  EXPECT_EQ(Parse({"--level", "Q", "--help"}, &o, &error), tracefwd::ParseResult::kHelp);
  EXPECT_EQ(Parse({"--version"}, &o, &error), tracefwd::ParseResult::kVersion);
}

TEST(TracefwdFilters, LevelsProcessesAndSourceSubtrees) {
  tracefwd::Options o;
  o.strLevels = "EW*";
  o.pids = {4711, 12};
  o.sources = {u"PLT\\PMP", u"NET"};
  // All three filters must agree. A source matches itself and whatever follows it after a
  // backslash, so "PLT\PMP" takes in "PLT\PMP\MOT" but neither "PLT\PMPX" nor its parent "PLT".
  // Engine messages skip the source filter only: they still need "*" among the levels and a listed
  // process.
  struct Case {
    std::uint32_t level;
    std::uint32_t pid;
    const char16_t* path;
    bool passes;
  } cases[] = {
      {1, 4711, u"PLT\\PMP", true},
      {2, 12, u"PLT\\PMP\\", true},  // a source with children
      {2, 12, u"PLT\\PMP\\MOT", true},
      {2, 12, u"NET", true},
      {1, 4711, u"PLT\\PMPX", false},
      {1, 4711, u"PLT\\", false},
      {1, 4711, u"PLT", false},
      {1, 4711, u"", false},
      {4, 4711, u"NET", false},
      {1, 13, u"NET", false},
      {kTraceEngineLevel, 4711, u"", true},  // engine messages belong to no source
      {kTraceEngineLevel, 13, u"", false},
  };
  for (const Case& c : cases) {
    trace_area::TraceEntryView e = Entry(c.level, u"x");
    e.data.dwProcessId = c.pid;
    EXPECT_EQ(tracefwd::PassesFilters(o, e, c.path), c.passes)
        << c.level << " " << c.pid << " " << support::ToUtf8(c.path);
  }
  // Without filters everything passes.
  EXPECT_TRUE(tracefwd::PassesFilters(tracefwd::Options{}, Entry(64, u"x"), u""));
}

TEST(TracefwdNames, ConnectMessagesNameTheirProcess) {
  // A process name may itself contain quotes and parentheses, so it runs up to the last "' ("
  // before the id: "a' (b" is one name. An empty name is valid, but a single quote cannot serve as
  // both the opening and the closing one. The closing words must be complete.
  struct Case {
    const char16_t* text;
    bool ok;
    const char16_t* name;
  } cases[] = {
      {u">>> Process 'pumpd' (4711) connected to Trace Engine <<<", true, u"pumpd"},
      {u">>> Process 'it's (odd)' (4711) connected to Trace Engine <<<", true, u"it's (odd)"},
      {u">>> Process 'a' (b' (1) connected to Trace Engine <<<", true, u"a' (b"},
      {u">>> Process '' (1) connected to Trace Engine <<<", true, u""},
      {u">>> Process 'pumpd' (4711) connected", false, u""},
      {u"Trace engine has dropped 3 message(s) due to heavy duty !!!", false, u""},
      {u">>> Process ' (1) connected to Trace Engine <<<", false, u""},
  };
  for (const Case& c : cases) {
    std::u16string name;
    EXPECT_EQ(tracefwd::ParseConnectMessage(c.text, &name), c.ok) << support::ToUtf8(c.text);
    if (c.ok) {
      EXPECT_EQ(name, c.name);
    }
  }
  tracefwd::ProcessNames names;
  names.Learn(4711, "pumpd");
  EXPECT_EQ(names.Of(4711), "pumpd");
  // Not announced: the system's name of a running process, nothing for one that is gone.
  EXPECT_EQ(names.Of(platform::ProcessId()), "tools_tests");
  // Relies on no running process having this very high id.
  EXPECT_EQ(names.Of(0x7FFFFFF0u), "");
}

// A destination whose collector is away keeps what fits in its buffer and
// counts the rest; the report of the gap waits at its place in the queue.
TEST(TracefwdDestination, OverflowIsCountedAndReportedInBand) {
  tracefwd::DestinationOptions d;
  d.strName = "unix:/nonexistent/collector";
  d.address.kind = platform::SocketAddress::Kind::kUnixDatagram;
  d.address.strPath = "/nonexistent/collector";
  d.nReconnectMinMs = 10;
  d.nReconnectMaxMs = 20;
  std::vector<std::uint64_t> reports;
  // Called when the destination wants a report of its gap; it notes the total asked for and builds
  // the message from the counts. It captures reports by reference, so reports is declared before
  // dest and outlives it.
  tracefwd::Destination::LossMessageFn loss = [&](std::uint64_t n, std::uint64_t nOverflow,
                                                  std::uint64_t nLapped) {
    reports.push_back(n);
    SyslogMessage m;
    m.strMsg = std::to_string(n) + " records lost (" + std::to_string(nOverflow) + "+" +
               std::to_string(nLapped) + ")";
    return m;
  };
  const SyslogMessage record =
      tracefwd::MessageOfEntry(Entry(1, u"x"), 1, "h", "a", u"", tracefwd::kDefaultSdId);
  const std::size_t nSize = tracefwd::FormatSyslog(record).size();
  // Room for ten records and half of another. The half is too small for an eleventh record but
  // large enough for the short report alone.
  d.nBufferBytes = 10 * nSize + nSize / 2;
  tracefwd::Destination dest(d, loss);
  dest.Start();
  // With nothing sent, 25 records split into 10 queued and 15 lost.
  for (int i = 0; i < 25; ++i) dest.Push(record);
  tracefwd::DestinationCounters c = dest.Counters();
  EXPECT_EQ(c.nQueued, 10u);
  EXPECT_EQ(c.nLost, 15u);
  EXPECT_EQ(c.nQueuedBytes, 10 * nSize);
  EXPECT_TRUE(reports.empty() || reports.back() <= 15u);  // asked for, and refused for want of room
  // Entries missed in the ring add to the gap; its report fits alone.
  reports.clear();
  dest.AddLapped(5);
  // One report covers the whole gap: 15 refused for want of room plus 5 lapped.
  EXPECT_EQ(reports, (std::vector<std::uint64_t>{20}));
  c = dest.Counters();
  EXPECT_EQ(c.nLost, 20u);
  // The report now takes up bytes beyond those of the ten records.
  EXPECT_GT(c.nQueuedBytes, 10 * nSize);
  EXPECT_EQ(c.nSent, 0u);
  EXPECT_FALSE(c.bConnected);
  // False because the queue could not be emptied before the deadline. The short reconnect waits
  // set above leave time for further attempts within the 50 ms.
  EXPECT_FALSE(dest.Finish(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  c = dest.Counters();
  // The 20 already lost plus the 10 queued records; the report, though queued too, does not count
  // as a lost record.
  EXPECT_EQ(c.nLost, 30u);  // what was queued is given up at the end
  EXPECT_EQ(c.nQueued, 0u);
  EXPECT_EQ(c.nSent, 0u);
}

}  // namespace
