/*
 * Turns one trace entry into a syslog line in two stages. MessageOfEntry fills a SyslogMessage
 * from the entry's record and texts, and FormatSyslog later joins it into bytes, so a size limit
 * matters only in the second stage. Header fields and parameter values are held unescaped; empty
 * fields become "-" and values are escaped while joining. The only state kept between calls is the
 * last time stamp, one per thread.
 */
#include "tools/tracefwd/syslog_message.h"

#include <bit>
#include <cmath>
#include <cstdio>

#include "platform/debug_output.h"
#include "support/datetime.h"
#include "support/text.h"
#include "trace/levels.h"

namespace tracefwd {

namespace {

constexpr char kBom[] = "\xEF\xBB\xBF";
// Leaves out the terminating zero, which sizeof kBom would count.
constexpr std::size_t kBomSize = 3;

// The longest prefix of text of at most n bytes that does not end inside
// a UTF-8 sequence.
std::size_t Utf8Cut(std::string_view text, std::size_t n) {
  // Also keeps text[n] below in range: it is the first byte left out, and while that is a
  // continuation byte the cut would split a character. For "a" plus a two-byte character and n =
  // 2, text[2] is a continuation byte, so the result is 1.
  if (n >= text.size()) return text.size();
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string Field(const std::string& s) { return s.empty() ? std::string("-") : s; }

std::string Head(const SyslogMessage& m) {
  std::string out;
  out.reserve(128 + m.strHost.size() + m.strApp.size());
  out += '<';
  // Facility 1 with severity 7 gives 1 * 8 + 7 = 15, written as <15>1.
  out += std::to_string(m.nFacility * 8 + m.nSeverity);
  out += ">1 ";
  out += Field(m.strTime);
  out += ' ';
  out += Field(m.strHost);
  out += ' ';
  out += Field(m.strApp);
  out += ' ';
  out += Field(m.strProcId);
  out += ' ';
  out += Field(m.strMsgId);
  out += ' ';
  return out;
}

std::string StructuredData(const SyslogMessage& m, bool bWithOptional) {
  // Without parameters the whole element is left out, even when an id is set.
  if (m.params.empty() || m.strSdId.empty()) return "-";
  std::string out = "[" + m.strSdId;
  for (const SyslogMessage::Param& p : m.params) {
    if (p.bOptional && !bWithOptional) continue;
    out += ' ';
    out += p.strName;
    out += "=\"";
    out += EscapeParamValue(p.strValue);
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

namespace {

std::string FormatTime(double dtTime) {
  if (!std::isfinite(dtTime)) return std::string();
  const CCommonDateTime time(dtTime, 0);
  if (!time.IsValid()) return std::string();
  // RFC 3339 has four-digit years only.
  if (time.GetYear() < 1 || time.GetYear() > 9999) return std::string();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", unsigned{time.GetYear()},
                unsigned{time.GetMonth()}, unsigned{time.GetDay()}, unsigned{time.GetHour()},
                unsigned{time.GetMinute()}, unsigned{time.GetSecond()}, unsigned{time.GetMilliSecond()});
  return buf;
}

}  // namespace

std::string SyslogTime(double dtTime) {
  // Records come in bursts with the same time stamp (a millisecond holds
  // many), and the calendar arithmetic is the dearest part of a message.
  thread_local std::uint64_t nLastBits = 0;
  thread_local std::string strLast;
  thread_local bool bHaveLast = false;
  // Comparing bits rather than values lets a NaN match itself, so its empty result is cached too.
  // Zero bits are the valid date 0.0, hence the separate bHaveLast.
  const std::uint64_t nBits = std::bit_cast<std::uint64_t>(dtTime);
  if (!bHaveLast || nBits != nLastBits) {
    strLast = FormatTime(dtTime);
    nLastBits = nBits;
    bHaveLast = true;
  }
  return strLast;
}

std::string HeaderField(std::string_view text, std::size_t nMax) {
  std::string out;
  for (char c : text) {
    if (out.size() >= nMax) break;
    const auto u = static_cast<unsigned char>(c);
    // Works byte by byte, so a two-byte UTF-8 character becomes two underscores.
    out += (u >= 33 && u <= 126) ? c : '_';
  }
  // "-" alone is the nil value; a field that is only that reads as none.
  return out == "-" ? std::string("_") : out;
}

std::string EscapeParamValue(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (char c : utf8) {
    // These three are ASCII and never occur inside a multi-byte UTF-8 sequence, so looking at
    // single bytes is enough.
    if (c == '"' || c == '\\' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

std::string FormatSyslog(const SyslogMessage& message, std::size_t nMaxSize) {
  const std::string strHead = Head(message);
  std::string out = strHead + StructuredData(message, true);
  if (!message.strMsg.empty()) {
    out += ' ';
    out += kBom;
    out += message.strMsg;
  }
  if (nMaxSize == 0 || out.size() <= nMaxSize) return out;

  // Too long for a datagram: drop the long optional parameters (paths,
  // names), then cut the text, so that what arrives still parses.
  out = strHead + StructuredData(message, true);
  // The text costs a blank and the BOM, 4 bytes, before its first byte. With a limit of 480, a
  // head of 476 bytes leaves no room for text and loses its optional parameters; one of 475 keeps
  // them.
  if (out.size() + 1 + kBomSize >= nMaxSize) out = strHead + StructuredData(message, false);
  // Even the required part is too long: parameter values may hold UTF-8, so this cut respects
  // characters as well.
  if (out.size() > nMaxSize) return out.substr(0, Utf8Cut(out, nMaxSize));
  // The strict comparison makes nRoom at least 1, so the unsigned subtraction cannot wrap.
  if (!message.strMsg.empty() && out.size() + 1 + kBomSize < nMaxSize) {
    const std::size_t nRoom = nMaxSize - out.size() - 1 - kBomSize;
    out += ' ';
    out += kBom;
    out.append(message.strMsg, 0, Utf8Cut(message.strMsg, nRoom));
  }
  return out;
}

unsigned SyslogSeverity(std::uint32_t dwLevel) {
  return static_cast<unsigned>(platform::SyslogPriority(LevelPriority(dwLevel)));
}

char LevelLetter(std::uint32_t dwLevel) {
  if (dwLevel == kTraceEngineLevel) return '*';
  // The engine level is handled before this lookup; an index outside the letter table means the
  // level has no letter.
  const unsigned nIndex = LevelLetterIndex(dwLevel);
  return nIndex < kLevelLetterCount ? static_cast<char>(kLevelLetters[nIndex]) : '?';
}

SyslogMessage MessageOfEntry(const trace_area::TraceEntryView& entry, unsigned nFacility,
                             const std::string& strHost, const std::string& strApp,
                             std::u16string_view strSourcePath, const std::string& strSdId) {
  const TRACE_DATA& d = entry.data;
  SyslogMessage m;
  m.nFacility = nFacility;
  m.nSeverity = SyslogSeverity(d.dwLevel);
  m.strTime = SyslogTime(d.dtTime);
  // Taken over unchanged, unlike strApp, so the caller must pass a name that is already a valid
  // header field.
  m.strHost = strHost;
  m.strProcId = std::to_string(d.dwProcessId);
  m.strApp = strApp.empty() ? m.strProcId : HeaderField(strApp, 48);
  m.strMsgId = std::string(1, LevelLetter(d.dwLevel));
  m.strSdId = strSdId;
  // Enough for "0x", eight hex digits and the terminating zero.
  char object[16];
  std::snprintf(object, sizeof object, "0x%x", d.pObject);
  m.params.reserve(7);
  m.params.push_back({"tid", std::to_string(d.dwThreadId), false});
  m.params.push_back({"source", std::to_string(d.dwSourceId), false});
  // Texts of open length are marked optional, while the short numeric parameters always stay.
  if (!strSourcePath.empty()) m.params.push_back({"path", support::ToUtf8(strSourcePath), true});
  if (!entry.strFile.empty()) m.params.push_back({"file", support::ToUtf8(entry.strFile), true});
  m.params.push_back({"line", std::to_string(d.nLine), false});
  if (!entry.strFunction.empty()) m.params.push_back({"function", support::ToUtf8(entry.strFunction), true});
  m.params.push_back({"object", object, false});
  m.strMsg = support::ToUtf8(entry.strMessage);
  return m;
}

}  // namespace tracefwd
