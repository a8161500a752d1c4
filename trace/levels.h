// Level letters of the text outputs: "EWICDH" indexed by the position of a
// level's highest bit; and the syslog priority that goes with each letter.
#pragma once

#include <cstdint>

#include "platform/debug_output.h"

inline constexpr char16_t kLevelLetters[] = u"EWICDH";
inline constexpr unsigned kLevelLetterCount = 6;
// LevelLetterIndex's answer for levels that have no position (0, bit 31 set).
inline constexpr unsigned kNoLetterIndex = 0xFFFFFFFF;

// The integer part of log2(level), computed in single precision as the
// writers always have, for the level read as a signed 32-bit value. Level 0
// and levels with bit 31 set have no index (kNoLetterIndex); levels of 64 or
// more give 6 or above.
unsigned LevelLetterIndex(std::uint32_t dwLevel);

// The debugger line shows "E" for a level without a letter, the text files "?".
char16_t DebugLevelLetter(std::uint32_t dwLevel);
char16_t FileLevelLetter(std::uint32_t dwLevel);

// The syslog priority of a record: that of the letter its debugger line
// shows (Call, Debug and History: debug), notice for engine messages.
platform::DebugPriority LevelPriority(std::uint32_t dwLevel);
