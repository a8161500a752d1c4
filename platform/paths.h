// Where the library's machine-wide state lives, and who this process is.
//
// COMMONTRACER_ROOT, when set to a folder R, moves every absolute path the
// library touches under R (R followed by the path), so that tests each get a
// machine of their own. It is read at every call, so a test may set it before
// the first object is built.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The root folder, without a trailing slash; empty when COMMONTRACER_ROOT is unset.
std::string Root();
// path (absolute) under the root: Root() + path.
std::string UnderRoot(std::string_view path);

// The fixed folders, under the root.
std::string ObjectFolder();       // /dev/shm
std::string TempFolder();         // /tmp
std::string ProgramDataFolder();  // /var/lib
// The two registry stores, under the root.
std::string MachineRegistryFile();  // /etc/vandrel/registry.reg
std::string UserRegistryFile();     // $XDG_CONFIG_HOME (or ~/.config)/vandrel/registry.reg

// The running executable, from /proc/self/exe; empty when it cannot be read.
std::string ExecutablePath();

std::uint32_t ProcessId();  // getpid()
std::uint32_t ThreadId();   // gettid(), cached per thread
std::uint32_t UserId();     // getuid()

}  // namespace platform
