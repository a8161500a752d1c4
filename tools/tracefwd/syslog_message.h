// One trace entry as an RFC 5424 syslog message:
//   <PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID MSGID [SD-ID name="value" …] BOM MSG
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channel/trace_data_manager.h"

namespace tracefwd {

// The structured-data element's name: "name@number" with a private
// enterprise number, as RFC 5424 asks of names that are not registered.
// 32473 is the number set aside for examples (RFC 5612) until the project
// has one of its own; operators may choose another (option sd-id).
inline constexpr char kDefaultSdId[] = "commontracer@32473";

struct SyslogMessage {
  unsigned nFacility = 1;  // user
  unsigned nSeverity = 7;
  std::string strTime;  // RFC 3339 or "" (nil)
  std::string strHost;
  std::string strApp;
  std::string strProcId;
  std::string strMsgId;
  std::string strSdId = kDefaultSdId;
  // Parameters in order; values are UTF-8 before escaping. A parameter that
  // may be dropped to fit a datagram size is marked optional.
  struct Param {
    std::string strName;
    std::string strValue;
    bool bOptional = false;
  };
  std::vector<Param> params;
  std::string strMsg;  // UTF-8
};

// The time stamp of an OLE Automation date in UTC with milliseconds
// (2024-01-01T12:00:00.500Z); empty for a value that is no date.
std::string SyslogTime(double dtTime);

// A header field (HOSTNAME, APP-NAME, PROCID, MSGID) as RFC 5424 allows it:
// printable US-ASCII without blanks (anything else becomes '_'), at most
// nMax characters; empty stays empty (formatted as "-").
std::string HeaderField(std::string_view text, std::size_t nMax);

// A PARAM-VALUE with '"', '\' and ']' escaped by a backslash.
std::string EscapeParamValue(std::string_view utf8);

// The message text. nMaxSize 0: no limit. Otherwise the result has at most
// nMaxSize bytes: first the optional parameters go, then MSG is cut at a
// character boundary, and only a header that alone is too long is cut.
std::string FormatSyslog(const SyslogMessage& message, std::size_t nMaxSize = 0);

// The message of one trace entry. strApp: the process's name (or empty for
// its id), strSourcePath: the key path of its source (may be empty).
SyslogMessage MessageOfEntry(const trace_area::TraceEntryView& entry, unsigned nFacility,
                             const std::string& strHost, const std::string& strApp,
                             std::u16string_view strSourcePath, const std::string& strSdId);

// The severity of a level: the priority the debug output's syslog mode
// gives it (<syslog.h>'s LOG_ERR … LOG_DEBUG are RFC 5424's numbers).
unsigned SyslogSeverity(std::uint32_t dwLevel);

// MSGID of an entry: its level letter, "*" for engine messages, "?" for a
// level without a letter.
char LevelLetter(std::uint32_t dwLevel);

}  // namespace tracefwd
