#include "support/text.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/utf.h"

namespace support {

namespace {

char16_t UpperNoCase(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  // Latin-1 lower case letters, except the division sign and the two letters
  // whose capitals lie outside Latin-1 (sharp s, y with diaeresis).
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  return c;
}

// One conversion specification, parsed: "%" flags width .precision length conversion.
enum class Size { kNone, kHH, kH, kL, kLL, kI32, kI64, kSizeT, kIntMax, kPtrDiff, kLongDouble, kWide };

struct Spec {
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool hash = false;
  bool zero = false;
  int width = 0;
  int precision = -1;  // -1: none given
  Size size = Size::kNone;
  char16_t conversion = 0;
};

// The narrow flags for a C library call.
std::string NarrowFlags(const Spec& spec) {
  std::string f;
  if (spec.minus) f.push_back('-');
  if (spec.plus) f.push_back('+');
  if (spec.space) f.push_back(' ');
  if (spec.hash) f.push_back('#');
  if (spec.zero) f.push_back('0');
  return f;
}

void AppendPadded(std::u16string& out, std::u16string_view body, const Spec& spec) {
  const std::size_t width = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
  const std::size_t pad = body.size() < width ? width - body.size() : 0;
  if (!spec.minus) out.append(pad, u' ');
  out.append(body);
  if (spec.minus) out.append(pad, u' ');
}

// Widens the ASCII (or UTF-8) output of the C library's formatter.
void AppendNarrow(std::u16string& out, const char* text, std::size_t n) {
  bool ascii = true;
  for (std::size_t i = 0; i < n; ++i) ascii = ascii && static_cast<unsigned char>(text[i]) < 0x80;
  if (ascii) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char16_t>(text[i]));
  } else {
    out.append(FromUtf8(std::string_view(text, n)));
  }
}

// Formats one value with snprintf and the narrow form of the conversion;
// width and precision go as arguments, so nothing is printed into the format.
template <typename T>
void AppendC(std::u16string& out, const Spec& spec, const char* length, char conversion, T value) {
  std::string fmt = "%" + NarrowFlags(spec) + "*.*" + length + conversion;
  // Precision -1 counts as none given, as for a negative '*' argument.
  char small[128];
  int n = std::snprintf(small, sizeof small, fmt.c_str(), spec.width, spec.precision, value);
  if (n < 0) return;  // too wide for the C library: the conversion prints nothing
  if (static_cast<std::size_t>(n) < sizeof small) {
    AppendNarrow(out, small, static_cast<std::size_t>(n));
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  n = std::snprintf(big.data(), big.size(), fmt.c_str(), spec.width, spec.precision, value);
  if (n > 0) AppendNarrow(out, big.data(), static_cast<std::size_t>(n));
}

// Reads digits into a non-negative int, saturating instead of overflowing.
int ParseNumber(const char16_t*& p) {
  long long v = 0;
  while (*p >= u'0' && *p <= u'9') {
    v = v * 10 + (*p - u'0');
    if (v > INT_MAX) v = INT_MAX;
    ++p;
  }
  return static_cast<int>(v);
}

// Parses the part after '%'. Returns false when no conversion letter follows
// (the format ends); p is left after what was read.
bool ParseSpec(const char16_t*& p, va_list& args, Spec& spec) {
  for (;; ++p) {
    if (*p == u'-') {
      spec.minus = true;
    } else if (*p == u'+') {
      spec.plus = true;
    } else if (*p == u' ') {
      spec.space = true;
    } else if (*p == u'#') {
      spec.hash = true;
    } else if (*p == u'0') {
      spec.zero = true;
    } else {
      break;
    }
  }
  if (*p == u'*') {
    ++p;
    int w = va_arg(args, int);
    // A negative width from the argument list means left-justified.
    if (w < 0) {
      spec.minus = true;
      w = w == INT_MIN ? INT_MAX : -w;
    }
    spec.width = w;
  } else {
    spec.width = ParseNumber(p);
  }
  if (*p == u'.') {
    ++p;
    if (*p == u'*') {
      ++p;
      int prec = va_arg(args, int);
      spec.precision = prec < 0 ? -1 : prec;
    } else {
      spec.precision = ParseNumber(p);
    }
  }
  switch (*p) {
    case u'h':
      ++p;
      if (*p == u'h') {
        ++p;
        spec.size = Size::kHH;
      } else {
        spec.size = Size::kH;
      }
      break;
    case u'l':
      ++p;
      if (*p == u'l') {
        ++p;
        spec.size = Size::kLL;
      } else {
        spec.size = Size::kL;
      }
      break;
    case u'w':
      ++p;
      spec.size = Size::kWide;
      break;
    case u'L':
      ++p;
      spec.size = Size::kLongDouble;
      break;
    case u'z':
      ++p;
      spec.size = Size::kSizeT;
      break;
    case u'j':
      ++p;
      spec.size = Size::kIntMax;
      break;
    case u't':
      ++p;
      spec.size = Size::kPtrDiff;
      break;
    case u'I':
      ++p;
      if (p[0] == u'6' && p[1] == u'4') {
        p += 2;
        spec.size = Size::kI64;
      } else if (p[0] == u'3' && p[1] == u'2') {
        p += 2;
        spec.size = Size::kI32;
      } else {
        spec.size = Size::kSizeT;  // "I" alone: the pointer-sized integer
      }
      break;
    default: break;
  }
  if (*p == 0) return false;
  spec.conversion = *p++;
  return true;
}

void AppendSigned(std::u16string& out, const Spec& spec, va_list& args) {
  long long v;
  switch (spec.size) {
    case Size::kHH: v = static_cast<signed char>(va_arg(args, int)); break;
    case Size::kH: v = static_cast<short>(va_arg(args, int)); break;
    case Size::kL: v = va_arg(args, long); break;
    case Size::kLL:
    case Size::kI64: v = va_arg(args, long long); break;
    case Size::kSizeT:
    case Size::kPtrDiff: v = va_arg(args, std::ptrdiff_t); break;
    case Size::kIntMax: v = static_cast<long long>(va_arg(args, std::intmax_t)); break;
    default: v = va_arg(args, int); break;
  }
  AppendC(out, spec, "ll", 'd', v);
}

void AppendUnsigned(std::u16string& out, const Spec& spec, char conversion, va_list& args) {
  unsigned long long v;
  switch (spec.size) {
    case Size::kHH: v = static_cast<unsigned char>(va_arg(args, unsigned)); break;
    case Size::kH: v = static_cast<unsigned short>(va_arg(args, unsigned)); break;
    case Size::kL: v = va_arg(args, unsigned long); break;
    case Size::kLL:
    case Size::kI64: v = va_arg(args, unsigned long long); break;
    case Size::kSizeT:
    case Size::kPtrDiff: v = va_arg(args, std::size_t); break;
    case Size::kIntMax: v = static_cast<unsigned long long>(va_arg(args, std::uintmax_t)); break;
    default: v = va_arg(args, unsigned); break;
  }
  AppendC(out, spec, "ll", conversion, v);
}

void AppendFloat(std::u16string& out, const Spec& spec, char conversion, va_list& args) {
  if (spec.size == Size::kLongDouble) {
    AppendC(out, spec, "L", conversion, va_arg(args, long double));
  } else {
    AppendC(out, spec, "", conversion, va_arg(args, double));
  }
}

// Strings: precision is the most UTF-16 units taken, never splitting a pair.
void AppendString(std::u16string& out, const Spec& spec, bool wide, va_list& args) {
  std::u16string_view body;
  std::u16string converted;
  static const char16_t kNull[] = u"(null)";
  const std::size_t max = spec.precision < 0 ? SIZE_MAX : static_cast<std::size_t>(spec.precision);
  if (wide) {
    const auto* s = va_arg(args, const char16_t*);
    if (s == nullptr) s = kNull;
    body = std::u16string_view(s, BoundedLength(s, max));
  } else {
    const char* s = va_arg(args, const char*);
    if (s == nullptr) {
      body = kNull;
    } else {
      // A narrow string with a precision may lack its terminator: read no
      // further than max bytes (each byte gives at most one unit).
      std::size_t n = 0;
      while (n < max && s[n] != '\0') ++n;
      converted = FromUtf8(std::string_view(s, n));
      body = converted;
    }
  }
  if (body.size() > max) body = body.substr(0, max);
  if (!body.empty() && body.size() == max && spec.precision >= 0 && platform::IsHighSurrogate(body.back())) {
    body.remove_suffix(1);
  }
  AppendPadded(out, body, spec);
}

void AppendChar(std::u16string& out, const Spec& spec, bool wide, va_list& args) {
  const int c = va_arg(args, int);
  char16_t unit;
  if (wide) {
    unit = static_cast<char16_t>(c);
  } else {
    // A narrow char is one byte: ASCII stands, any other byte is no UTF-8 on its own.
    const auto b = static_cast<unsigned char>(c);
    unit = b < 0x80 ? b : static_cast<char16_t>(platform::kReplacementCharacter);
  }
  AppendPadded(out, std::u16string_view(&unit, 1), spec);
}

void AppendPointer(std::u16string& out, const Spec& spec, va_list& args) {
  const auto v = reinterpret_cast<std::uintptr_t>(va_arg(args, void*));
  char buf[2 * sizeof(void*) + 1];
  std::snprintf(buf, sizeof buf, "%0*llX", static_cast<int>(2 * sizeof(void*)),
                static_cast<unsigned long long>(v));
  std::u16string body;
  AppendNarrow(body, buf, std::strlen(buf));
  AppendPadded(out, body, spec);
}

}  // namespace

std::u16string VFormatW(const char16_t* format, va_list args) {
  std::u16string out;
  if (format == nullptr) return out;
  // A copy, so that the parsers may take the list by reference on every ABI.
  va_list ap;
  va_copy(ap, args);
  const char16_t* p = format;
  while (*p != 0) {
    if (*p != u'%') {
      out.push_back(*p++);
      continue;
    }
    const char16_t* start = p++;
    if (*p == u'%') {
      out.push_back(u'%');
      ++p;
      continue;
    }
    Spec spec;
    if (!ParseSpec(p, ap, spec)) {
      out.append(start, p);
      break;
    }
    const bool narrow_size = spec.size == Size::kH || spec.size == Size::kHH;
    const bool wide_size = spec.size == Size::kL || spec.size == Size::kWide;
    switch (spec.conversion) {
      case u'd':
      case u'i': AppendSigned(out, spec, ap); break;
      case u'u':
      case u'x':
      case u'X':
      case u'o': AppendUnsigned(out, spec, static_cast<char>(spec.conversion), ap); break;
      case u'e':
      case u'E':
      case u'f':
      case u'F':
      case u'g':
      case u'G':
      case u'a':
      case u'A': AppendFloat(out, spec, static_cast<char>(spec.conversion), ap); break;
      case u's': AppendString(out, spec, !narrow_size, ap); break;
      case u'S': AppendString(out, spec, wide_size, ap); break;
      case u'c': AppendChar(out, spec, !narrow_size, ap); break;
      case u'C': AppendChar(out, spec, wide_size, ap); break;
      case u'p': AppendPointer(out, spec, ap); break;
      default:
        // Unknown (this includes %n, which would write through an argument):
        // copied as it stands.
        out.append(start, p);
        break;
    }
  }
  va_end(ap);
  return out;
}

std::u16string FormatW(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::u16string out = VFormatW(format, args);
  va_end(args);
  return out;
}

std::string ToUtf8(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

std::u16string FromUtf8(std::string_view text) { return platform::Utf8ToUtf16(text); }

std::size_t Length(const char16_t* text) {
  if (text == nullptr) return 0;
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

std::size_t BoundedLength(const char16_t* text, std::size_t max) {
  if (text == nullptr) return 0;
  std::size_t n = 0;
  while (n < max && text[n] != 0) ++n;
  return n;
}

int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t ca = UpperNoCase(a[i]);
    const char16_t cb = UpperNoCase(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace support
