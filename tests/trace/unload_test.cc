// Unloading the library while the process goes on: nothing hangs, what was
// queued is written, and a worker busy at that moment never runs into code
// that is gone (once a worker exists the library stays loaded).
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/test_util.h"
#include "commontracer/commontracer.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tests/trace/trace_test_util.h"

namespace {

namespace fs = std::filesystem;

std::string SharedLibrary() {
  return fs::path(platform::ExecutablePath()).parent_path().parent_path().string() +
         "/lib/libcommontracer.so";
}

CT_CHILD(load_trace_unload) {
  void* library = dlopen(SharedLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return 2;
  using GetTraceWriterFn = CCommonTraceWriter* (*)();
  auto get = reinterpret_cast<GetTraceWriterFn>(dlsym(library, "GetTraceWriter"));
  if (get == nullptr) return 3;
  CCommonTraceWriter* writer = get();
  for (int i = 1; i <= 300; ++i) {
    const std::u16string message =
        u"before unload " + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
    writer->Trace(nullptr, TRACE_LEVEL_ERROR, 0, i, u"", u"Unload", message.c_str());
  }
  if (dlclose(library) != 0) return 4;
  cttest::WriteFile(args.at(0) + "/unloaded", "");
  return 0;
}

// The debug output goes into a pipe whose reader stalls, so the worker is
// stuck inside a write when the library is unloaded; the reader then
// drains the pipe and the worker goes on with its queue. args: the pipe.
CT_CHILD(unload_with_a_stuck_worker) {
  const int reader = open(args.at(0).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader < 0) return 2;
  void* library = dlopen(SharedLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return 3;
  using GetTraceWriterFn = CCommonTraceWriter* (*)();
  auto get = reinterpret_cast<GetTraceWriterFn>(dlsym(library, "GetTraceWriter"));
  if (get == nullptr) return 4;
  CCommonTraceWriter* writer = get();
  const std::u16string message(200, u'x');  // far more than a pipe holds
  for (int i = 0; i < 1000; ++i)
    writer->Trace(nullptr, TRACE_LEVEL_ERROR, 0, i, u"", u"Stuck", message.c_str());
  if (dlclose(library) != 0) return 5;  // after the drain, the worker still stuck
  // Now let the worker go on, and read until it has nothing more to say.
  char buffer[65536];
  auto quiet_since = std::chrono::steady_clock::now();
  const auto give_up = quiet_since + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() - quiet_since < std::chrono::milliseconds(500) &&
         std::chrono::steady_clock::now() < give_up) {
    if (read(reader, buffer, sizeof buffer) > 0) {
      quiet_since = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return 0;
}

class UnloadTest : public cttest::RootedTest {};

// Unloading while the worker is stuck inside a command: when it resumes it
// still finds its code, and the process goes on.
TEST_F(UnloadTest, UnloadWhileTheWorkerIsStuckLeavesItsCodeInPlace) {
  ASSERT_TRUE(fs::exists(SharedLibrary())) << "build the commontracer target first";
  tracetest::PrepareMachine();
  tracetest::WriteSettingsFile(0, 10, 50000000, 2000, false);
  const std::string pipe = root_.path() + "/debug.pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  cttest::ChildOptions options;
  options.extra_env.push_back("COMMONTRACER_DEBUG_OUTPUT=" + pipe);
#if defined(__SANITIZE_ADDRESS__)
  options.extra_env.push_back("ASAN_OPTIONS=" + platform::GetEnv("ASAN_OPTIONS") + ":detect_leaks=0");
#endif
  EXPECT_EQ(cttest::RunChild("unload_with_a_stuck_worker", {pipe}, options), 0) << "139: SIGSEGV";
}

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
