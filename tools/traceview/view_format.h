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
  // Take the entries as the consuming reader (moving the shared read
  // offset) instead of viewing them with a position of its own.
  bool bConsume = false;
  bool bJson = false;
  bool bLocal = false;
  std::string strLevels;  // letters to show; empty: all
  std::optional<std::uint32_t> pid;
  // How many of the entries already in the area are shown (the newest ones)
  // before following; unset: all with --once, kFollowLines when following.
  std::optional<std::uint64_t> nLines;
};
constexpr std::uint64_t kAllLines = ~std::uint64_t{0};
constexpr std::uint64_t kFollowLines = 10;

// "E", "W", "I", "C", "D", "H" by the highest level bit, "*" for engine
// messages, "?" for levels without a letter.
char LevelLetter(std::uint32_t dwLevel);

// ISO 8601 with milliseconds and the UTC offset: UTC with "Z"
// (2024-01-01T12:00:00.500Z), or local time with its offset
// (2024-01-01T13:00:00.500+01:00). Empty for a value that is no date.
std::string TimeStamp(double dtTime, bool bLocal);

bool Passes(const Options& options, const trace_area::TraceEntryView& entry);

// One line, without its line feed. Control characters in the strings are
// escaped so that every entry stays one line. A source path that is not
// empty follows the source id (text); in JSON "source_path" is null then.
// JSON members, in this order: offset, time (null when no date), pid, tid,
// level, level_letter, source_id, source_path, object, line, file,
// function, message.
std::string FormatText(const Options& options, const trace_area::TraceEntryView& entry,
                       std::u16string_view strSourcePath = {});
std::string FormatJson(const Options& options, const trace_area::TraceEntryView& entry,
                       std::uint32_t dwOffset, std::u16string_view strSourcePath = {});

}  // namespace traceview
