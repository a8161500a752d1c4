// The commands of tracectl on the configuration object and the registry.
#pragma once

#include <string>

#include "tools/tracectl/cli.h"

namespace tracectl {

// What a command prints: `out` for its results, `err` for what went wrong.
struct Output {
  std::string out;
  std::string err;
};

// Carries out a request that ParseRequest accepted; returns the exit code.
int RunRequest(const Request& request, Output* output);

}  // namespace tracectl
