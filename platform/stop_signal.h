// Requests to stop a program (SIGINT, SIGTERM) taken by its main loop as
// plain waits instead of asynchronous handlers, so that stopping can run
// ordinary code: stop threads, flush output, print a summary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace platform {

// Blocks SIGINT and SIGTERM in the calling thread. Threads created
// afterwards inherit the block, so call it before starting any thread; the
// signals then stay pending until WaitStopSignal takes them.
bool BlockStopSignals();

// Waits up to timeout_ms (0xFFFFFFFF: without limit) for SIGINT or SIGTERM.
// Returns the signal's number, or 0 on time-out or failure.
int WaitStopSignal(std::uint32_t timeout_ms);

// Whether SIGINT or SIGTERM is pending (blocked and not yet taken by
// WaitStopSignal). Leaves it pending.
bool StopSignalPending();

// The signals by which an operator steers a long-running tool: the stop
// signals and SIGUSR1 (report counters), taken the same way.
constexpr int kSigUsr1 = 10;

// As BlockStopSignals, with SIGUSR1 too.
bool BlockControlSignals();

// As WaitStopSignal, for SIGINT, SIGTERM or SIGUSR1.
int WaitControlSignal(std::uint32_t timeout_ms);

enum class WriteResult { kWritten, kStopped, kFailed };

// Writes all of data to fd, which may be a pipe that nobody reads. The
// calling thread never blocks in the write itself: it waits for room at
// most 100 ms at a time and asks stopped() whenever such a wait found none,
// so that a stop request ends the output whatever its reader does, while a
// reader that keeps reading gets everything. kStopped leaves the rest
// unwritten; kFailed reports an error of the file (errno is kept).
WriteResult WriteUnlessStopped(int fd, std::string_view data, const std::function<bool()>& stopped);

}  // namespace platform
