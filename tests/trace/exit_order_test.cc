// A client's records from its own exit handlers and static destructors
// reach the outputs, whichever came first: those handlers or the writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/text.h"
#include "tests/trace/trace_test_util.h"

namespace {

namespace fs = std::filesystem;

std::string ClientProgram() {
  return fs::path(platform::ExecutablePath()).parent_path().string() + "/exit_order_client";
}

// The messages of a text log, line by line: what stands between the quotes
// that end each line.
std::vector<std::string> LoggedMessages(const std::string& text) {
  std::vector<std::string> messages;
  for (std::size_t pos = 0, end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    const std::string line = text.substr(pos, end - pos);
    const std::size_t open = line.find("; \"");
    messages.push_back(open == std::string::npos || line.back() != '"'
                           ? line
                           : line.substr(open + 3, line.size() - open - 4));
  }
  return messages;
}

class ExitOrderTest : public cttest::RootedTest {};

// Handlers run in the reverse order of their registration, the statics'
// destructors among them; the writer must outlast them all, also those set
// up before it existed.
TEST_F(ExitOrderTest, RecordsFromEveryExitHandlerAndStaticDestructorAreWritten) {
  ASSERT_TRUE(fs::exists(ClientProgram())) << "build the exit_order_client target first";
  const std::vector<std::string> expected = {
      "main",
      "static made after the writer",
      "handler set after the writer",
      "handler set before the writer",
      "static made before the writer",
  };
  tracetest::PrepareMachine();
  struct Case {
    const char* name;
    int output;
  };
  for (const Case& c : {Case{"text files", 1}, Case{"shared memory", 2}}) {
    SCOPED_TRACE(c.name);
    tracetest::WriteSettingsFile(c.output, 10, 5000000, 200, false);
    tracetest::RingReader ring;  // attached before the client, so the ring outlives it
    const int pid = platform::SpawnProcess(ClientProgram(), {});
    ASSERT_GT(pid, 0);
    ASSERT_EQ(platform::WaitProcess(pid, 60000), 0);
    std::vector<std::string> messages;
    if (c.output == 1) {
      messages = LoggedMessages(cttest::ReadFile(tracetest::LogFile("exit_order_client", 0)));
    } else {
      for (const tracetest::RingRecord& r : ring.Poll()) {
        if (r.head.dwProcessId == static_cast<std::uint32_t>(pid) && r.function == u"Exit") {
          messages.push_back(support::ToUtf8(r.message));
        }
      }
    }
    EXPECT_EQ(messages, expected);
  }
}

}  // namespace
