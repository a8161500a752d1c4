// demo_control setup | output N | where: prepares the demo machine (under
// COMMONTRACER_ROOT) and switches its output while clients run.
//   setup     writes "traceconfig.dat" with a small source tree and the
//             settings (output 2, the ring; 6 log files of 8000 bytes)
//   output N  selects output N (0 debug channel, 1 text files, 2 ring) in the
//             running configuration and stores it for processes started later
//   where     prints the log folder
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/tracer_config.h"
#include "support/text.h"

namespace {

struct DemoSource {
  const char16_t* parent;  // key of the parent, null for the root
  const char16_t* key;
  const char16_t* name;
  std::uint32_t mask;
  const char* levels;
};

constexpr DemoSource kSources[] = {
    {nullptr, u"PLT", u"Plant", 1 | 2 | 4, "E W I"},
    {u"PLT", u"PMP", u"Pump", 1 | 2 | 4 | 8 | 16 | 32, "E W I C D H"},
    {u"PLT", u"VLV", u"Valve", 1 | 2 | 4 | 8, "E W I C"},
    {nullptr, u"NET", u"Network", 1 | 2, "E W"},
};

int Setup() {
  CCommonTracerConfigEx config(/*bOnline=*/true, /*bInitialize=*/true);
  if (!config.HasArea()) {
    std::fprintf(stderr, "demo_control: no configuration area (application folder %s)\n",
                 support::ToUtf8(config.GetAppPath()).c_str());
    return 1;
  }
  config.InitSourceTable();
  for (const DemoSource& s : kSources) {
    TRACE_SOURCE* parent = s.parent != nullptr ? config.FindSource(nullptr, s.parent, nullptr, false) : nullptr;
    TRACE_SOURCE* source = config.FindSource(parent, s.key, s.name, true);
    if (source == nullptr) return 1;
    source->dwLevelMask = s.mask;
    std::u16string path;
    source->BuildKeyPath(path);
    std::printf("  source %-9s %-8s levels %s\n", support::ToUtf8(path).c_str(),
                support::ToUtf8(s.name).c_str(), s.levels);
  }
  config.SetOutputIndex(2);
  config.SetFileCount(6);
  config.SetMaxFileSize(8000);
  config.SetQueueLimit(200);
  config.SetSynchronous(false);
  config.StoreAll();
  if (!config.Store()) {
    std::fprintf(stderr, "demo_control: could not write traceconfig.dat in %s\n",
                 support::ToUtf8(config.GetAppPath()).c_str());
    return 1;
  }
  std::printf("  wrote %s/traceconfig.dat and the settings: output 2 (the ring), 6 log files of 8000 bytes\n",
              support::ToUtf8(config.GetAppPath()).c_str());
  return 0;
}

int Output(int index) {
  CCommonTracerConfigEx config(/*bOnline=*/true, /*bInitialize=*/false);
  // The running processes' area when there is one; otherwise the stored
  // settings alone are changed (the next process creates the area from them).
  const bool running = config.Open();
  if (!running && !config.Create()) return 1;
  config.SetOutputIndex(index);
  config.StoreAll();
  static const char* const kNames[] = {"the debug channel", "the text files", "the ring"};
  std::printf("  output %d (%s) %s\n", index, kNames[index],
              running ? "set in the running configuration: every client follows at once"
                      : "stored for the next processes");
  return 0;
}

int Where() {
  CCommonTracerConfigEx config(/*bOnline=*/true, /*bInitialize=*/false);
  std::printf("%s\n", support::ToUtf8(config.GetLogPath()).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "setup") == 0) return Setup();
  if (argc == 2 && std::strcmp(argv[1], "where") == 0) return Where();
  if (argc == 3 && std::strcmp(argv[1], "output") == 0) {
    const int index = std::atoi(argv[2]);
    if (index >= 0 && index <= 2) return Output(index);
  }
  std::fprintf(stderr, "usage: demo_control setup | output 0|1|2 | where\n");
  return 2;
}
