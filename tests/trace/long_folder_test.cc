// An executable in a folder whose path is longer than any 260-character
// buffer still finds its name and folder, and its records reach its log file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/test_util.h"
#include "config/tracer_config.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/text.h"
#include "tests/trace/trace_test_util.h"
#include "trace/trace_writer.h"

namespace {

namespace fs = std::filesystem;

// One record, written before Trace returns (the settings say synchronous).
CT_CHILD(deep_folder_client) {
  std::u16string folder, name;
  if (!CCommonTracerConfigEx::GetModuleFolder(folder) || support::ToUtf8(folder) != args.at(0)) return 2;
  if (!CCommonTracerConfigEx::GetProcessName(name) || support::ToUtf8(name) != "deep_client") return 3;
  CCommonTraceWriterImpl writer;
  if (!writer.IsConnected()) return 4;
  writer.Trace(nullptr, TRACE_LEVEL_ERROR, 0, 7, u"deep.cc", u"Deep", u"from deep down");
  writer.Release();
  return 0;
}

TEST(LongFolderTest, AnExecutableDeepInTheFoldersKeepsItsRecords) {
  cttest::TempRoot root;
  tracetest::PrepareMachine();
  tracetest::WriteSettingsFile(1, 10, 5000000, 200, true);
  const std::string folder = root.path() + "/" + std::string(150, 'a') + "/" + std::string(150, 'b');
  ASSERT_GE(folder.size(), 300u);
  fs::create_directories(folder);
  const std::string program = folder + "/deep_client";
  fs::copy_file(platform::ExecutablePath(), program);
  const int pid = platform::SpawnProcess(program, {"--ct-child", "deep_folder_client", folder});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(cttest::WaitChild(pid), 0);
  const std::string log = cttest::ReadFile(tracetest::LogFile("deep_client", 0));
  EXPECT_NE(log.find("from deep down"), std::string::npos) << tracetest::LogFile("deep_client", 0);
}

}  // namespace
