// Lookups that other threads make while the process exits: the exit closes
// the configuration area under them, and each of them must answer as it
// would have before the close or as one without an area, never fault nor
// mix the two.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "commontracer/commontracer.h"
#include "tests/trace/trace_test_util.h"

namespace {

// Exit codes of a child that saw a wrong answer (the parent counts them).
constexpr int kWrongSource = 6;
constexpr int kWrongPath = 7;

// Eight threads look sources and paths up in a loop while main returns, so
// that exit() releases the writer under them.
CT_CHILD(lookups_during_exit) {
  constexpr int kThreads = 8;
  CCommonTraceWriterImpl* writer = GetTraceWriterInstance();
  CCommonTracerConfigEx& config = writer->GetConfig();
  TRACE_SOURCE* plt = config.FindSource(nullptr, u"PLT", u"Plant", true);
  TRACE_SOURCE* pmp = config.FindSource(plt, u"PMP", u"Pump", true);
  if (plt == nullptr || pmp == nullptr || plt == pmp) return 2;
  const std::uint32_t id = writer->GetSourceId(pmp);
  if (id == 0) return 3;
  static std::atomic<int> s_nRunning{0};
  for (int t = 0; t < kThreads; ++t) {
    std::thread([writer, pmp, id] {
      bool counted = false;
      for (;;) {
        // Before the close the source, after it none; anything else is a
        // lookup that read part of the old tree and part of the cleared one.
        TRACE_SOURCE* found = writer->GetSourceByPath(u"PLT", pmp);
        if (found != pmp && found != nullptr) std::_Exit(kWrongSource);
        char16_t* path = nullptr;
        writer->GetSourcePath(id, &path);
        if (path != nullptr) {
          const bool right = std::u16string(path) == u"PLT\\PMP";
          std::free(path);
          if (!right) std::_Exit(kWrongPath);
        }
        static_cast<void>(writer->IsLevelEnabled(pmp, TRACE_LEVEL_ERROR));
        if (!counted) {
          counted = true;
          s_nRunning.fetch_add(1);
        }
      }
    }).detach();
  }
  // Every thread is inside its loop when the exit begins.
  if (!cttest::WaitUntil([] { return s_nRunning.load() == kThreads; })) return 4;
  return 0;
}

class ExitLookupTest : public cttest::RootedTest {
 protected:
  void SetUp() override { tracetest::PrepareMachine(); }
};

TEST_F(ExitLookupTest, LookupsDuringTheExitNeitherFaultNorMixOldAndClearedState) {
  constexpr int kRuns = 200;
  int failed = 0;
  std::string codes;
  for (int i = 0; i < kRuns; ++i) {
    const int code = cttest::RunChild("lookups_during_exit");
    if (code != 0) {
      ++failed;
      codes += " " + std::to_string(code);
    }
  }
  EXPECT_EQ(failed, 0) << failed << " of " << kRuns << " runs failed; exit codes (128 + signal):" << codes;
}

}  // namespace
