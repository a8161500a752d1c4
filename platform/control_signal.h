// The signals by which an operator steers a long-running tool: SIGINT and
// SIGTERM (stop), SIGUSR1 (report counters). As with the stop signals they
// are taken by the main loop as plain waits, not by asynchronous handlers.
#pragma once

#include <cstdint>

namespace platform {

constexpr int kSigUsr1 = 10;

// Blocks SIGINT, SIGTERM and SIGUSR1 in the calling thread; threads created
// afterwards inherit the block, so call it before starting any thread.
bool BlockControlSignals();

// Waits up to timeout_ms (0xFFFFFFFF: without limit) for one of them.
// Returns the signal's number, or 0 on time-out or failure.
int WaitControlSignal(std::uint32_t timeout_ms);

}  // namespace platform
