// Child processes and identities, for tools and for tests that need real
// processes (fork/exec) and an unprivileged user.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Starts `path` with `args` (argv[1…]); extra "NAME=VALUE" entries are added to
// the environment. Returns the pid, or -1.
int SpawnProcess(const std::string& path, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env = {});
// Waits for the child. Returns its exit code, 128 + signal when it was killed
// by one, or -1 on failure (also after timeout_ms, when it is not kInfinite;
// the child is then left running).
int WaitProcess(int pid, unsigned timeout_ms = 0xFFFFFFFF);
bool KillProcess(int pid, int signal_number);  // signal_number as in <signal.h>
constexpr int kSigKill = 9;
constexpr int kSigTerm = 15;
constexpr int kSigInt = 2;

bool IsRoot();
// Switches this process to the given account (groups, gid, uid), for good.
bool DropPrivileges(const std::string& user);
// The uid and gid of an account, for making files it may use; false when unknown.
bool LookupUser(const std::string& user, unsigned* uid, unsigned* gid);
bool ChangeOwner(const std::string& path, unsigned uid, unsigned gid);
bool ChangeMode(const std::string& path, unsigned mode);

// Other running processes, as /proc shows them. Processes of other accounts
// can be looked into only by root: without the right they are not listed.
// The processes that have the file mapped (a shared memory area).
std::vector<std::uint32_t> ProcessesMapping(const std::string& path);
// The files the process holds open; empty when it may not be looked at.
std::vector<std::string> OpenFilesOf(std::uint32_t pid);
// The file name of its executable, else its command name; empty when gone.
std::string ProcessNameOf(std::uint32_t pid);

// Forks. Every fork that this process takes part in, as parent or as
// child, moves the count: an object opened under another count may share its
// open file descriptions (and the flock locks that belong to them) with
// another process.
std::uint32_t ForkCount();
// Runs the three functions around every later fork (pthread_atfork): prepare
// in the forking thread before it, parent and child after it on each side.
// Any of them may be null.
bool RegisterForkHandlers(void (*prepare)(), void (*parent)(), void (*child)());

// Keeps the loaded object (shared library or executable) that contains the
// address mapped until the process ends, whatever unloads it later: for code
// that a thread of its own may still be running. The loader decides what an
// unload removes before the object's own unload code runs, so this must be
// done before an unload begins. False when it cannot be done.
bool KeepModuleLoaded(const void* address);

// Environment access in one place.
std::string GetEnv(const char* name);  // empty when unset
bool SetEnv(const char* name, const std::string& value);
bool UnsetEnv(const char* name);

}  // namespace platform
