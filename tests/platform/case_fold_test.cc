#include "platform/case_fold.h"

#include <gtest/gtest.h>

namespace {

// The folding table is kept as runs of code points; these are the ends of
// runs, the letters between the members of alternating runs, and the gaps
// next to them, with their values from CaseFolding.txt.
TEST(CaseFoldTest, RunEndsAndTheirNeighbours) {
  struct Case {
    char32_t from;
    char32_t to;
  };
  const Case cases[] = {
      // ASCII, folded apart from the table.
      {U'A', U'a'},
      {U'Z', U'z'},
      {U'@', U'@'},
      {U'[', U'['},
      {U'a', U'a'},
      {0x7F, 0x7F},
      // Latin-1: the micro sign alone, two runs around the sign ×; ß folds only in full.
      {0xB4, 0xB4},
      {0xB5, 0x3BC},
      {0xB6, 0xB6},
      {0xC0, 0xE0},
      {0xD6, 0xF6},
      {0xD7, 0xD7},
      {0xD8, 0xF8},
      {0xDE, 0xFE},
      {0xDF, 0xDF},
      {0xE0, 0xE0},
      {0xF7, 0xF7},
      {0xFF, 0xFF},
      // Upper and lower case alternating; İ and ı have Turkic mappings only.
      {0x100, 0x101},
      {0x101, 0x101},
      {0x12E, 0x12F},
      {0x12F, 0x12F},
      {0x130, 0x130},
      {0x131, 0x131},
      // Folding downwards, and runs of one next to each other.
      {0x178, 0xFF},
      {0x17F, U's'},
      {0x189, 0x256},
      {0x18A, 0x257},
      {0x18B, 0x18C},
      {0x18C, 0x18C},
      // The Greek sigmas; capital sharp s, the ohm and Kelvin signs.
      {0x3A3, 0x3C3},
      {0x3C2, 0x3C3},
      {0x3C3, 0x3C3},
      {0x1E9E, 0xDF},
      {0x2126, 0x3C9},
      {0x212A, U'k'},
      // Beyond 16 bits: Deseret, and the last run (Adlam).
      {0x10400, 0x10428},
      {0x10427, 0x1044F},
      {0x10428, 0x10428},
      {0x1E900, 0x1E922},
      {0x1E921, 0x1E943},
      {0x1E922, 0x1E922},
      {0x1E943, 0x1E943},
      // The top of Unicode, and values beyond it (how the registry marks bytes that are not UTF-8).
      {0x10FFFF, 0x10FFFF},
      {0x110000 + 0xC3, 0x110000 + 0xC3},
      {0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<unsigned>(platform::SimpleCaseFold(c.from)), static_cast<unsigned>(c.to))
        << std::hex << static_cast<unsigned>(c.from);
  }
}

// A folded code point folds to itself: a run that reached into the folded
// letters (a wrong end or stride) would map them on again.
TEST(CaseFoldTest, FoldingTwiceChangesNothing) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const char32_t f = platform::SimpleCaseFold(cp);
    ASSERT_EQ(static_cast<unsigned>(platform::SimpleCaseFold(f)), static_cast<unsigned>(f))
        << std::hex << static_cast<unsigned>(cp);
  }
}

}  // namespace
