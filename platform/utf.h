// UTF-8 and UTF-16: the library's one conversion between them.
//
// The whole-text conversions come in two kinds: the lenient ones replace
// what is no character by U+FFFD, so that nothing is lost or cut (an unpaired
// surrogate becomes one U+FFFD; each broken UTF-8 sequence one U+FFFD, decoding
// going on at the first byte that does not fit); the strict ones refuse such
// a text, for formats that must give back exactly the bytes they were given.
// The per-character steps are inline: writers convert every line with them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

constexpr char32_t kReplacementCharacter = 0xFFFD;

inline bool IsHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool IsLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
inline bool IsSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

// The character at text[i] (i < text.size()) in *cp, and the number of units
// it takes: two for a surrogate pair. An unpaired surrogate stands for itself
// (one unit): the caller replaces it or refuses the text.
inline std::size_t Utf16Char(std::u16string_view text, std::size_t i, char32_t* cp) {
  const char32_t u = text[i];
  if (IsHighSurrogate(u) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
    *cp = 0x10000 + ((u - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
    return 2;
  }
  *cp = u;
  return 1;
}

// The UTF-8 sequence that starts at s[i] (i < s.size()): its length with the
// character in *cp, or 0 when the bytes there are no character (a stray or
// missing byte, an overlong form, a surrogate or a value past U+10FFFF).
std::size_t Utf8Char(std::string_view s, std::size_t i, char32_t* cp);

// Appends one character (not a surrogate, at most U+10FFFF).
inline void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Whether the bytes are UTF-8 throughout.
bool IsUtf8(std::string_view text);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
// The same, false at the first unpaired surrogate (*out then holds the text
// before it).
bool Utf16ToUtf8Strict(std::u16string_view text, std::string* out);

// UTF-8 to UTF-16; each broken sequence becomes one U+FFFD and decoding goes
// on at the first byte that did not fit it.
std::u16string Utf8ToUtf16(std::string_view text);
// The same, false for bytes that are not UTF-8 throughout.
bool Utf8ToUtf16Strict(std::string_view text, std::u16string* out);

}  // namespace platform
