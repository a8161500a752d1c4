// Helpers shared by the tests of the registry's text and of its store.
#pragma once

#include <string>

namespace registrytest {

inline const std::string kHead = "Windows Registry Editor Version 5.00\n";

// UTF-16 as a registry export writes it: a byte-order mark, CR LF.
inline std::string Utf16(const std::string& ascii_or_utf8, bool little_endian) {
  std::u16string units = u"\xFEFF";
  // Only ASCII and two-byte UTF-8 sequences here.
  for (std::size_t i = 0; i < ascii_or_utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(ascii_or_utf8[i]);
    if (c < 0x80) {
      units.push_back(c);
    } else {
      units.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (ascii_or_utf8[++i] & 0x3F)));
    }
  }
  std::string out;
  for (char16_t u : units) {
    const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    out += little_endian ? std::string{lo, hi} : std::string{hi, lo};
  }
  return out;
}

}  // namespace registrytest
