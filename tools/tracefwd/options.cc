/*
 * Builds the Options from a configuration file and the command line. ParseCommandLine first looks
 * only for the help, version and configuration file options, then applies the file through
 * ApplyConfigText, and last applies the arguments, so that these win. Both sources end in
 * ApplySetting, which knows each setting by one name and checks its value, so a new setting is
 * added there once and works in both. Single values overwrite and lists append, which is why the
 * command line has to clear a list from the file before its own first item. The first error ends
 * the parsing with a message and leaves the Options partly filled.
 */
#include "tools/tracefwd/options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/paths.h"
#include "support/text.h"

namespace tracefwd {

// The defaults named in this text are set elsewhere, mostly by the initialisers in Options (64M is
// 64u << 20 there), so a change to one has to be made in both places.
const char kUsage[] =
    "Usage: tracefwd [OPTION]... --to DESTINATION [--to DESTINATION]...\n"
    "\n"
    "Follows the shared trace data area and forwards every entry as an RFC 5424\n"
    "syslog message to each destination, until SIGINT or SIGTERM; what is still\n"
    "queued then is sent within the flush time-out. SIGUSR1 prints the counters\n"
    "(sent, lost, reconnects) to standard error; they are printed at exit too.\n"
    "\n"
    "Destinations:\n"
    "  tcp://HOST:PORT      TCP, octet-counting framing (RFC 6587)\n"
    "  udp://HOST:PORT      UDP, one message per datagram, cut at --udp-size\n"
    "  unix:/PATH           a Unix datagram socket, such as unix:/dev/log\n"
    "  (an IPv6 address is written in brackets: tcp://[::1]:514)\n"
    "\n"
    "Options (each may also be given in the configuration file as NAME = VALUE):\n"
    "  --to DESTINATION     where to send; repeat for more than one\n"
    "  -l, --level LETTERS  only these levels: E W I C D H, * for engine\n"
    "                       messages, ? for levels without a letter\n"
    "  -p, --pid N[,N...]   only entries of these processes\n"
    "  --source PATH        only sources at or below this key path (PLT\\PMP);\n"
    "                       repeat for more; engine messages always pass\n"
    "  --facility NAME      syslog facility: user (default), daemon, local0..local7,\n"
    "                       or a number from 0 to 23\n"
    "  --hostname NAME      HOSTNAME of the messages (default: this machine's name)\n"
    "  --sd-id NAME@NUMBER  the structured-data element's name\n"
    "                       (default commontracer@32473)\n"
    "  --backlog yes|no     also send the entries already in the ring at the start\n"
    "                       (default no: only those written from then on)\n"
    "  --buffer SIZE        memory per destination for records waiting to be sent\n"
    "                       (default 64M; K, M and G suffixes)\n"
    "  --udp-size BYTES     largest datagram (default 2048)\n"
    "  --reconnect-min MS   first wait before connecting again (default 500)\n"
    "  --reconnect-max MS   longest wait, reached by doubling (default 30000)\n"
    "  --connect-timeout MS time allowed for a TCP connection (default 5000)\n"
    "  --flush-timeout MS   time allowed at exit to send what is queued (default 5000)\n"
    "  --config FILE        the configuration file (default /etc/vandrel/tracefwd.conf,\n"
    "                       read when it exists); destinations, process ids and\n"
    "                       sources on the command line replace the file's\n"
    "  --help               show this text\n"
    "  --version            show the version\n";

namespace {

// The digit test comes first because strtoull by itself would skip leading blanks and accept a
// sign, turning -1 into a huge number. Twenty digits are as many as the largest 64-bit value has;
// a larger number of that length is caught through errno. On failure *pValue is left alone.
bool ParseUnsigned(const std::string& s, unsigned long long nMax, unsigned long long* pValue) {
  if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const unsigned long long n = std::strtoull(s.c_str(), nullptr, 10);
  if (errno != 0 || n > nMax) return false;
  *pValue = n;
  return true;
}

// A single suffix letter counts in powers of 1024: 64M gives 64 * 1048576 = 67108864. A lone M
// leaves an empty number and 64KB leaves a letter behind, so both are refused.
bool ParseSize(std::string s, std::size_t* pSize) {
  unsigned long long nUnit = 1;
  if (!s.empty()) {
    switch (s.back()) {
      case 'k':
      case 'K': nUnit = 1ull << 10; break;
      case 'm':
      case 'M': nUnit = 1ull << 20; break;
      case 'g':
      case 'G': nUnit = 1ull << 30; break;
      default: break;
    }
    if (nUnit != 1) s.pop_back();
  }
  unsigned long long n = 0;
  const unsigned long long nMax = static_cast<unsigned long long>(static_cast<std::size_t>(-1));
  // Dividing the limit by the unit, instead of checking the product, keeps n * nUnit from
  // overflowing.
  if (!ParseUnsigned(s, nMax / nUnit, &n)) return false;
  *pSize = static_cast<std::size_t>(n * nUnit);
  return true;
}

bool ParseFacility(const std::string& s, unsigned* pFacility) {
  // The position in the table is the facility's number, from kern = 0 to ftp = 11, so the order
  // must not change. Numbers 12 to 15 have no name here and can only be given as digits.
  static const char* const kNames[] = {"kern", "user", "mail", "daemon", "auth",     "syslog",
                                       "lpr",  "news", "uucp", "cron",   "authpriv", "ftp"};
  for (unsigned i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
    if (s == kNames[i]) {
      *pFacility = i;
      return true;
    }
  }
  // local0 to local7 follow from 16 on, so local3 gives 19.
  if (s.size() == 6 && s.compare(0, 5, "local") == 0 && s[5] >= '0' && s[5] <= '7') {
    *pFacility = 16 + static_cast<unsigned>(s[5] - '0');
    return true;
  }
  unsigned long long n = 0;
  if (!ParseUnsigned(s, 23, &n)) return false;
  *pFacility = static_cast<unsigned>(n);
  return true;
}

// The settings that ApplySetting appends to instead of overwriting. A new list setting has to be
// added here and to the clearing in ParseCommandLine, or the command line would only add to the
// file's items.
bool IsListKey(const std::string& strKey) { return strKey == "to" || strKey == "pid" || strKey == "source"; }

// The carriage return is included because the file is opened in binary mode, and lines ending in
// CR LF would otherwise keep it in their values.
std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string DefaultConfigPath() { return platform::UnderRoot("/etc/vandrel/tracefwd.conf"); }

// A failed call may already have changed *o: a list of process ids keeps the items before the bad
// one, and a size may be stored before its range is checked. The callers here give up on the first
// failure.
bool ApplySetting(Options* o, const std::string& strKey, const std::string& strValue, std::string* pError) {
  // Returns false itself, so a branch can set the message and leave in one statement.
  auto bad = [&](const char* what) {
    *pError = strKey + " needs " + what + ", not '" + strValue + "'";
    return false;
  };
  unsigned long long n = 0;
  if (strKey == "to") {
    if (strValue.empty()) return bad("a destination");
    o->destinations.push_back(strValue);
  } else if (strKey == "level") {
    std::string letters;
    for (char c : strValue) {
      const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      // strchr also finds the terminating zero of its string, so a zero character needs its own
      // test. Lower-case letters have been raised before: ew is stored as EW.
      if (std::strchr("EWICDH*?", upper) == nullptr || upper == '\0')
        return bad("level letters (E W I C D H * ?)");
      letters += upper;
    }
    if (letters.empty()) return bad("at least one level letter");
    o->strLevels = letters;
  } else if (strKey == "pid") {
    std::stringstream items(strValue);
    std::string item;
    bool bAny = false;
    // Blanks around an item are allowed, as in 12, 34. An empty item between two commas is an
    // error, but a comma at the very end is not, since getline then yields nothing more.
    while (std::getline(items, item, ',')) {
      if (!ParseUnsigned(Trim(item), 0xFFFFFFFFull, &n)) return bad("process ids");
      o->pids.push_back(static_cast<std::uint32_t>(n));
      bAny = true;
    }
    if (!bAny) return bad("process ids");
  } else if (strKey == "source") {
    if (strValue.empty()) return bad("a key path");
    std::u16string path = support::FromUtf8(strValue);
    while (!path.empty() && path.back() == u'\\') path.pop_back();
    o->sources.push_back(path);
  } else if (strKey == "facility") {
    if (!ParseFacility(strValue, &o->nFacility))
      return bad("a facility (user, daemon, local0..local7, 0..23)");
  } else if (strKey == "hostname") {
    if (strValue.empty()) return bad("a name");
    o->strHost = strValue;
  } else if (strKey == "sd-id") {
    // SD-NAME: 1 to 32 printable characters but '=', ' ', ']' and '"'; an
    // unregistered one carries '@'.
    if (strValue.empty() || strValue.size() > 32 || strValue.find('@') == std::string::npos ||
        strValue.find_first_of("= ]\"") != std::string::npos) {
      return bad("NAME@NUMBER (at most 32 characters)");
    }
    for (char c : strValue) {
      if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126)
        return bad("printable ASCII");
    }
    o->strSdId = strValue;
  } else if (strKey == "backlog") {
    if (strValue != "yes" && strValue != "no") return bad("yes or no");
    o->bBacklog = strValue == "yes";
  } else if (strKey == "buffer") {
    if (!ParseSize(strValue, &o->nBufferBytes) || o->nBufferBytes == 0) return bad("a size (64M)");
  } else if (strKey == "udp-size") {
    // Room for at least the header of a message.
    if (!ParseSize(strValue, &o->nUdpSize) || o->nUdpSize < 64 || o->nUdpSize > 65507) {
      return bad("a datagram size from 64 to 65507");
    }
  } else if (strKey == "reconnect-min" || strKey == "reconnect-max" || strKey == "connect-timeout" ||
             strKey == "flush-timeout") {
    // The limit of one day is 86400000 milliseconds, which fits the 32-bit unsigned fields it is
    // cast to below. Zero is accepted.
    if (!ParseUnsigned(strValue, 24ull * 3600 * 1000, &n)) return bad("milliseconds");
    unsigned* p = strKey == "reconnect-min"     ? &o->nReconnectMinMs
                  : strKey == "reconnect-max"   ? &o->nReconnectMaxMs
                  : strKey == "connect-timeout" ? &o->nConnectTimeoutMs
                                                : &o->nFlushTimeoutMs;
    *p = static_cast<unsigned>(n);
  } else {
    *pError = "unknown setting '" + strKey + "'";
    return false;
  }
  return true;
}

bool ApplyConfigText(Options* o, const std::string& strText, const std::string& strWhere,
                     std::string* pError) {
  std::stringstream lines(strText);
  std::string line;
  // Blank lines and comments are counted too, so the number in a message is the line's place in
  // the file.
  for (unsigned nLine = 1; std::getline(lines, line); ++nLine) {
    line = Trim(line);
    // A # starts a comment only at the beginning of a line; after a value it belongs to the value.
    if (line.empty() || line[0] == '#') continue;
    // The first = divides the line, so a value may contain more of them.
    const auto eq = line.find('=');
    std::string strError;
    if (eq == std::string::npos) {
      *pError = strWhere + ":" + std::to_string(nLine) + ": expected NAME = VALUE";
      return false;
    }
    if (!ApplySetting(o, Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), &strError)) {
      *pError = strWhere + ":" + std::to_string(nLine) + ": " + strError;
      return false;
    }
  }
  return true;
}

ParseResult ParseCommandLine(int argc, char** argv, Options* o, std::string* pError) {
  // The configuration file comes first, whatever the options' order.
  std::string strConfig;
  bool bExplicit = false;
  // This pass only picks out what must be known before the file is read, so help and version work
  // even when the file is faulty. If --config is repeated, the last one counts. A --config with
  // nothing after it is left to the second pass.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return ParseResult::kHelp;
    if (arg == "--version") return ParseResult::kVersion;
    if (arg == "--config" && i + 1 < argc) {
      strConfig = argv[++i];
      bExplicit = true;
    } else if (arg.rfind("--config=", 0) == 0) {
      strConfig = arg.substr(9);
      bExplicit = true;
    }
  }
  if (!bExplicit) strConfig = DefaultConfigPath();
  std::ifstream file(strConfig, std::ios::binary);
  // Only a file that was asked for by name has to exist; the default one may be absent.
  if (file) {
    std::stringstream text;
    text << file.rdbuf();
    if (!ApplyConfigText(o, text.str(), strConfig, pError)) return ParseResult::kError;
  } else if (bExplicit) {
    *pError = "cannot read the configuration file " + strConfig;
    return ParseResult::kError;
  }

  // Remembers which lists have been cleared, so that this happens once per list: with A in the
  // file, --to B --to C first drops A, then collects B and C.
  std::set<std::string> replaced;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // The short filter options of traceview.
    if (arg == "-l") arg = "--level";
    if (arg == "-p") arg = "--pid";
    if (arg.rfind("--", 0) != 0) {
      *pError = "unexpected argument '" + arg + "'";
      return ParseResult::kError;
    }
    std::string key = arg.substr(2), value;
    if (const auto eq = key.find('='); eq != std::string::npos) {
      // The value is copied before key is cut at the same place. Splitting at the first = lets the
      // value hold others.
      value = key.substr(eq + 1);
      key.resize(eq);
    } else if (i + 1 < argc) {
      // The next argument is taken as it is, even if it begins with dashes.
      value = argv[++i];
    } else {
      *pError = arg + " needs a value";
      return ParseResult::kError;
    }
    // Skipped only here, after its value has been consumed, so that the file name is not taken for
    // an argument of its own.
    if (key == "config") continue;
    // Lists given on the command line replace the file's.
    if (IsListKey(key) && replaced.insert(key).second) {
      if (key == "to") o->destinations.clear();
      if (key == "pid") o->pids.clear();
      if (key == "source") o->sources.clear();
    }
    if (!ApplySetting(o, key, value, pError)) return ParseResult::kError;
  }
  // Checked after both sources, since the destinations may come from the file alone.
  if (o->destinations.empty()) {
    *pError = "no destination: give --to, or 'to = …' in " + strConfig;
    return ParseResult::kError;
  }
  // Keeps the longest wait from falling below the first: --reconnect-min 60000 with the default
  // maximum of 30000 makes both 60000.
  if (o->nReconnectMaxMs < o->nReconnectMinMs) o->nReconnectMaxMs = o->nReconnectMinMs;
  return ParseResult::kRun;
}

}  // namespace tracefwd
