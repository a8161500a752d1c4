// tracectl: the trace control program. Shows and changes the machine-wide
// trace configuration: the settings, the source tree and its levels, the
// application folder and the diagnostic log switch.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/tracectl/cli.h"
#include "tools/tracectl/commands.h"

namespace {

// False (errno set) when the text did not reach the stream.
bool Write(std::FILE* stream, const std::string& text) {
  errno = 0;
  bool bOk = text.empty() || std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  bOk = std::fflush(stream) == 0 && bOk && !std::ferror(stream);
  if (!bOk && errno == 0) errno = EIO;
  return bOk;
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
  // Output that did not arrive (a full disk, a closed pipe) is an error, not
  // a result: a script must not take a cut listing for the whole one.
  if (!Write(stdout, output.out)) {
    const int nError = errno;
    Write(stderr, output.err + "tracectl: write error: " + std::strerror(nError) + "\n");
    return tracectl::kExitFailed;
  }
  Write(stderr, output.err);
  return code;
}
