// A client built only against the installed tree (headers, library, CMake
// package or pkg-config file), run as a process of its own, traces to each
// of the three outputs; the records are checked where they land.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "config/tracer_config.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/text.h"
#include "tests/trace/trace_test_util.h"

namespace {

namespace fs = std::filesystem;
using tracetest::RingReader;
using tracetest::RingRecord;

// RunAndCheck expects this client's records: five from main in the order written, then four from
// the threads in whatever order they come. CT_DEBUG must leave nothing, because WriteSourceTree
// keeps Debug out of PLT\PMP's mask, and PLT\NOPE is not in that tree, so its record lands under
// PLT. Exit code 3 means Debug was enabled, 4 that the source path came back wrong. Changing a
// call here means changing the expected table too.
const char kClientSource[] = R"CLIENT(
#include <commontracer/trace.h>

#include <cstdlib>
#include <thread>
#include <vector>

int main() {
  CT_ERROR("PLT\\PMP", "client %s %d", "says", 42);
  CT_DEBUG("PLT\\PMP", "debug is off %d", 1);
  CT_INFO("PLT/PMP", u"wide text \u00e9");
  CT_WARNING("PLT\\NOPE", "falls back to %s", "PLT");
  CT_TRACE_OBJ(reinterpret_cast<void*>(0x1a2b), "PLT\\PMP", TRACE_LEVEL_ERROR, "object");
  if (CT_ENABLED("PLT\\PMP", TRACE_LEVEL_DEBUG)) return 3;

  CCommonTraceWriter* writer = GetTraceWriter();
  TRACE_SOURCE* pmp = writer->GetSource(u"PMP", writer->GetSource(u"PLT", nullptr));
  writer->Trace(pmp, TRACE_LEVEL_ERROR, 7, 99, u"direct.cc", u"Direct", u"direct call");
  char16_t* path = nullptr;
  writer->GetSourcePath(writer->GetSourceId(pmp), &path);
  const bool path_ok = path != nullptr && std::u16string(path) == u"PLT\\PMP";
  std::free(path);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([t] { CT_ERROR("PLT\\PMP", "thread %d", t); });
  for (std::thread& t : threads) t.join();
  return path_ok ? 0 : 4;
}
)CLIENT";

const char kClientCMake[] = R"CMAKE(
cmake_minimum_required(VERSION 3.16)
project(client LANGUAGES CXX)
find_package(commontracer 0.1 REQUIRED)
find_package(Threads REQUIRED)
add_executable(client client.cc)
target_link_libraries(client PRIVATE commontracer::commontracer Threads::Threads)
)CMAKE";

// Whether the text matches the pattern, in which '#' stands for one or more
// decimal digits, '%' for one or more lower-case hexadecimal digits and '~'
// for blanks followed by one or more digits; every other character for itself.
bool Matches(const char* text, const char* pattern) {
  // The text has to end where the pattern does, so a match covers the whole line and not just its
  // beginning.
  if (*pattern == '\0') return *text == '\0';
  if (*pattern == '#' || *pattern == '%' || *pattern == '~') {
    const char kind = *pattern;
    // The blanks are optional: '~' accepts "1234" as well as "  1234", which suits a right-aligned
    // column.
    if (kind == '~') {
      while (*text == ' ') ++text;
    }
    auto in_class = [kind](char c) {
      return (c >= '0' && c <= '9') || (kind == '%' && c >= 'a' && c <= 'f');
    };
    if (!in_class(*text)) return false;
    // The rest of the pattern is tried after each character taken, so a class can leave digits for
    // what follows: "#2" matches "12" with '#' taking only the 1. The closing zero is in no class,
    // which ends the loop at the end of the text.
    while (in_class(*text)) {
      ++text;
      if (Matches(text, pattern + 1)) return true;
    }
    return false;
  }
  // A text that runs out first fails here, since its zero differs from the pattern's character, so
  // the recursion does not read past the end.
  return *text == *pattern && Matches(text + 1, pattern + 1);
}
bool Matches(const std::string& text, const std::string& pattern) {
  return Matches(text.c_str(), pattern.c_str());
}

// Compiler flags that match the library's build (a 32-bit or sanitized
// library needs a client built the same way).
std::string TargetFlags() {
  // Each flag brings its own leading blank, so the result can be appended straight to a command,
  // also when it is empty.
  std::string flags;
  if (sizeof(void*) == 4) flags += " -m32";
#if defined(__SANITIZE_ADDRESS__)
  flags += " -fsanitize=address,undefined";
#endif
  return flags;
}

// The build folder of this test program (its bin/ is where it runs from).
std::string BuildFolder() {
  // Two steps up from the program: /build/bin/tests gives /build.
  return fs::path(platform::ExecutablePath()).parent_path().parent_path().string();
}

// Runs a shell command; its exit code, with its output in *out.
int Shell(const std::string& command, std::string* out = nullptr) {
  // The process id keeps test programs running at the same time out of each other's log; within
  // one process each call overwrites the last one's.
  const std::string log = platform::TempFolder() + "/shell." + std::to_string(platform::ProcessId()) + ".log";
  // The parentheses make the redirection cover the whole command, including both sides of an && or
  // a pipe. The command is an argument of its own, so the single quotes in it need no escaping.
  const int pid = platform::SpawnProcess("/bin/sh", {"-c", "(" + command + ") > '" + log + "' 2>&1"});
  if (pid <= 0) return -1;
  const int code = platform::WaitProcess(pid, 180000);
  const std::string text = cttest::ReadFile(log);
  if (out != nullptr) *out = text;
  // Reported here with the output, because a caller that compares the code with 0 would show only
  // the number.
  if (code != 0) ADD_FAILURE() << "command failed (" << code << "): " << command << "\n" << text;
  return code;
}

// Each test gets a fresh install of the built library under root_ and a copy of the client source.
// The test builds the client in its own way, then hands the program to RunAndCheck, which judges
// every build by the same records.
class InstalledClientTest : public cttest::RootedTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the client is built without ThreadSanitizer, which cannot load an instrumented library";
#endif
    library_ = BuildFolder() + "/lib/libcommontracer.so";
    ASSERT_TRUE(fs::exists(library_)) << library_ << " is missing: build the commontracer target first";
    tracetest::PrepareMachine();
    // Shell writes its log in this folder, so it has to exist before the first command below.
    fs::create_directories(platform::TempFolder());
    prefix_ = root_.path() + "/prefix";
    work_ = root_.path() + "/client";
    fs::create_directories(work_);
    // The temporary stream closes at the end of this statement, so the source is complete on disk
    // before a compiler reads it.
    std::ofstream(work_ + "/client.cc") << kClientSource;
    ASSERT_EQ(Shell("cmake --install '" + BuildFolder() + "' --prefix '" + prefix_ + "'"), 0);
  }

  // The source tree every client run starts from: PLT (Error, Warning) and
  // PLT\PMP (Error, Warning, Info).
  void WriteSourceTree() {
    CCommonTracerConfigEx config(true, true);
    TRACE_SOURCE* plt = config.FindSource(nullptr, u"PLT", u"Plant", true);
    TRACE_SOURCE* pmp = config.FindSource(plt, u"PMP", u"Pump", true);
    ASSERT_NE(pmp, nullptr);
    // Info lets the wide text through; Debug stays out, which the client checks with CT_ENABLED.
    pmp->dwLevelMask = TRACE_LEVEL_ERROR | TRACE_LEVEL_WARNING | TRACE_LEVEL_INFO;
    // The client is another process and sees only what has been stored.
    ASSERT_TRUE(config.Store());
  }

  // Runs the client with each output and checks its records there.
  void RunAndCheck(const std::string& client) {
    WriteSourceTree();
    const std::string debug_file = root_.path() + "/debug.txt";
    // 0 is the debug output, sent to a file through the environment variable, 1 the text log file
    // and 2 the ring.
    for (int output = 0; output <= 2; ++output) {
      SCOPED_TRACE(testing::Message() << "output " << output);
      tracetest::WriteSettingsFile(output, 10, 5000000, 200, false);
      RingReader ring;  // attached before the client, so the ring outlives it
      const int pid = platform::SpawnProcess(client, {}, {"COMMONTRACER_DEBUG_OUTPUT=" + debug_file});
      ASSERT_GT(pid, 0);
      ASSERT_EQ(platform::WaitProcess(pid, 60000), 0);
      const std::string spid = std::to_string(pid);
      ring.Poll();
      std::vector<RingRecord> own;
      for (const RingRecord& r : ring.records()) {
        // Other processes may write to the same ring, so only records with the client's process id
        // count.
        if (r.head.dwProcessId == static_cast<std::uint32_t>(pid)) own.push_back(r);
      }
      ASSERT_FALSE(own.empty());
      // The connect message reaches the ring whichever output is set. That is why outputs 0 and 1
      // still find one record of the client there.
      EXPECT_EQ(support::ToUtf8(own[0].message),
                ">>> Process 'client' (" + spid + ") connected to Trace Engine <<<");
      EXPECT_EQ(own[0].head.dwLevel, TRACE_LEVEL_ENGINE);

      // (message, letter, source path, function, object) of every record, in order.
      struct Expected {
        std::string message;
        char letter;
        std::string path, function;
        unsigned object;
      };
      // PLT is shown with a trailing backslash because it has a child; PMP has none. The object is
      // 0 for the plain macros, 0x1a2b for CT_TRACE_OBJ and 7 for the direct call.
      const std::vector<Expected> expected = {
          {"client says 42", 'E', "PLT\\PMP", "main", 0}, {"wide text \xc3\xa9", 'I', "PLT\\PMP", "main", 0},
          {"falls back to PLT", 'W', "PLT\\", "main", 0}, {"object", 'E', "PLT\\PMP", "main", 0x1a2b},
          {"direct call", 'E', "PLT\\PMP", "Direct", 7},
      };
      // The threads run inside a lambda, whose function name is operator(). Their order is open,
      // so '#' stands for the thread's number.
      const Expected thread_record = {"thread #", 'E', "PLT\\PMP", "operator()", 0};
      auto record = [&](std::size_t i) { return i < expected.size() ? expected[i] : thread_record; };
      if (output == 0) {
        std::vector<std::string> lines;
        std::ifstream in(debug_file);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), expected.size() + 4);
        for (std::size_t i = 0; i < lines.size(); ++i) {
          const Expected e = record(i);
          char object[16];
          snprintf(object, sizeof object, "%x", e.object);
          // Only the direct call passes a file and line of its own, so these are fixed; the
          // macros' line number may be any. The last hexadecimal value changes from run to run.
          const std::string pattern = "[" + e.path + "][" + e.letter + "]   " + e.message + "   [" +
                                      e.function + ",0x" + object + ",0x%][" +
                                      (e.function == "Direct" ? "direct.cc,99" : "client.cc,#") + "]\t";
          EXPECT_TRUE(Matches(lines[i], pattern)) << lines[i] << "\n" << pattern;
        }
        EXPECT_EQ(own.size(), 1u);  // the connect message only
        fs::remove(debug_file);
      } else if (output == 1) {
        const std::string log = tracetest::AppFolder() + "/Logs/client/trace/client_0000.log";
        const std::string text = cttest::ReadFile(log);
        std::vector<std::string> lines;
        // Only pieces closed by CR LF become lines; a cut-off tail would be left out and make the
        // count below fail.
        for (std::size_t pos = 0, end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
          lines.push_back(text.substr(pos, end - pos));
        }
        ASSERT_EQ(lines.size(), expected.size() + 4) << text;
        for (std::size_t i = 0; i < lines.size(); ++i) {
          const Expected e = record(i);
          char head[160];
          // Lines are numbered from 1, hence i + 1. The path is padded to seven characters: "PLT\"
          // gets three blanks, "PLT\PMP" none. The '#' and '~' pass through snprintf unchanged for
          // Matches to read.
          snprintf(head, sizeof head, "%7zu; #-#-#T#:#:#.#Z; %5s; ~; [0x%08X]; %-7s; %c; ", i + 1,
                   spid.c_str(), e.object, e.path.c_str(), e.letter);
          const std::string pattern = std::string(head) + e.function + "; \"" + e.message + "\"";
          EXPECT_TRUE(Matches(lines[i], pattern)) << lines[i] << "\n" << pattern;
        }
        EXPECT_EQ(own.size(), 1u);
      } else {
        // One connect message, five records from main and four from the threads: ten.
        ASSERT_EQ(own.size(), 1 + expected.size() + 4);
        // Source ids are not known beforehand, so the first record after the connect message,
        // which is from PLT\PMP, supplies the one the others are compared with.
        std::uint32_t pmp_id = own[1].head.dwSourceId;
        EXPECT_NE(pmp_id, 0u);
        for (std::size_t i = 0; i < expected.size(); ++i) {
          const RingRecord& r = own[1 + i];
          EXPECT_EQ(support::ToUtf8(r.message), expected[i].message);
          EXPECT_EQ(support::ToUtf8(r.function), expected[i].function);
          EXPECT_EQ(r.head.pObject, expected[i].object);
          if (expected[i].path == "PLT\\PMP") {
            EXPECT_EQ(r.head.dwSourceId, pmp_id);
          } else {
            EXPECT_NE(r.head.dwSourceId, pmp_id);
          }
          if (expected[i].function == "Direct") {
            EXPECT_EQ(r.file, u"direct.cc");
            EXPECT_EQ(r.head.nLine, 99);
          } else {
            // The macros record the path the compiler was given, which depends on the build, so
            // only the file name is compared.
            EXPECT_EQ(fs::path(support::ToUtf8(r.file)).filename(), "client.cc");
            EXPECT_GT(r.head.nLine, 0);
          }
        }
        for (std::size_t i = 1 + expected.size(); i < own.size(); ++i) {
          EXPECT_TRUE(Matches(support::ToUtf8(own[i].message), thread_record.message));
        }
      }
    }
  }

  std::string library_, prefix_, work_;
};

TEST_F(InstalledClientTest, TreeHasHeadersVersionedLibraryPackageAndPkgConfig) {
  for (const char* file :
       {"include/commontracer/commontracer.h", "include/commontracer/trace.h", "lib/libcommontracer.so.0.1.0",
        "lib/cmake/commontracer/commontracerConfig.cmake",
        "lib/cmake/commontracer/commontracerConfigVersion.cmake",
        "lib/cmake/commontracer/commontracerTargets.cmake", "lib/pkgconfig/commontracer.pc", "bin/tracectl",
        "bin/traceview", "share/man/man1/tracectl.1.gz", "share/man/man1/traceview.1.gz",
        "share/man/man7/commontracer.7.gz", "share/bash-completion/completions/tracectl",
        "share/bash-completion/completions/traceview"}) {
    EXPECT_TRUE(fs::exists(prefix_ + "/" + file)) << file;
  }
  // The installed tools run from there and say their version.
  for (const char* tool : {"tracectl", "traceview"}) {
    std::string version;
    ASSERT_EQ(Shell("'" + prefix_ + "/bin/" + tool + "' --version", &version), 0);
    EXPECT_EQ(version, std::string(tool) + " " CT_VERSION " (commontracer)\n");
  }
  // Each link names its target without a folder, so the chain from .so to .so.0 to .so.0.1.0 holds
  // wherever the prefix lies.
  EXPECT_EQ(fs::read_symlink(prefix_ + "/lib/libcommontracer.so").string(), "libcommontracer.so.0");
  EXPECT_EQ(fs::read_symlink(prefix_ + "/lib/libcommontracer.so.0").string(), "libcommontracer.so.0.1.0");
  std::string out;
  ASSERT_EQ(Shell("objdump -p '" + prefix_ + "/lib/libcommontracer.so.0.1.0' | grep SONAME", &out), 0);
  EXPECT_NE(out.find("libcommontracer.so.0"), std::string::npos) << out;
  // awk prints the third column of nm, the symbol's name. The exact comparison fails as soon as
  // the library exports anything besides GetTraceWriter.
  ASSERT_EQ(Shell("nm -D --defined-only '" + prefix_ + "/lib/libcommontracer.so' | awk '{print $3}'", &out),
            0);
  EXPECT_EQ(out, "GetTraceWriter\n");
}

// Below C++17 the headers stop at once with a message that says why, not
// with errors about what C++14 lacks.
TEST_F(InstalledClientTest, HeadersSayPlainlyThatTheyNeedCxx17) {
  for (const char* header : {"commontracer/trace.h", "commontracer/commontracer.h"}) {
    std::ofstream(work_ + "/old.cc") << "#include <" << header << ">\nint main() { return 0; }\n";
    const std::string log = work_ + "/old.log";
    // Started directly and not through Shell, which would report the wanted compile error as a
    // test failure.
    const int pid = platform::SpawnProcess(
        "/bin/sh", {"-c", "g++ -std=c++14 -fsyntax-only -I'" + prefix_ + "/include' '" + work_ +
                              "/old.cc' > '" + log + "' 2>&1"});
    ASSERT_GT(pid, 0);
    EXPECT_NE(platform::WaitProcess(pid, 60000), 0) << "compiled as C++14";
    const std::string out = cttest::ReadFile(log);
    EXPECT_NE(out.find("the client headers need C++17 or later"), std::string::npos) << out;
    std::size_t errors = 0;
    for (std::size_t pos = 0; (pos = out.find("error:", pos)) != std::string::npos; ++pos) ++errors;
    EXPECT_EQ(errors, 1u) << out;
  }
}

TEST_F(InstalledClientTest, ClientBuiltWithTheCMakePackage) {
  std::ofstream(work_ + "/CMakeLists.txt") << kClientCMake;
  // The target flags go to the compiler and the linker alike, since -m32 and the sanitizers must
  // be given to both.
  ASSERT_EQ(Shell("cmake -S '" + work_ + "' -B '" + work_ +
                  "/build' -G Ninja -DCMAKE_BUILD_TYPE=Release"
                  " -DCMAKE_PREFIX_PATH='" +
                  prefix_ + "' -DCMAKE_CXX_FLAGS='" + TargetFlags() +
                  "'"
                  " -DCMAKE_EXE_LINKER_FLAGS='" +
                  TargetFlags() + "' && cmake --build '" + work_ + "/build'"),
            0);
  RunAndCheck(work_ + "/build/client");
}

TEST_F(InstalledClientTest, ClientBuiltWithPkgConfig) {
  // The export makes the path visible to both pkg-config calls. The rpath lets the client find the
  // library under the prefix at run time, where the loader would not look by itself.
  ASSERT_EQ(Shell("export PKG_CONFIG_PATH='" + prefix_ + "/lib/pkgconfig'; g++ -std=c++17 -O1" +
                  TargetFlags() + " -o '" + work_ + "/client' '" + work_ +
                  "/client.cc' $(pkg-config --cflags --libs commontracer)"
                  " -Wl,-rpath,$(pkg-config --variable=libdir commontracer) -pthread"),
            0);
  RunAndCheck(work_ + "/client");
}

}  // namespace
