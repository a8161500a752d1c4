// The text of the engine's report of dropped records, made in the caller's
// buffer: it is made when the heap may have nothing left, and its count
// must not be lost with it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

inline constexpr char16_t kDropReportHead[] = u"Trace engine has dropped ";
inline constexpr char16_t kDropReportTail[] = u" message(s) due to heavy duty !!!";
inline constexpr std::size_t kDropReportSize = std::size(kDropReportHead) + 11 + std::size(kDropReportTail);

inline void FormatDropReport(std::int32_t nDropped, char16_t (&szReport)[kDropReportSize]) {
  char16_t* p = std::copy(std::begin(kDropReportHead), std::end(kDropReportHead) - 1, szReport);
  // As %d shows it: digits, after a sign when negative.
  std::int64_t nValue = nDropped;
  if (nValue < 0) {
    *p++ = u'-';
    nValue = -nValue;
  }
  char16_t szDigits[10];
  int nDigits = 0;
  do {
    szDigits[nDigits++] = static_cast<char16_t>(u'0' + nValue % 10);
    nValue /= 10;
  } while (nValue != 0);
  while (nDigits > 0) *p++ = szDigits[--nDigits];
  std::copy(std::begin(kDropReportTail), std::end(kDropReportTail), p);
}
