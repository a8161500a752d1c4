// tracectl: the trace control program. Shows and changes the machine-wide
// trace configuration: the settings, the source tree and its levels, the
// application folder and the diagnostic log switch.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/tracectl/cli.h"
#include "tools/tracectl/commands.h"

namespace {

void Write(std::FILE* stream, const std::string& text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tracectl::Request request;
  std::string error;
  if (!tracectl::ParseRequest(args, &request, &error)) {
    std::string hint = "Try 'tracectl --help'.";
    if (!args.empty() && !tracectl::HelpText(args[0]).empty()) {
      hint = "Try 'tracectl " + args[0] + " --help'.";
    }
    Write(stderr, "tracectl: " + error + "\n" + hint + "\n");
    return tracectl::kExitUsage;
  }
  tracectl::Output output;
  int code = tracectl::RunRequest(request, &output);
  Write(stdout, output.out);
  Write(stderr, output.err);
  return code;
}
