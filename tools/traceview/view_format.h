// How traceview shows one entry: as a text line or as a JSON object, and
// which entries its filters let through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "channel/trace_data_manager.h"

namespace traceview {

struct Options {
  bool bOnce = false;
  bool bJson = false;
  bool bLocal = false;
  std::string strLevels;  // letters to show; empty: all
  std::optional<std::uint32_t> pid;
};

// "E", "W", "I", "C", "D", "H" by the highest level bit, "*" for engine
// messages, "?" for levels without a letter.
char LevelLetter(std::uint32_t dwLevel);

// The time stamp as the text log files print it: UTC with milliseconds and
// "Z" (2024-01-01T12:00:00.500Z), or local time without the "Z". "?" for a
// value that is no date.
std::string TimeStamp(double dtTime, bool bLocal);

bool Passes(const Options& options, const trace_area::TraceEntryView& entry);

// One line, without its line feed. Control characters in the strings are
// escaped so that every entry stays one line. A source path that is not
// empty follows the source id (text) or is given as "source_path" (JSON).
std::string FormatText(const Options& options, const trace_area::TraceEntryView& entry,
                       std::u16string_view strSourcePath = {});
std::string FormatJson(const Options& options, const trace_area::TraceEntryView& entry, std::uint32_t dwOffset,
                       std::u16string_view strSourcePath = {});

}  // namespace traceview
