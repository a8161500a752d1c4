#include "platform/utf.h"

namespace platform {

std::size_t Utf8Char(std::string_view s, std::size_t i, char32_t* cp) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  char32_t value;
  std::size_t len;
  if (c < 0x80) {
    value = c;
    len = 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    value = c & 0x1F;
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    value = c & 0x0F;
    len = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    value = c & 0x07;
    len = 4;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    value = (value << 6) | (d & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 (a
  // two-byte lead from 0xC2 on cannot be overlong).
  if ((len == 3 && value < 0x800) || (len == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
      IsSurrogate(value)) {
    return 0;
  }
  *cp = value;
  return len;
}

bool IsUtf8(std::string_view text) {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = Utf8Char(text, i, &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    i += Utf16Char(text, i, &cp);
    AppendUtf8(out, IsSurrogate(cp) ? kReplacementCharacter : cp);
  }
  return out;
}

bool Utf16ToUtf8Strict(std::u16string_view text, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    i += Utf16Char(text, i, &cp);
    if (IsSurrogate(cp)) return false;
    AppendUtf8(*out, cp);
  }
  return true;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    // Lead byte: number of continuation bytes and the smallest code point the
    // length may encode (anything below is an overlong form).
    std::size_t extra;
    char32_t cp;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
      out.push_back(static_cast<char16_t>(kReplacementCharacter));
      ++i;
      continue;
    }
    // Take continuation bytes while they come; a broken sequence is replaced
    // by one U+FFFD and decoding resumes at the first byte that did not fit.
    std::size_t j = 1;
    bool ok = true;
    for (; j <= extra; ++j) {
      if (i + j >= n) {
        ok = false;
        break;
      }
      const auto b = static_cast<unsigned char>(text[i + j]);
      if ((b & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
      // Reject overlong, surrogate and too-large forms as soon as the second
      // byte shows them, so the bytes after are decoded on their own.
      if (j == 1) {
        const char32_t top = cp << (6 * (extra - 1));
        if (top < min || IsSurrogate(top) || top > 0x10FFFF) {
          ok = false;
          break;
        }
      }
    }
    if (!ok) {
      out.push_back(static_cast<char16_t>(kReplacementCharacter));
      i += j;
      continue;
    }
    AppendUtf16(out, cp);
    i += extra + 1;
  }
  return out;
}

bool Utf8ToUtf16Strict(std::string_view text, std::u16string* out) {
  out->clear();
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t len = Utf8Char(text, i, &cp);
    if (len == 0) return false;
    AppendUtf16(*out, cp);
    i += len;
  }
  return true;
}

}  // namespace platform
