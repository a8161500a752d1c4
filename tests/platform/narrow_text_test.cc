// The byte-per-unit copies of ASCII-only texts and the way back.
#include "platform/narrow_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Every length through the 4-, 8- and 16-unit steps, with a unit that is no
// ASCII at each place (0x80 and 0x8000, which signed packing would pass).
TEST(NarrowTextTest, NarrowCopiesFindEveryUnitThatIsNoAscii) {
  for (std::uint32_t n = 0; n <= 40; ++n) {
    std::u16string text;
    for (std::uint32_t i = 0; i < n; ++i) text.push_back(static_cast<char16_t>('a' + i % 26));
    std::vector<char> bytes(n + 1, 'x');
    char* p = bytes.data();
    ASSERT_TRUE(platform::CopyNarrow(p, text.c_str(), n)) << n;
    EXPECT_EQ(p, bytes.data() + n + 1);
    EXPECT_EQ(std::string(bytes.data()), std::string(text.begin(), text.end())) << n;

    std::vector<char16_t> wide(n + 1, u'x');
    char16_t* out = wide.data();
    const char* in = bytes.data();
    EXPECT_EQ(platform::Widen(out, in, n), text) << n;
    EXPECT_EQ(out, wide.data() + n + 1);
    EXPECT_EQ(in, bytes.data() + n + 1);
    EXPECT_EQ(wide[n], 0);

    for (std::uint32_t at = 0; at < n; ++at) {
      for (char16_t unit : {char16_t(0x80), char16_t(0x8000)}) {
        std::u16string other = text;
        other[at] = unit;
        char* q = bytes.data();
        EXPECT_FALSE(platform::CopyNarrow(q, other.c_str(), n)) << n << " " << at;
      }
    }
  }
}

}  // namespace
