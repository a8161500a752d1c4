// What the system tells about another process on this machine, for tools
// that name the processes whose records they handle.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The executable of process pid (/proc/PID/exe); empty when the process is
// gone or belongs to an account whose executable may not be looked at.
std::string ExecutablePathOf(std::uint32_t pid);
// The process's command name (/proc/PID/comm, at most 15 bytes, readable
// for every process); empty when the process is gone.
std::string CommandNameOf(std::uint32_t pid);

}  // namespace platform
