// Level letters of the text outputs: "EWICDH" indexed by the position of a
// level's highest bit.
#pragma once

#include <cstdint>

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

// The syslog severity of a level, for every output that speaks syslog (the
// debug output's syslog mode, the forwarder): the RFC 5424 numbers, which
// are <syslog.h>'s LOG_ERR … LOG_DEBUG. Error 3, Warning 4, Info 6, Call,
// Debug and History 7, engine messages 5 (notice); a level without a letter
// counts as Error, as the debugger line shows it.
inline constexpr unsigned kSyslogError = 3;
inline constexpr unsigned kSyslogWarning = 4;
inline constexpr unsigned kSyslogNotice = 5;
inline constexpr unsigned kSyslogInfo = 6;
inline constexpr unsigned kSyslogDebug = 7;
unsigned SyslogSeverity(std::uint32_t dwLevel);
