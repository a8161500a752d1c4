/*
 * Checks how a level mask becomes the one letter or syslog priority shown for a record. The
 * highest bit set decides, for masks 1 to 63; outside that range each output has its own fallback.
 */
#include "trace/levels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <utility>

namespace {

TEST(LevelLetters, EachOutputShowsItsLetterOrItsFallback) {
  struct Case {
    std::uint32_t level;
    char16_t debug;
    char16_t file;
  };
  // With several bits the highest wins: 3 is Error and Warning and shows W. Without a letter, the
  // debug output falls back to E and the file to '?'.
  const Case cases[] = {
      {1, u'E', u'E'},          {2, u'W', u'W'},  {4, u'I', u'I'},          {8, u'C', u'C'},
      {16, u'D', u'D'},         {32, u'H', u'H'}, {3, u'W', u'W'},          {63, u'H', u'H'},
      {0, u'E', u'?'},          {64, u'E', u'?'}, {0x7FFFFFFF, u'E', u'?'}, {0x80000000, u'E', u'?'},
      {0xFFFFFFFF, u'E', u'?'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DebugLevelLetter(c.level), c.debug) << "level " << c.level;
    EXPECT_EQ(FileLevelLetter(c.level), c.file) << "level " << c.level;
  }
}

TEST(LevelLetters, SinglePrecisionLogarithmGivesTheHighestBitUpTo63) {
  for (std::uint32_t level = 1; level <= 63; ++level) {
    EXPECT_EQ(LevelLetterIndex(level), static_cast<unsigned>(std::bit_width(level) - 1)) << level;
  }
  EXPECT_EQ(LevelLetterIndex(0), kNoLetterIndex);
  EXPECT_EQ(LevelLetterIndex(0x80000000u), kNoLetterIndex);
  // Any index from 6 up lies past the six letters, so the exact value is left open.
  EXPECT_GE(LevelLetterIndex(64), 6u);
  EXPECT_GE(LevelLetterIndex(0x7FFFFFFF), 6u);
}

// Syslog shows each record at the priority of its letter; engine messages
// are notices.
TEST(LevelPriority, ByTheLetterOfTheLevel) {
  using P = platform::DebugPriority;
  // 0xFFFFFFFF is a notice here, although its debug letter is E like that of 64.
  const std::pair<std::uint32_t, P> cases[] = {
      {1, P::kError},  {2, P::kWarning}, {3, P::kWarning}, {4, P::kInfo},   {8, P::kDebug},
      {16, P::kDebug}, {32, P::kDebug},  {0, P::kError},   {64, P::kError}, {0xFFFFFFFF, P::kNotice}};
  for (const auto& [level, priority] : cases) {
    EXPECT_EQ(LevelPriority(level), priority) << level;
  }
}

}  // namespace
