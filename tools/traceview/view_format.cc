/*
 * Turns one trace entry into the UTF-8 line shown for it, readable text or a JSON object, and
 * tells whether the pid and level filters let it through. Both formatters build on TimeStamp,
 * LevelLetter and Escaped: numbers go through snprintf into a fixed stack buffer, while strings of
 * any length are escaped and appended to a std::string. No state is kept between calls.
 */
#include "tools/traceview/view_format.h"

#include <bit>
#include <cmath>
#include <cstdio>

#include "support/datetime.h"
#include "support/text.h"

namespace traceview {

namespace {

// Every entry stays one line and no text reaches the terminal as a control:
// C0 and C1 controls and DEL are escaped, and so is the backslash, so that a
// literal "\n" in a message never reads like an escaped line feed. A key
// path keeps its backslashes as they stand (bKeepBackslash): they are its
// separators.
std::string Escaped(std::u16string_view text, bool bJson, bool bKeepBackslash = false) {
  std::string out;
  out.reserve(text.size());
  std::size_t nRun = 0;  // start of the run of units copied as they stand
  // Units are converted a run at a time, not singly, so that a surrogate pair reaches ToUtf8
  // whole: only an escaped unit ends a run, and surrogates are never escaped.
  auto flush = [&](std::size_t nEnd) {
    if (nEnd > nRun) out += support::ToUtf8(text.substr(nRun, nEnd - nRun));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    const char* pEscape = nullptr;
    char buf[8];
    switch (c) {
      case u'\n': pEscape = "\\n"; break;
      case u'\r': pEscape = "\\r"; break;
      case u'\t': pEscape = "\\t"; break;
      case u'"':
        if (bJson) pEscape = "\\\"";
        break;
      case u'\\':
        if (bJson || !bKeepBackslash) pEscape = "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf, sizeof buf, bJson ? "\\u%04x" : "\\x%02x", static_cast<unsigned>(c));
          pEscape = buf;
        } else if (c >= 0x80 && c <= 0x9F) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          pEscape = buf;
        }
        break;
    }
    if (!pEscape) continue;
    flush(i);
    out += pEscape;
    nRun = i + 1;
  }
  flush(text.size());
  return out;
}

// The part after the last '/' or '\', as the text outputs show a file.
std::u16string_view FileName(std::u16string_view path) {
  const auto pos = path.find_last_of(u"/\\");
  return pos == std::u16string_view::npos ? path : path.substr(pos + 1);
}

}  // namespace

char LevelLetter(std::uint32_t dwLevel) {
  if (dwLevel == kTraceEngineLevel) return '*';
  if (dwLevel == 0 || (dwLevel & 0x80000000u)) return '?';
  // bit_width is one more than the position of the highest set bit: levels 4 to 7 give index 2,
  // 'I', while 64 gives 6, past the last letter.
  const int nIndex = std::bit_width(dwLevel) - 1;
  return nIndex <= 5 ? "EWICDH"[nIndex] : '?';
}

std::string TimeStamp(double dtTime, bool bLocal) {
  if (!std::isfinite(dtTime)) return "";
  const CCommonDateTime time(dtTime, 0);
  if (!time.IsValid()) return "";
  const std::u16string strStamp = time.Format(u"%Y-%m-%dT%H:%M:%S.", bLocal ? 1 : 0);
  if (strStamp.empty()) return "";
  char buf[16];
  if (bLocal) {
    // The offset of local time at that moment, in whole minutes.
    const double dtOffset = time.GetLocalDateTime(true) - time.GetDateTime(true);
    // The times count in days, so one hour is about 0.041667 and gives 60 minutes. Rounding
    // matters: the difference of two doubles may fall just short of a whole minute, and truncation
    // would then lose one.
    const long nMinutes = std::lround(dtOffset * 24.0 * 60.0);
    const long nAbs = nMinutes < 0 ? -nMinutes : nMinutes;
    // The sign is printed apart from the absolute value, so -90 minutes gives "-01:30". The % 100
    // holds the hours to two digits, which keeps the text within buf.
    std::snprintf(buf, sizeof buf, "%03u%c%02ld:%02ld", static_cast<unsigned>(time.GetLocalMilliSecond()),
                  nMinutes < 0 ? '-' : '+', nAbs / 60 % 100, nAbs % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%03uZ", static_cast<unsigned>(time.GetMilliSecond()));
  }
  return support::ToUtf8(strStamp) + buf;
}

bool Passes(const Options& options, const trace_area::TraceEntryView& entry) {
  if (options.pid && *options.pid != entry.data.dwProcessId) return false;
  // Compared by letter, not by bits, so '*' in the filter selects engine messages and '?' the
  // levels without a letter.
  if (!options.strLevels.empty() &&
      options.strLevels.find(LevelLetter(entry.data.dwLevel)) == std::string::npos) {
    return false;
  }
  return true;
}

std::string FormatText(const Options& options, const trace_area::TraceEntryView& entry,
                       std::u16string_view strSourcePath) {
  const TRACE_DATA& d = entry.data;
  char head[96];
  // Five is a minimum width: a longer id shifts the columns but is not cut, and four ten-digit
  // numbers would still fit head.
  std::snprintf(head, sizeof head, " %5u %5u %c %5u ", d.dwProcessId, d.dwThreadId, LevelLetter(d.dwLevel),
                d.dwSourceId);
  std::string strStamp = TimeStamp(d.dtTime, options.bLocal);
  if (strStamp.empty()) strStamp = "?";
  std::string line = strStamp + head;
  if (!strSourcePath.empty()) line += Escaped(strSourcePath, false, /*bKeepBackslash=*/true) + " ";
  if (!entry.strFunction.empty()) line += Escaped(entry.strFunction, false) + ": ";
  line += Escaped(entry.strMessage, false);
  if (!entry.strFile.empty()) {
    line += " (" + Escaped(FileName(entry.strFile), false) + ":" + std::to_string(d.nLine) + ")";
  }
  return line;
}

std::string FormatJson(const Options& options, const trace_area::TraceEntryView& entry,
                       std::uint32_t dwOffset, std::u16string_view strSourcePath) {
  const TRACE_DATA& d = entry.data;
  const std::string strStamp = TimeStamp(d.dtTime, options.bLocal);
  char buf[400];
  // The quotes are arguments of their own, so that a missing time comes out as a bare null and not
  // as the string "null".
  std::snprintf(buf, sizeof buf,
                "{\"offset\":%u,\"time\":%s%s%s,\"pid\":%u,\"tid\":%u,\"level\":%u,\"level_letter\":\"%c\","
                "\"source_id\":%u,",
                dwOffset, strStamp.empty() ? "" : "\"", strStamp.empty() ? "null" : strStamp.c_str(),
                strStamp.empty() ? "" : "\"", d.dwProcessId, d.dwThreadId, d.dwLevel, LevelLetter(d.dwLevel),
                d.dwSourceId);
  std::string line = buf;
  if (strSourcePath.empty()) {
    line += "\"source_path\":null,";
  } else {
    // Backslashes are doubled here, unlike in the text line, since JSON requires it.
    line += "\"source_path\":\"" + Escaped(strSourcePath, true) + "\",";
  }
  // buf can be used again because line already holds a copy of its first contents.
  std::snprintf(buf, sizeof buf, "\"object\":%u,\"line\":%d,", d.pObject, d.nLine);
  line += buf;
  line += "\"file\":\"" + Escaped(entry.strFile, true) + "\",";
  line += "\"function\":\"" + Escaped(entry.strFunction, true) + "\",";
  line += "\"message\":\"" + Escaped(entry.strMessage, true) + "\"}";
  return line;
}

}  // namespace traceview
