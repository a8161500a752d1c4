/*
 * Takes the three signals synchronously: once blocked they stay pending until a wait on the same
 * set collects one.
 */
#include "platform/control_signal.h"

#include <signal.h>
#include <time.h>

#include <cerrno>

namespace platform {

namespace {
sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}
// The header spells the number out without signal.h, so a platform numbering it differently stops
// compiling here.
static_assert(kSigUsr1 == SIGUSR1);
}  // namespace

bool BlockControlSignals() {
  sigset_t set = ControlSignals();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

int WaitControlSignal(std::uint32_t timeout_ms) {
  sigset_t set = ControlSignals();
  for (;;) {
    int sig;
    if (timeout_ms == 0xFFFFFFFF) {
      sig = sigwaitinfo(&set, nullptr);
    } else {
      // Interrupted waits restart with the whole time-out: callers keep
      // their own clock.
      struct timespec limit = {static_cast<time_t>(timeout_ms / 1000),
                               static_cast<long>(timeout_ms % 1000) * 1000000L};
      // 1500 ms becomes 1 s and 500000000 ns; 0 only polls for a pending signal.
      sig = sigtimedwait(&set, nullptr, &limit);
    }
    if (sig > 0) return sig;
    // A time-out arrives here as EAGAIN.
    if (errno != EINTR) return 0;
  }
}

}  // namespace platform
