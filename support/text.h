// UTF-16 text, as everything in the library is: conversion to and from UTF-8
// (the narrow form here, whatever the process locale) and printf-style
// formatting with the Microsoft wide conventions.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD: nothing is lost or cut.
std::string ToUtf8(std::u16string_view text);
// UTF-8 to UTF-16. Bytes that are not valid UTF-8 become U+FFFD each.
std::u16string FromUtf8(std::string_view text);

// Length of a zero-terminated UTF-16 string; 0 for null.
std::size_t Length(const char16_t* text);
// Length of at most max units (a field that may lack its zero).
std::size_t BoundedLength(const char16_t* text, std::size_t max);

// printf-style formatting with the Microsoft wide conventions:
//   %s, %ls, %ws  const char16_t* (null prints "(null)")
//   %S, %hs       const char* (UTF-8)
//   %c, %lc       char16_t (passed as int); %C, %hc a narrow char
//   %d %i %u %x %X %o with h, l, ll, I64, I32, z modifiers; flags "-+ #0";
//   width and precision, also as *
//   %e %E %f %g %G %a as the C library prints them
//   %p            the pointer in upper-case hex, zero-padded to 2*sizeof(void*) digits
//   %%            a percent sign
// An unknown conversion is copied as it stands.
std::u16string FormatW(const char16_t* format, ...);
std::u16string VFormatW(const char16_t* format, va_list args);

// Case-insensitive comparison of UTF-16 text, as Windows compares names
// (simple upper-casing of ASCII and Latin-1; other characters compare as they stand).
int CompareNoCase(std::u16string_view a, std::u16string_view b);

}  // namespace support
