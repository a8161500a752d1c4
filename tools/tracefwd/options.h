// tracefwd's settings: a configuration file ("key = value" lines, by
// default /etc/vandrel/tracefwd.conf) and the command line, whose options
// have the same names and win over the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tracefwd {

struct Options {
  std::vector<std::string> destinations;  // tcp://…, udp://…, unix:/…
  std::string strLevels;                  // E W I C D H * ?; empty: all
  std::vector<std::uint32_t> pids;        // empty: all
  std::vector<std::u16string> sources;    // key paths (PLT\PMP); empty: all
  unsigned nFacility = 1;                 // user
  std::string strHost;                    // empty: this machine's name
  std::string strSdId;                    // empty: the default SD-ID
  std::size_t nBufferBytes = 64u << 20;
  std::size_t nUdpSize = 2048;
  unsigned nReconnectMinMs = 500;
  unsigned nReconnectMaxMs = 30000;
  unsigned nConnectTimeoutMs = 5000;
  unsigned nFlushTimeoutMs = 5000;
  // Whether the entries already in the ring at the start are sent too:
  // off, so that a restarted forwarder does not send them again.
  bool bBacklog = false;
};

extern const char kUsage[];

// The default configuration file, under COMMONTRACER_ROOT.
std::string DefaultConfigPath();

enum class ParseResult { kRun, kHelp, kVersion, kError };

// Reads the configuration file (the one --config names, else the default
// one when it exists) and then the command line. kError comes with a
// message in *pError.
ParseResult ParseCommandLine(int argc, char** argv, Options* pOptions, std::string* pError);

// One setting by its name, as in the file or as a long option without its
// dashes. False, with a message, when the name or the value is not usable.
bool ApplySetting(Options* pOptions, const std::string& strKey, const std::string& strValue,
                  std::string* pError);

// The settings of a file's text; strWhere names the file in messages.
bool ApplyConfigText(Options* pOptions, const std::string& strText, const std::string& strWhere,
                     std::string* pError);

}  // namespace tracefwd
