#include "trace/text_file_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/datetime.h"
#include "support/registry.h"
#include "support/text.h"
#include "support/tracer_log.h"
#include "tests/support/tracer_log_test_helper.h"
#include "tests/trace/trace_test_util.h"

namespace {

namespace fs = std::filesystem;
using tracetest::LogFile;
using tracetest::MakeHead;
using tracetest::ProcessName;

// 1 January 2024, 12:00:00.500 UTC.
constexpr double kNoonAndAHalf = 45292.5 + 500.0 / 86400000.0;

std::vector<std::string> Lines(const std::string& path) {
  const std::string bytes = cttest::ReadFile(path);
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t end = bytes.find("\r\n", pos);
    if (end == std::string::npos) {
      out.push_back(bytes.substr(pos) + "<no CR LF>");
      break;
    }
    out.push_back(bytes.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

// The line numbers of the lines in a file (the first field).
std::vector<int> LineNumbers(const std::string& path) {
  std::vector<int> out;
  for (const std::string& line : Lines(path)) out.push_back(std::stoi(line));
  return out;
}

void SetAge(const std::string& path, int seconds_ago) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

class TextFileWriterTest : public tracetest::TraceWriterTest {
 protected:
  CCommonTextFileWriter& text() {
    return *static_cast<CCommonTextFileWriter*>(writer_->GetWriter(kTextFileWriterIndex));
  }
  void WriteRecord(const char16_t* message = u"m") {
    const TRACE_DATA head = MakeHead(writer_->GetSourceId(pmp_), 4, 1, 2, 3);
    text().Write(&head, u"file.cc", u"F", message);
  }
  std::string File(std::uint32_t index) { return LogFile(ProcessName(), index); }
};

TEST_F(TextFileWriterTest, WarningLineByteForByteInTheFirstFile) {
  EXPECT_EQ(support::ToUtf8(text().GetBasePath()),
            tracetest::AppFolder() + "/Logs/" + ProcessName() + "/trace/" + ProcessName());
  const TRACE_DATA head = MakeHead(writer_->GetSourceId(pmp_), 2, 0x1a2b, 16, 42, kNoonAndAHalf, 1234);
  text().Write(&head, u"C:\\src\\pump.src", u"Run", u"hello");
  EXPECT_EQ(cttest::ReadFile(File(0)),
            "      1; 2024-01-01T12:00:00.500Z;  1234;    16; [0x00001A2B]; PLT\\PMP; W; Run; "
            "\"hello\"\r\n");
}

TEST_F(TextFileWriterTest, FieldsOfUnusualRecords) {
  TRACE_SOURCE* net = config().FindSource(nullptr, u"NET", u"Network", true);
  TRACE_SOURCE* vlv = config().FindSource(pmp_, u"VLV", u"Valve", true);
  config().FindSource(vlv, u"X", u"x", true);  // gives VLV children: PLT\PMP\VLV\ (12 characters)
  struct Case {
    TRACE_SOURCE* source;  // null: an id under which no source is in use
    std::uint32_t level;
    std::uint32_t object;
    const char16_t* message;
    const char* expected_tail;  // from the source path on
  };
  const Case cases[] = {
      {net, 1, 0, u"short path", "[0x00000000]; NET    ; E; F; \"short path\""},
      {vlv, 0, 0xFFFFFFFF, u"", "[0xFFFFFFFF]; PLT\\PMP\\VLV\\; ?; F; \"\""},
      // PMP has children now: PLT\PMP\ (8 characters, no padding).
      {pmp_, 64, 0x10, u"\"quoted\"\nand a line feed",
       "[0x00000010]; PLT\\PMP\\; ?; F; \"\"quoted\"\r\nand a line feed\""},
      {nullptr, 0x80000000u, 7, u"gone", "[0x00000007]; (null) ; ?; F; \"gone\""},
      {pmp_, 32, 0, u"\u00e9\u20ac\U0001F600",
       "[0x00000000]; PLT\\PMP\\; H; F; \"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
  };
  std::string expected;
  int number = 0;
  for (const Case& c : cases) {
    const std::uint32_t id = c.source != nullptr ? writer_->GetSourceId(c.source) : 999;
    const TRACE_DATA head = MakeHead(id, c.level, c.object, 16, 1, kNoonAndAHalf, 1234);
    text().Write(&head, u"", u"F", c.message);
    char prefix[64];
    snprintf(prefix, sizeof prefix, "%7d; 2024-01-01T12:00:00.500Z;  1234;    16; ", ++number);
    expected += prefix + std::string(c.expected_tail) + "\r\n";
  }
  EXPECT_EQ(cttest::ReadFile(File(0)), expected);
}

TEST(TextFileNames, IndexHasAtLeastFourDigits) {
  const std::u16string base = u"/l/app";
  EXPECT_EQ(CCommonTextFileWriter::LogFileName(base, 0), u"/l/app_0000.log");
  EXPECT_EQ(CCommonTextFileWriter::LogFileName(base, 42), u"/l/app_0042.log");
  EXPECT_EQ(CCommonTextFileWriter::LogFileName(base, 9999), u"/l/app_9999.log");
  EXPECT_EQ(CCommonTextFileWriter::LogFileName(base, 10000), u"/l/app_10000.log");
}

// Which lines (by number) each file of the set holds after a number of
// records, for a file count and a size limit (in lines of equal length).
TEST_F(TextFileWriterTest, RotationFillsEachFileUpToTheLimitAndNumbersRunOn) {
  struct Run {
    std::uint32_t count;
    std::uint32_t limit_lines;
    int records;
    std::vector<std::vector<int>> files;
  };
  const Run runs[] = {
      {3, 2, 8, {{7, 8}, {3, 4}, {5, 6}}},
      {3, 0, 5, {{4}, {5}, {3}}},
      {1, 0, 4, {{4}}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(testing::Message() << "count " << run.count << ", limit " << run.limit_lines << " lines");
    NewWriter();  // one that has written nothing yet
    for (std::uint32_t i = 0; i < 3; ++i) fs::remove(File(i));
    config().SetFileCount(run.count);
    config().SetMaxFileSize(0);
    WriteRecord();
    const std::uint32_t line_length = static_cast<std::uint32_t>(cttest::ReadFile(File(0)).size());
    config().SetMaxFileSize(run.limit_lines * line_length);
    for (int i = 1; i < run.records; ++i) WriteRecord();
    for (std::uint32_t i = 0; i < run.count; ++i)
      EXPECT_EQ(LineNumbers(File(i)), run.files[i]) << "file " << i;
    EXPECT_FALSE(fs::exists(File(run.count))) << "no file past the count";
  }
}

TEST_F(TextFileWriterTest, EqualFileTimesNeverSendTheWriterBackIntoTheFileItJustFilled) {
  // File times are coarse: files written one after the other often carry
  // the same time. Here every file always has the same time.
  config().SetFileCount(3);
  config().SetMaxFileSize(0);
  const auto same_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < 6; ++i) {
    WriteRecord();
    for (std::uint32_t k = 0; k < 3; ++k) {
      if (fs::exists(File(k))) fs::last_write_time(File(k), same_time);
    }
  }
  EXPECT_EQ(LineNumbers(File(0)), std::vector<int>{4});
  EXPECT_EQ(LineNumbers(File(1)), std::vector<int>{5});
  EXPECT_EQ(LineNumbers(File(2)), std::vector<int>{6});
}

// Every process may write the shared settings: a file count near 2^32 must
// not make the worker look at billions of files before its next line.
TEST_F(TextFileWriterTest, HugeFileCountStillWritesTheNextLineAtOnce) {
  config().SetFileCount(0xFFFFFFFF);
  WriteRecord();
  EXPECT_EQ(LineNumbers(File(0)), std::vector<int>{1});
}

TEST_F(TextFileWriterTest, NewProcessTakesAMissingFileElseTheLeastRecentlyWritten) {
  struct Case {
    std::vector<int> ages;  // seconds since each existing file was written; -1: missing
    std::uint32_t expected;
  };
  const Case cases[] = {
      {{20, 10, -1}, 2},  // 1 written last, 2 missing
      {{-1, 10, 20}, 0},
      {{10, 30, 20}, 1},  // all there: the least recently written is reused
      {{5, 5, 5}, 0},     // equal times: the lower index
  };
  for (const Case& c : cases) {
    NewWriter();
    config().SetFileCount(3);
    for (std::uint32_t k = 0; k < 3; ++k) {
      fs::remove(File(k));
      if (c.ages[k] >= 0) {
        cttest::WriteFile(File(k), "old " + std::to_string(k) + "\r\n");
        SetAge(File(k), c.ages[k]);
      }
    }
    WriteRecord();
    for (std::uint32_t k = 0; k < 3; ++k) {
      if (k == c.expected) {
        EXPECT_EQ(LineNumbers(File(k)), std::vector<int>{1}) << "expected file " << k;
      } else if (c.ages[k] >= 0) {
        EXPECT_EQ(cttest::ReadFile(File(k)), "old " + std::to_string(k) + "\r\n") << "file " << k;
      } else {
        EXPECT_FALSE(fs::exists(File(k))) << "file " << k;
      }
    }
  }
}

// On a fresh machine the application folder may appear only after the
// process started (the package or an operator makes it): the writer makes
// its log folders then, without a restart. Until then the loss of records is
// said once, through the debug output and, when it is on, the diagnostic log.
// A full disk, here a file size limit of the process (a write past it
// fails as on a full disk, one across it is cut short): the file keeps
// whole lines only, and the lines lost are counted and said.
TEST_F(TextFileWriterTest, FullDiskLosesWholeLinesAndCountsThem) {
  config().SetFileCount(1);
  config().SetMaxFileSize(1 << 20);
  WriteRecord();
  const std::string path = File(0);
  const std::size_t line = cttest::ReadFile(path).size();
  ASSERT_GT(line, 10u);

  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit limited = old;
  limited.rlim_cur = static_cast<rlim_t>(3 * line + line / 2);  // room for half of the fourth line
  auto* old_handler = signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> said;
  {
    tracetest::DebugCapture capture;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    for (int i = 0; i < 6; ++i) WriteRecord();  // lines 2 to 7
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(cttest::ReadFile(path).size(), 3 * line) << "whole lines only";
    WriteRecord();  // line 8: room again
    said = capture.Texts();
  }
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(LineNumbers(path), (std::vector<int>{1, 2, 3, 8}));
  EXPECT_EQ(text().GetLostLines(), 4u);
  const std::string who = "CCommonTextFileWriter::Write() \t Process '" + ProcessName() + "' (" +
                          std::to_string(platform::ProcessId()) + ") ";
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].rfind(who + "cannot write its log file (disk full?): its lines are lost until it can", 0),
            0u)
      << said[0];
  EXPECT_EQ(said[1].rfind(who + "writes its log file again: 4 lines were lost", 0), 0u) << said[1];
}

// The same through the worker, whose lines go out in one write per batch:
// a write cut short in the middle of a batch keeps the batch's whole lines
// that went, loses the rest, and counts them.
TEST_F(TextFileWriterTest, FullDiskInTheMiddleOfABatchKeepsItsWholeLinesBeforeTheCut) {
  config().SetFileCount(1);
  config().SetMaxFileSize(1 << 20);
  config().SetQueueLimit(1000);
  config().SetOutputIndex(1);
  auto trace = [&](int n) {
    const std::u16string message = support::FromUtf8("record " + std::to_string(n));
    writer_->Trace(pmp_, TRACE_LEVEL_INFO, 0, n, u"f.cc", u"F", message.c_str());
  };
  trace(1);  // the worker's first batch: from now on it writes batch by batch
  ASSERT_TRUE(WaitIdle());
  const std::string path = File(0);
  const std::size_t line = cttest::ReadFile(path).size();
  ASSERT_GT(line, 10u);

  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit limited = old;
  limited.rlim_cur = static_cast<rlim_t>(4 * line + line / 2);  // room for records 2 to 4 and half of 5
  auto* old_handler = signal(SIGXFSZ, SIG_IGN);
  {
    tracetest::DebugCapture capture(/*bHold=*/true);
    // The worker held in a debug record while records 2 to 7 queue up: it
    // takes them as one batch.
    config().SetOutputIndex(0);
    writer_->Trace(pmp_, TRACE_LEVEL_INFO, 0, 0, u"f.cc", u"F", u"hold");
    ASSERT_TRUE(capture.WaitUntilHeld());
    config().SetOutputIndex(1);
    for (int n = 2; n <= 7; ++n) trace(n);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    capture.Release();
    ASSERT_TRUE(WaitIdle());
    setrlimit(RLIMIT_FSIZE, &old);
  }
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(cttest::ReadFile(path).size(), 4 * line) << "whole lines only";
  trace(8);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(LineNumbers(path), (std::vector<int>{1, 2, 3, 4, 8}));
  EXPECT_EQ(text().GetLostLines(), 3u);
}

// Another account's folders and links in the shared application folder:
// "mkdir:PATH" or "link:TARGET:PATH".
CT_CHILD(plant_log_folders) {
  for (const std::string& a : args) {
    const std::size_t colon = a.find(':');
    const std::string op = a.substr(0, colon), rest = a.substr(colon + 1);
    if (op == "mkdir" && !fs::create_directory(rest)) return 2;
    if (op == "link") {
      const std::size_t second = rest.find(':');
      std::error_code ec;
      fs::create_directory_symlink(rest.substr(0, second), rest.substr(second + 1), ec);
      if (ec) return 3;
    }
  }
  return 0;
}

// The application folder is everyone's: another account that owns Logs/ and
// points Logs/<process>/trace at a folder of root's gets no file written
// there; the refused folder is said.
TEST_F(TextFileWriterTest, LogFolderOfAnotherAccountInTheSharedApplicationFolderIsRefused) {
  if (!platform::IsRoot()) GTEST_SKIP() << "needs root to plant as another account";
  const std::string app = tracetest::AppFolder();
  fs::remove_all(app);
  fs::create_directories(app);
  fs::permissions(app, fs::perms::all | fs::perms::sticky_bit);
  const std::string secret = root_ / "secret";
  fs::create_directory(secret);
  fs::permissions(secret, fs::perms::owner_all);
  const std::string logs = app + "/Logs";
  cttest::ChildOptions as_nobody;
  as_nobody.as_user = cttest::kUnprivilegedUser;
  ASSERT_EQ(cttest::RunChild("plant_log_folders",
                             {"mkdir:" + logs, "mkdir:" + logs + "/" + ProcessName(),
                              "link:" + secret + ":" + logs + "/" + ProcessName() + "/trace"},
                             as_nobody),
            0);
  std::vector<std::string> said;
  {
    tracetest::DebugCapture capture;
    NewWriter();
    for (int i = 0; i < 3; ++i) WriteRecord(u"for root's folder");
    said = capture.Texts();
  }
  EXPECT_TRUE(fs::is_empty(secret)) << "root's folder got a log file";
  EXPECT_TRUE(text().GetBasePath().empty());
  ASSERT_FALSE(said.empty());
  const std::string expected = "CCommonTextFileWriter::Write() \t Process '" + ProcessName() + "' (" +
                               std::to_string(platform::ProcessId()) + ") refuses its log folder " + logs +
                               ": " + logs + " belongs to another account";
  EXPECT_EQ(said[0].rfind(expected, 0), 0u) << said[0];
}

TEST_F(TextFileWriterTest, LogFolderMadeAfterTheStartIsUsedAndTheLossIsSaidOnce) {
  for (const bool bDiagnosticLog : {false, true}) {
    SCOPED_TRACE(bDiagnosticLog ? "diagnostic log on" : "diagnostic log off");
    if (bDiagnosticLog) {
      support::CCommonRegistry key;
      ASSERT_TRUE(
          key.Open(support::HKEY_LOCAL_MACHINE, u"Software\\Vandrel\\autsw\\tracer\\log", true, true));
      ASSERT_TRUE(key.SetDWORD(u"Log", 1));
      fs::create_directories(platform::UnderRoot("/tmp"));  // the log's base folder
    }
    support::CCommonTracerLogTestHelper::ResetInstance();
    fs::remove_all(tracetest::AppFolder());
    NewWriter();
    EXPECT_TRUE(text().GetBasePath().empty());

    std::vector<std::string> said;
    {
      tracetest::DebugCapture capture;
      for (int i = 0; i < 5; ++i) WriteRecord(u"lost");
      said = capture.Texts();
    }
    EXPECT_EQ(text().GetLineCounter(), 0u);
    const std::string folder = tracetest::AppFolder() + "/Logs";
    const std::string expected = "CCommonTextFileWriter::Write() \t Process '" + ProcessName() + "' (" +
                                 std::to_string(platform::ProcessId()) + ") cannot create its log folder " +
                                 folder + ": its text file records are lost";
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said[0].rfind(expected, 0), 0u) << said[0];
    // The diagnostic log sends its line feed as an output of its own.
    EXPECT_EQ(said.size(), bDiagnosticLog ? 2u : 1u) << "said once only";
    if (bDiagnosticLog) {
      const std::string log = cttest::ReadFile(platform::UnderRoot("/tmp/Log/TRACER/ComonTracerConfig.log"));
      EXPECT_NE(log.find(expected), std::string::npos) << log;
    }

    fs::create_directories(tracetest::AppFolder());
    // Tried again at most once a second: a record now and then until one
    // reaches the file.
    ASSERT_TRUE(cttest::WaitUntil([&] {
      WriteRecord(u"kept");
      return fs::exists(File(0));
    }));
    WriteRecord(u"kept");
    EXPECT_EQ(LineNumbers(File(0)), (std::vector<int>{1, 2}));
    EXPECT_EQ(support::ToUtf8(text().GetBasePath()),
              tracetest::TraceFolder(ProcessName()) + "/" + ProcessName());
  }
  support::CCommonTracerLogTestHelper::ResetInstance();
}

// The fields of line i (1-based) of file 0: the parts between "; ".
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (std::size_t end; (end = line.find("; ", pos)) != std::string::npos && out.size() < 8; pos = end + 2) {
    out.push_back(line.substr(pos, end - pos));
  }
  out.push_back(line.substr(pos));
  return out;
}

// Each line shows its own record's time, however the times of consecutive
// records relate: the same second, the next one, another day, an earlier
// one again (threads of a batch), and values at the ends of the range.
TEST_F(TextFileWriterTest, TimeStampOfEveryLineIsItsRecordsOwn) {
  constexpr double kMs = 1.0 / 86400000.0;
  const double times[] = {
      kNoonAndAHalf,
      kNoonAndAHalf + kMs,                   // same second
      45292.5 + 999 * kMs,                   // its last millisecond
      45292.5 + 1000 * kMs,                  // the next second
      45292.5,                               // back again
      45293.0 - kMs,                         // 23:59:59.999
      45293.0,                               // the next day
      45658.0 - 0.5 * kMs,                   // half a millisecond before a new year
      kNoonAndAHalf + 86400.0 * 1000 * kMs,  // a day later, the same time of day
      0.0,                                   // 30 December 1899
      -1.25,                                 // before it
      2958466.0,                             // past the year 9999
  };
  std::vector<std::string> expected;
  for (const double dt : times) {
    const TRACE_DATA head = MakeHead(writer_->GetSourceId(pmp_), 4, 1, 2, 3, dt);
    text().Write(&head, u"", u"F", u"m");
    expected.push_back(
        support::ToUtf8(CCommonTextFileWriter::FormatTimeStamp(CCommonDateTime(dt, 0), false)));
  }
  const std::vector<std::string> lines = Lines(File(0));
  ASSERT_EQ(lines.size(), std::size(times));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(Fields(lines[i])[1], expected[i]) << "record " << i << ": " << lines[i];
  }
  EXPECT_EQ(Fields(lines[3])[1], "2024-01-01T12:00:01.000Z");
  EXPECT_EQ(Fields(lines[6])[1], "2024-01-02T00:00:00.000Z");
}

// The key path a line shows is the one of the source under the record's id
// when the line is written, also after the tree changed.
TEST_F(TextFileWriterTest, SourcePathFollowsEveryChangeOfTheTree) {
  const std::uint32_t pmp_id = writer_->GetSourceId(pmp_);
  TRACE_SOURCE* child = nullptr;
  struct Step {
    const char* change;
    std::function<void()> apply;
  };
  const Step steps[] = {
      {"none", [] {}},
      {"PMP gets a child", [&] { child = config().FindSource(pmp_, u"VLV", u"Valve", true); }},
      {"the child goes", [&] { ASSERT_TRUE(config().RemoveSource(child)); }},
      {"PMP goes", [&] { ASSERT_TRUE(config().RemoveSource(pmp_)); }},
      {"its slot is given to NET\\SRV",
       [&] {
         TRACE_SOURCE* net = config().FindSource(nullptr, u"NET", u"Network", true);
         config().FindSource(net, u"SRV", u"Server", true);
       }},
  };
  std::vector<std::string> expected;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    step.apply();
    char16_t* path = nullptr;
    writer_->GetSourcePath(pmp_id, &path);
    std::string shown = path != nullptr ? support::ToUtf8(path) : "(null)";
    std::free(path);
    if (shown.size() < 7) shown.append(7 - shown.size(), ' ');
    expected.push_back(shown);
    // Twice: the second line may come from what the first looked up.
    for (int i = 0; i < 2; ++i) {
      const TRACE_DATA head = MakeHead(pmp_id, 4, 1, 2, 3);
      text().Write(&head, u"", u"F", u"m");
    }
  }
  const std::vector<std::string> lines = Lines(File(0));
  ASSERT_EQ(lines.size(), 2 * std::size(steps));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(Fields(lines[i])[5], expected[i / 2]) << steps[i / 2].change << ": " << lines[i];
  }
  EXPECT_EQ(expected[0], "PLT\\PMP");
  EXPECT_EQ(expected[1], "PLT\\PMP\\");
}

// Texts as the C run time's "%s" printed them: up to the first zero unit,
// every LF as CR LF, an unpaired surrogate as U+FFFD, any length.
TEST_F(TextFileWriterTest, FunctionAndMessageTextsAsTheyWereAlwaysPrinted) {
  struct Case {
    std::u16string function, message;
    std::string expected;  // from the function on
  };
  const std::u16string long_text(20000, u'x');
  const Case cases[] = {
      {u"", u"", "; \"\""},
      {u"Run", std::u16string(u"cut\0here", 8), "Run; \"cut\""},
      {std::u16string(u"F\0G", 3), u"m", "F; \"m\""},
      {u"F", u"CR LF\r\nLF\n", "F; \"CR LF\r\r\nLF\r\n\""},
      {u"F", u"high \xD83D alone", "F; \"high \xef\xbf\xbd alone\""},
      {u"F", u"low \xDE00 alone", "F; \"low \xef\xbf\xbd alone\""},
      {u"F", u"high at the end \xD83D", "F; \"high at the end \xef\xbf\xbd\""},
      {u"F", u"pair \U0001F600", "F; \"pair \xf0\x9f\x98\x80\""},
      {u"F", long_text, "F; \"" + std::string(20000, 'x') + "\""},
  };
  for (const Case& c : cases) {
    const TRACE_DATA head = MakeHead(writer_->GetSourceId(pmp_), 4, 1, 2, 3);
    text().Write(&head, u"", c.function, c.message);
  }
  // The lines end at the CR LF after the closing quote.
  const std::string bytes = cttest::ReadFile(File(0));
  std::size_t pos = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    const std::string marker = "; I; ";
    const std::size_t start = bytes.find(marker, pos);
    ASSERT_NE(start, std::string::npos);
    const std::string expected = cases[i].expected + "\r\n";
    EXPECT_EQ(bytes.substr(start + marker.size(), expected.size()), expected);
    pos = start + marker.size() + expected.size();
  }
  EXPECT_EQ(pos, bytes.size());
}

// Two processes of the same executable share the folder; a file one of them
// holds is never written or truncated by the other, even when it is the
// least recently written file of the set.
CT_CHILD(text_file_holder) {
  CCommonTraceWriterImpl* writer = GetTraceWriterInstance();
  writer->Trace(nullptr, TRACE_LEVEL_ERROR, 0, 1, u"", u"A", u"first from A");
  cttest::WriteFile(args.at(0) + "/a_ready", "");
  if (!cttest::WaitUntil([&] { return fs::exists(args.at(0) + "/b_done"); }, 60000)) return 2;
  writer->Trace(nullptr, TRACE_LEVEL_ERROR, 0, 2, u"", u"A", u"second from A");
  return 0;
}

CT_CHILD(text_file_second) {
  GetTraceWriterInstance()->Trace(nullptr, TRACE_LEVEL_ERROR, 0, 1, u"", u"B", u"from B");
  return 0;
}

// One run of this program as whichever account: three records of the given
// text, under a umask that would shut every other account out of what it
// makes; what the debug output said goes to the file of the second argument.
CT_CHILD(trace_three_records) {
  ::umask(077);
  std::string said;
  {
    tracetest::DebugCapture capture;
    CCommonTraceWriterImpl* writer = GetTraceWriterInstance();
    const std::u16string message = support::FromUtf8(args.at(0));
    for (int i = 0; i < 3; ++i) writer->Trace(nullptr, TRACE_LEVEL_ERROR, 0, i, u"", u"F", message.c_str());
    for (const std::string& text : capture.Texts()) said += text;
  }
  cttest::WriteFile(args.at(1), said);
  return 0;
}

class LogFoldersOfAccountsTest : public cttest::RootedTest {
 protected:
  // Lines holding text in all files of the program's trace folder.
  static int LinesWith(const std::string& text) {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tracetest::TraceFolder(ProcessName()), ec)) {
      for (const std::string& line : Lines(entry.path().string()))
        count += line.find(text) != std::string::npos;
    }
    return count;
  }
  // A folder made as the package makes its shared ones.
  static void MakeSharedFolder(const std::string& path, unsigned mode, long group) {
    fs::create_directories(path);
    if (group >= 0) {
      ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(group)), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
};

// The same program run as root and then as another account: each run's
// records reach files of their own in the per-program folders that the
// first run made, whatever its umask; the folders take the modes of the
// package's shared folders (the tracing group's where it exists). A later
// run of root's never writes the other account's file, however old.
TEST_F(LogFoldersOfAccountsTest, SameProgramAsRootThenAsAnotherAccountBothKeepTheirRecords) {
  if (!platform::IsRoot()) GTEST_SKIP() << "needs a second account";
  constexpr long kNoGroup = -1;
  const long nobody_group = 65534;  // nogroup: the account's own group
  struct Case {
    const char* what;
    long group;            // the tracing group, kNoGroup: none
    bool package_logs;     // Logs made by the package (else by the first run)
    unsigned folder_mode;  // of Logs/<program> and its trace folder
  };
  const Case cases[] = {
      {"everyone traces", kNoGroup, true, 01777},
      {"the tracing group traces", nobody_group, true, 03775},
      {"no Logs folder yet", kNoGroup, false, 01777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cttest::TempRoot root;
    if (c.group != kNoGroup) {
      cttest::WriteFile(root / "etc/group", "commontracer:x:" + std::to_string(c.group) + ":\n");
    }
    const unsigned shared = c.group == kNoGroup ? 01777 : 03775;
    MakeSharedFolder(platform::ObjectFolder(), 01777, kNoGroup);
    MakeSharedFolder(tracetest::AppFolder(), shared, c.group);
    if (c.package_logs) MakeSharedFolder(tracetest::AppFolder() + "/Logs", shared, c.group);
    // Two files: one for each account, so that root's last run finds no
    // missing file to take.
    tracetest::WriteSettingsFile(1, 2, 5000000, 200, /*bSynchronous=*/true);
    // The account's own home, as a login gives it: root's is not its to read.
    const cttest::ChildOptions as_nobody{.as_user = cttest::kUnprivilegedUser,
                                         .extra_env = {"HOME=/nonexistent"}};

    ASSERT_EQ(cttest::RunChild("trace_three_records", {"from root", root / "said_root"}), 0);
    ASSERT_EQ(cttest::RunChild("trace_three_records", {"from nobody", root / "said_nobody"}, as_nobody), 0);
    EXPECT_EQ(LinesWith("\"from root\""), 3);
    EXPECT_EQ(LinesWith("\"from nobody\""), 3);
    EXPECT_EQ(cttest::ReadFile(root / "said_nobody"), "");
    const std::string program_folder = tracetest::AppFolder() + "/Logs/" + ProcessName();
    for (const std::string& folder : {program_folder, tracetest::TraceFolder(ProcessName())}) {
      struct stat st {};
      ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
      EXPECT_EQ(st.st_mode & 07777, c.folder_mode) << folder;
      if (c.group != kNoGroup) {
        EXPECT_EQ(st.st_gid, static_cast<gid_t>(c.group)) << folder;
      }
    }

    // Root's next run finds the other account's file the least recently
    // written of the set: it takes one of its own instead.
    for (std::uint32_t i = 0; i < 2; ++i) {
      struct stat st {};
      if (::stat(LogFile(ProcessName(), i).c_str(), &st) == 0 && st.st_uid != 0) {
        SetAge(LogFile(ProcessName(), i), 1000);
      }
    }
    ASSERT_EQ(cttest::RunChild("trace_three_records", {"again from root", root / "said_root"}), 0);
    EXPECT_EQ(LinesWith("\"again from root\""), 3);
    EXPECT_EQ(LinesWith("\"from nobody\""), 3) << "root's run wrote the other account's file";
  }
}

// Per-program folders that an older version made for its own account
// (0755): the other account's run cannot write there, and says so once.
TEST_F(LogFoldersOfAccountsTest, FolderThatCannotBeWrittenIsSaidOnce) {
  if (!platform::IsRoot()) GTEST_SKIP() << "needs a second account";
  MakeSharedFolder(platform::ObjectFolder(), 01777, -1);
  MakeSharedFolder(tracetest::AppFolder() + "/Logs", 01777, -1);
  MakeSharedFolder(tracetest::TraceFolder(ProcessName()), 0755, -1);
  tracetest::WriteSettingsFile(1, 3, 5000000, 200, /*bSynchronous=*/true);
  ASSERT_EQ(cttest::RunChild("trace_three_records", {"from nobody", root_ / "said"},
                             {.as_user = cttest::kUnprivilegedUser, .extra_env = {"HOME=/nonexistent"}}),
            0);
  EXPECT_EQ(LinesWith("\"from nobody\""), 0);
  const std::string said = cttest::ReadFile(root_ / "said");
  const std::string expected = "CCommonTextFileWriter::Write() \t Process '" + ProcessName() + "' (";
  const std::string what = ") cannot write its log files in " + tracetest::TraceFolder(ProcessName()) + ": ";
  EXPECT_EQ(said.rfind(expected, 0), 0u) << said;
  EXPECT_NE(said.find(what), std::string::npos) << said;
  EXPECT_EQ(said.find("CCommonTextFileWriter", 1), std::string::npos) << "said more than once: " << said;
}

class TextFileProcessesTest : public cttest::RootedTest {};

TEST_F(TextFileProcessesTest, SecondProcessOfTheSameNameWritesAnotherFile) {
  tracetest::PrepareMachine();
  tracetest::WriteSettingsFile(1, 3, 5000000, 200, /*bSynchronous=*/true);
  auto file = [](std::uint32_t k) { return LogFile(ProcessName(), k); };

  const int holder = cttest::SpawnChild("text_file_holder", {root_.path()});
  ASSERT_TRUE(cttest::WaitUntil([&] { return fs::exists(root_.path() + "/a_ready"); }, 60000));
  ASSERT_EQ(Lines(file(0)).size(), 1u);
  // File 0 now looks like the oldest of the set.
  SetAge(file(0), 1000);
  cttest::WriteFile(file(1), "old 1\r\n");
  SetAge(file(1), 10);
  cttest::WriteFile(file(2), "old 2\r\n");
  SetAge(file(2), 20);

  EXPECT_EQ(cttest::RunChild("text_file_second"), 0);
  cttest::WriteFile(root_.path() + "/b_done", "");
  EXPECT_EQ(cttest::WaitChild(holder), 0);

  const std::vector<std::string> a = Lines(file(0));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_NE(a[0].find("\"first from A\""), std::string::npos);
  EXPECT_NE(a[1].find("\"second from A\""), std::string::npos);
  EXPECT_EQ(a[1].substr(0, 8), "      2;");
  const std::vector<std::string> b = Lines(file(2));
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(b[0].find("\"from B\""), std::string::npos);
  EXPECT_EQ(cttest::ReadFile(file(1)), "old 1\r\n");
}

}  // namespace
