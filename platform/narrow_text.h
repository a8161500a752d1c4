// UTF-16 text that is ASCII only, kept a byte per unit: the copy to bytes
// that finds out whether the text is such, and the way back. Records keep
// most of their texts so; both run for every record, sixteen or eight units
// a step where the processor has SSE2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {

// Copies n units of UTF-16 text to p a byte per unit, with a terminating
// zero, and moves p past it; false when a unit is 0x80 or more (what was
// written is then of no use). A record copies its texts with it.
inline bool CopyNarrow(char*& p, const char16_t* psz, std::uint32_t n) {
  bool bAscii = true;
#if defined(__SSE2__)
  // Whole steps within the text only: the last one overlaps the one before
  // rather than read past the text. Short texts in two overlapping halves.
  // The units are gathered to be looked at once: packing saturates as if
  // they were signed, so it would let units from 0x8000 on through as 0.
  if (n >= 8) {
    __m128i units = _mm_setzero_si128();
    if (n >= 16) {
      auto pack16 = [p, psz, &units](std::uint32_t i) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(psz + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(psz + i + 8));
        units = _mm_or_si128(units, _mm_or_si128(a, b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), _mm_packus_epi16(a, b));
      };
      for (std::uint32_t i = 0; i + 16 < n; i += 16) pack16(i);
      pack16(n - 16);
    } else {
      auto pack8 = [p, psz, &units](std::uint32_t i) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(psz + i));
        units = _mm_or_si128(units, a);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p + i), _mm_packus_epi16(a, a));
      };
      pack8(0);
      pack8(n - 8);
    }
    const __m128i high = _mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80)));
    bAscii = _mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xFFFF;
  } else if (n >= 4) {
    auto pack4 = [p, psz](std::uint32_t i) {
      const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(psz + i));
      const auto bytes = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(a, a)));
      std::memcpy(p + i, &bytes, 4);
      return a;
    };
    const __m128i units = _mm_or_si128(pack4(0), pack4(n - 4));
    const __m128i high = _mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80)));
    // The upper half of each load is zero.
    bAscii = _mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xFFFF;
  } else
#endif
  {
    unsigned high = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      high |= psz[i];
      p[i] = static_cast<char>(psz[i]);
    }
    bAscii = (high & 0xFF80u) == 0;
  }
  p[n] = 0;
  p += std::size_t{n} + 1;
  return bAscii;
}

// The way back: widens the n bytes at p (and their terminator, skipped) to
// pOut, zero-terminated, and moves both past them; the widened text.
inline std::u16string_view Widen(char16_t*& pOut, const char*& p, std::uint32_t n) {
  char16_t* const pStart = pOut;
  std::uint32_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + i), _mm_unpacklo_epi8(bytes, zero));
  }
#endif
  for (; i < n; ++i) pOut[i] = static_cast<unsigned char>(p[i]);
  // Zero-terminated like the texts kept as they came: writers rely on it.
  pOut[n] = 0;
  pOut += std::size_t{n} + 1;
  p += std::size_t{n} + 1;
  return {pStart, n};
}

}  // namespace platform
