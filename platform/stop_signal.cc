#include "platform/stop_signal.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

sigset_t ControlSignals() {
  sigset_t set = StopSignals();
  sigaddset(&set, SIGUSR1);
  return set;
}
static_assert(kSigUsr1 == SIGUSR1);

int WaitForOneOf(const sigset_t& set, std::uint32_t timeout_ms) {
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
}  // namespace

bool BlockStopSignals() {
  sigset_t set = StopSignals();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

int WaitStopSignal(std::uint32_t timeout_ms) { return WaitForOneOf(StopSignals(), timeout_ms); }

bool BlockControlSignals() {
  sigset_t set = ControlSignals();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

int WaitControlSignal(std::uint32_t timeout_ms) { return WaitForOneOf(ControlSignals(), timeout_ms); }

bool StopSignalPending() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

WriteResult WriteUnlessStopped(int fd, std::string_view data, const std::function<bool()>& stopped) {
  // A pipe that reports room takes at least PIPE_BUF bytes without blocking,
  // so a blocking descriptor is written in pieces of that size; descriptors
  // that do not block (files, terminals that keep up) take them at once.
  constexpr std::size_t kPiece = PIPE_BUF;
  while (!data.empty()) {
    struct pollfd pfd = {fd, POLLOUT, 0};
    const int n = poll(&pfd, 1, 100);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WriteResult::kFailed;
    }
    // Only output that makes no progress is given up: a reader that keeps
    // reading gets whole lines up to the end.
    if (n == 0) {
      if (stopped && stopped()) return WriteResult::kStopped;
      continue;
    }
    if ((pfd.revents & POLLOUT) == 0) {
      // POLLERR / POLLHUP: the write below reports it (EPIPE).
      if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) continue;
    }
    const ssize_t nWritten = write(fd, data.data(), std::min(data.size(), kPiece));
    if (nWritten < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return WriteResult::kFailed;
    }
    data.remove_prefix(static_cast<std::size_t>(nWritten));
  }
  return WriteResult::kWritten;
}

}  // namespace platform
