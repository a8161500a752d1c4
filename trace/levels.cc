/*
 * Maps a trace level to its letter and its syslog priority. Everything rests on LevelLetterIndex;
 * the two letter functions differ only in what they show for an index outside the table.
 */
#include "trace/levels.h"

#include <cmath>

#include "channel/trace_data.h"

unsigned LevelLetterIndex(std::uint32_t dwLevel) {
  const auto nLevel = static_cast<std::int32_t>(dwLevel);
  // The logarithm of 0 or of a negative value is no number; converting that
  // to an integer would be undefined.
  if (nLevel <= 0) return kNoLetterIndex;
  const float fLog = static_cast<float>(std::log(static_cast<double>(static_cast<float>(nLevel))));
  const float fLog2 = static_cast<float>(std::log(2.0));
  // The cast drops the fraction: level 5 gives about 1.609 / 0.693 = 2.32, so index 2, 'I'.
  return static_cast<unsigned>(fLog / fLog2);
}

char16_t DebugLevelLetter(std::uint32_t dwLevel) {
  const unsigned nIndex = LevelLetterIndex(dwLevel);
  // kNoLetterIndex is the largest unsigned value, so this one comparison also catches levels
  // without an index.
  return nIndex < kLevelLetterCount ? kLevelLetters[nIndex] : kLevelLetters[0];
}

char16_t FileLevelLetter(std::uint32_t dwLevel) {
  const unsigned nIndex = LevelLetterIndex(dwLevel);
  return nIndex < kLevelLetterCount ? kLevelLetters[nIndex] : u'?';
}

platform::DebugPriority LevelPriority(std::uint32_t dwLevel) {
  if (dwLevel == kTraceEngineLevel) return platform::DebugPriority::kNotice;
  switch (DebugLevelLetter(dwLevel)) {
    case u'E': return platform::DebugPriority::kError;
    case u'W': return platform::DebugPriority::kWarning;
    case u'I': return platform::DebugPriority::kInfo;
    default: return platform::DebugPriority::kDebug;
  }
}
