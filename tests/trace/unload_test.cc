// Unloading the library while the process goes on: the detach shuts the
// writer down without hanging, and what was queued is written first.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "common/test_util.h"
#include "commontracer/commontracer.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tests/trace/trace_test_util.h"

namespace {

namespace fs = std::filesystem;

std::string SharedLibrary() {
  return fs::path(platform::ExecutablePath()).parent_path().parent_path().string() + "/lib/libcommontracer.so";
}

CT_CHILD(load_trace_unload) {
  void* library = dlopen(SharedLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return 2;
  using GetTraceWriterFn = CCommonTraceWriter* (*)();
  auto get = reinterpret_cast<GetTraceWriterFn>(dlsym(library, "GetTraceWriter"));
  if (get == nullptr) return 3;
  CCommonTraceWriter* writer = get();
  for (int i = 1; i <= 300; ++i) {
    const std::u16string message = u"before unload " + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
    writer->Trace(nullptr, TRACE_LEVEL_ERROR, 0, i, u"", u"Unload", message.c_str());
  }
  if (dlclose(library) != 0) return 4;
  cttest::WriteFile(args.at(0) + "/unloaded", "");
  return 0;
}

class UnloadTest : public cttest::RootedTest {};

TEST_F(UnloadTest, UnloadShutsDownWithoutHangingAndWritesWhatWasQueued) {
  ASSERT_TRUE(fs::exists(SharedLibrary())) << "build the commontracer target first";
  tracetest::PrepareMachine();
  tracetest::WriteSettingsFile(1, 10, 50000000, 2000, false);
  cttest::ChildOptions options;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime keeps records of an instrumented library it saw
  // loaded; once the library is unmapped it reports them as leaks of its own.
  options.extra_env.push_back("ASAN_OPTIONS=" + platform::GetEnv("ASAN_OPTIONS") + ":detect_leaks=0");
#endif
  const int pid = cttest::SpawnChild("load_trace_unload", {root_.path()}, options);
  ASSERT_EQ(cttest::WaitChild(pid, 60000), 0);
  EXPECT_TRUE(fs::exists(root_.path() + "/unloaded"));
  const std::string text = cttest::ReadFile(tracetest::LogFile(tracetest::ProcessName(), 0));
  int lines = 0;
  for (std::size_t pos = 0; (pos = text.find("\r\n", pos)) != std::string::npos; pos += 2) ++lines;
  EXPECT_EQ(lines, 300);
}

}  // namespace
