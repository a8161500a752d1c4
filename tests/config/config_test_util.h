// Helpers of the configuration tests: readable forms of sources, registry
// values, the diagnostic log's messages, and checks inside child processes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "config/tracer_config.h"
#include "support/registry.h"

namespace cfgtest {

std::string U8(std::u16string_view text);
std::u16string U16(std::string_view text);

std::u16string KeyPath(const TRACE_SOURCE* source);
// The keys of the children in list order, joined by commas.
std::string ChildKeys(const TRACE_SOURCE* source);

// Registry values under a root, written with every missing key created.
void SetRegString(support::HKEY root, const char16_t* key, const char16_t* name, const std::u16string& value);
void SetRegBinary(support::HKEY root, const char16_t* key, const char16_t* name, const std::string& bytes);
// The bytes of a value; false when it cannot be read.
bool GetRegBinary(support::HKEY root, const char16_t* key, const char16_t* name, std::string* bytes);
bool KeyExists(support::HKEY root, const char16_t* key);

// The settings key of the user and machine stores.
inline constexpr char16_t kSettingsKey[] = u"SOFTWARE\\VANDREL\\AUTSW\\TRACER\\Trace";

// The 20 bytes of a settings block.
std::string Bytes(const TRACE_CONFIG_SETTINGS& block);
std::string AreaSettingsBytes(const CCommonTracerConfigEx& config);
// Builds a block from its fields.
TRACE_CONFIG_SETTINGS Block(std::int32_t output, std::uint32_t files, std::uint32_t size, std::uint32_t limit,
                            bool synchronous);

// Switches the diagnostic log on (the "Log" switch of the machine store under
// the current root) and starts it afresh, so that this process logs; collects
// every message while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& Messages() const { return messages_; }
  bool Contains(std::string_view message) const;
  // Index of the first message equal to the text at or after from; -1 when none.
  int IndexOf(std::string_view message, int from = 0) const;
  // The messages that start with prefix, in order.
  std::vector<std::string> StartingWith(std::string_view prefix) const;
  void Clear() { messages_.clear(); }

 private:
  std::vector<std::string> messages_;
};

// Writes the log switch into the machine store of the current root, so that
// child processes started afterwards log.
void EnableLogSwitch();
// The messages a child wrote to the debug output file given to it by
// ChildLogEnv (each message is followed by CR LF there).
std::string ChildLogPath();
std::string ChildLogEnv();
std::vector<std::string> ReadChildLog();

}  // namespace cfgtest

// A check inside a child process: prints what failed and ends the child with 1.
#define CHILD_CHECK(cond)                                                                 \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: child check failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                                           \
    }                                                                                     \
  } while (0)
