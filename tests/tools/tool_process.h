// Starting the built tools from the tool tests: each program lies beside the
// test binary, and sh does the redirection and then becomes the tool, so the
// pid is the tool's own.
#pragma once

#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"

namespace tooltest {

inline std::string ToolPath(const char* name) {
  const std::string exe = platform::ExecutablePath();
  return exe.substr(0, exe.rfind('/')) + "/" + name;
}

// The tool with its standard output in out and its standard error in err.
inline int StartTool(const char* name, const std::string& out, const std::string& err,
                     const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {"-c", "o=$1; e=$2; shift 2; exec \"$0\" \"$@\" >\"$o\" 2>\"$e\"",
                                   ToolPath(name), out, err};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::SpawnProcess("/bin/sh", argv, env);
}

}  // namespace tooltest
