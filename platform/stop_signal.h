// Requests to stop a program (SIGINT, SIGTERM) taken by its main loop as
// plain waits instead of asynchronous handlers, so that stopping can run
// ordinary code: stop threads, flush output, print a summary.
#pragma once

#include <cstdint>

namespace platform {

// Blocks SIGINT and SIGTERM in the calling thread. Threads created
// afterwards inherit the block, so call it before starting any thread; the
// signals then stay pending until WaitStopSignal takes them.
bool BlockStopSignals();

// Waits up to timeout_ms (0xFFFFFFFF: without limit) for SIGINT or SIGTERM.
// Returns the signal's number, or 0 on time-out or failure.
int WaitStopSignal(std::uint32_t timeout_ms);

}  // namespace platform
