/*
 * Splits an entry copy into its head and three string views, and separately tests whether the
 * strings fill the entry exactly. The split tolerates missing terminators, so its success alone
 * does not prove an entry well formed.
 */
#include "channel/ring_format.h"

#include "support/text.h"

namespace trace_area {

namespace {
std::u16string_view CutString(const char16_t* pText, std::size_t nMax, std::size_t* pUsed) {
  // With no zero within nMax the text takes all that is left, and the strings after it come out
  // empty.
  std::size_t n = support::BoundedLength(pText, nMax);
  *pUsed = n < nMax ? n + 1 : n;  // the zero, when there is one
  return std::u16string_view(pText, n);
}
}  // namespace

bool ParseTraceEntry(const std::uint8_t* pEntry, TraceEntryView* pView) {
  if (!pEntry || !pView) return false;
  const std::uint32_t dwSize = Load32(pEntry, 0);
  if (dwSize < kEntryHeadSize) return false;
  pView->dwSize = dwSize;
  std::memcpy(&pView->data, pEntry + 8, sizeof(TRACE_DATA));
  // A copy from malloc is aligned, and the strings start at an even offset.
  const char16_t* pText = reinterpret_cast<const char16_t*>(pEntry + kEntryHeadSize);
  // In 16-bit units, an odd last byte dropped: size 54 leaves 3.
  std::size_t nLeft = (dwSize - kEntryHeadSize) / 2;
  std::size_t nUsed = 0;
  pView->strMessage = CutString(pText, nLeft, &nUsed);
  pText += nUsed;
  nLeft -= nUsed;
  pView->strFunction = CutString(pText, nLeft, &nUsed);
  pText += nUsed;
  nLeft -= nUsed;
  pView->strFile = CutString(pText, nLeft, &nUsed);
  return true;
}

bool StringsEndAtSize(const std::uint8_t* pEntry, std::uint32_t dwSize) {
  if (!pEntry || dwSize < kMinEntrySize || dwSize % 2 != 0) return false;
  std::uint32_t dwPos = kEntryHeadSize;
  for (int nString = 0; nString < 3; ++nString) {
    for (;;) {
      if (dwPos + 2 > dwSize) return false;
      const bool bZero = pEntry[dwPos] == 0 && pEntry[dwPos + 1] == 0;
      dwPos += 2;
      if (bZero) break;
    }
  }
  // Three empty strings stop at 54, so a size of 56 fails here.
  return dwPos == dwSize;
}

}  // namespace trace_area
