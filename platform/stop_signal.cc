#include "platform/stop_signal.h"

#include <signal.h>
#include <time.h>

#include <cerrno>

namespace platform {

namespace {
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

bool BlockStopSignals() {
  sigset_t set = StopSignals();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

int WaitStopSignal(std::uint32_t timeout_ms) {
  sigset_t set = StopSignals();
  for (;;) {
    int sig;
    if (timeout_ms == 0xFFFFFFFF) {
      sig = sigwaitinfo(&set, nullptr);
    } else {
      // A wait interrupted by another signal restarts with the full time-out;
      // callers only use it to look up now and then.
      struct timespec limit = {static_cast<time_t>(timeout_ms / 1000),
                               static_cast<long>(timeout_ms % 1000) * 1000000L};
      sig = sigtimedwait(&set, nullptr, &limit);
    }
    if (sig > 0) return sig;
    if (errno != EINTR) return 0;
  }
}

}  // namespace platform
