#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "trace/levels.h"

namespace {

TEST(LevelLetters, EachOutputShowsItsLetterOrItsFallback) {
  struct Case {
    std::uint32_t level;
    char16_t debug;
    char16_t file;
  };
  const Case cases[] = {
      {1, u'E', u'E'},           {2, u'W', u'W'},          {4, u'I', u'I'},
      {8, u'C', u'C'},           {16, u'D', u'D'},         {32, u'H', u'H'},
      {3, u'W', u'W'},           {63, u'H', u'H'},         {0, u'E', u'?'},
      {64, u'E', u'?'},          {0x7FFFFFFF, u'E', u'?'}, {0x80000000, u'E', u'?'},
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
  EXPECT_GE(LevelLetterIndex(64), 6u);
  EXPECT_GE(LevelLetterIndex(0x7FFFFFFF), 6u);
}

TEST(LevelLetters, SyslogSeverityFollowsTheLevel) {
  struct Case {
    std::uint32_t level;
    unsigned severity;
  };
  const Case cases[] = {
      {1, kSyslogError},  {2, kSyslogWarning},  {4, kSyslogInfo},           {8, kSyslogDebug},
      {16, kSyslogDebug}, {32, kSyslogDebug},   {3, kSyslogWarning},        {0xFFFFFFFF, kSyslogNotice},
      {0, kSyslogError},  {64, kSyslogError},   {0x80000000, kSyslogError},
  };
  for (const Case& c : cases) EXPECT_EQ(SyslogSeverity(c.level), c.severity) << "level " << c.level;
  // The numbers of RFC 5424, which <syslog.h> shares.
  EXPECT_EQ(kSyslogError, 3u);
  EXPECT_EQ(kSyslogWarning, 4u);
  EXPECT_EQ(kSyslogNotice, 5u);
  EXPECT_EQ(kSyslogInfo, 6u);
  EXPECT_EQ(kSyslogDebug, 7u);
}

}  // namespace
