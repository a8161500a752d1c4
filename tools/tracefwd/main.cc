// tracefwd: forwards the entries of the shared trace data area to syslog
// collectors, so that the traces of many machines meet in one log pipeline.
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/process.h"
#include "platform/stop_signal.h"
#include "tools/tracefwd/forwarder.h"
#include "tools/tracefwd/options.h"
#include "tools/tracefwd/ring_follower.h"

// Exit codes: 2 for a command line, configuration file or destination that cannot be used, 1 when
// the signals or the ring cannot be set up, 0 otherwise.
int main(int argc, char** argv) {
  tracefwd::Options options;
  std::string strError;
  switch (tracefwd::ParseCommandLine(argc, argv, &options, &strError)) {
    case tracefwd::ParseResult::kHelp: std::fputs(tracefwd::kUsage, stdout); return 0;
    case tracefwd::ParseResult::kVersion: std::printf("tracefwd %s (commontracer)\n", CT_VERSION); return 0;
    case tracefwd::ParseResult::kError:
      std::fprintf(stderr, "tracefwd: %s\n(tracefwd --help shows the options)\n", strError.c_str());
      return 2;
    case tracefwd::ParseResult::kRun: break;
  }
  // Before any thread exists, so that every thread inherits the block and
  // the signals reach the main thread's wait.
  if (!platform::BlockControlSignals()) {
    std::fprintf(stderr, "tracefwd: cannot take SIGINT, SIGTERM and SIGUSR1\n");
    return 1;
  }
  // Declared after options, to which it keeps a reference, and before the follower, which is given
  // its address: locals are destroyed in reverse order, so each goes before what it uses.
  tracefwd::Forwarder forwarder(options);
  if (!forwarder.Configure(&strError)) {
    std::fprintf(stderr, "tracefwd: %s\n", strError.c_str());
    return 2;
  }
  // The destinations run before the follower can deliver its first entry. If the follower then
  // fails to start, the forwarder's destructor finishes them.
  forwarder.Start();
  tracefwd::RingFollower follower(&forwarder);
  if (!follower.Start(options.bBacklog, &strError)) {
    std::fprintf(stderr, "tracefwd: %s\n", strError.c_str());
    return 1;
  }
  std::fprintf(stderr, "tracefwd: forwarding to");
  for (const auto& pDestination : forwarder.Destinations())
    std::fprintf(stderr, " %s", pDestination->Name().c_str());
  std::fprintf(stderr, "\n");

  int nSignal = 0;
  for (;;) {
    nSignal = platform::WaitControlSignal(0xFFFFFFFF);
    // SIGUSR1 prints the counters and waits again. Everything else leaves the loop, a failed wait
    // included, which would otherwise repeat without end.
    if (nSignal != platform::kSigUsr1) break;
    std::fprintf(stderr, "tracefwd: ring: run over %llu, passed %llu\n",
                 static_cast<unsigned long long>(follower.Missed()),
                 static_cast<unsigned long long>(follower.Passed()));
    std::fputs(forwarder.CountersText().c_str(), stderr);
  }
  // The follower stops first, so that no new entries join the queues while they are emptied. The
  // deadline is taken afterwards, so the time spent stopping does not shorten the flush.
  follower.Stop();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.nFlushTimeoutMs);
  const bool bAll = forwarder.Finish(deadline);
  std::fprintf(stderr, "tracefwd: stopped by %s%s\n",
               nSignal == platform::kSigTerm  ? "SIGTERM"
               : nSignal == platform::kSigInt ? "SIGINT"
                                              : "a failed wait",
               bAll ? "" : "; the flush time-out left records unsent");
  // Printed after Finish, so the totals include what the flush still sent or left behind.
  std::fprintf(stderr, "tracefwd: ring: run over %llu, passed %llu\n",
               static_cast<unsigned long long>(follower.Missed()),
               static_cast<unsigned long long>(follower.Passed()));
  std::fputs(forwarder.CountersText().c_str(), stderr);
  return 0;
}
