// Formatting of broken-down times with wcsftime conventions, in the C locale
// as the C run time has it.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace support {

// The size of the formatting buffers, in characters, the terminator included.
inline constexpr std::size_t kFormatCapacity = 128;

// The zone that %Z and %z name.
struct ZoneText {
  std::u16string name;
  int offset_minutes;  // local - UTC
};

// The fields of tm after the pattern; false for an unknown conversion or
// output that does not fit kFormatCapacity.
bool FormatTm(const std::tm& tm, const ZoneText& zone, const char16_t* pattern, std::u16string* out);

}  // namespace support
