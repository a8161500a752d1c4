#include "trace/trace_command.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "config/allocation_table.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "support/datetime.h"
#include "trace/record_pool.h"
#include "trace/writer.h"

namespace {
const char16_t* OrEmpty(const char16_t* psz) { return psz != nullptr ? psz : u""; }

// A text longer than 2^32 - 1 units is cut there (no caller has one: it
// would take 8 GiB). *pnHigh gets a bit set when a unit is 0x80 or more.
std::uint32_t LengthByUnit(const char16_t* psz, unsigned* pnHigh) {
  std::uint32_t n = 0;
  unsigned nHigh = 0;
  for (; psz[n] != 0 && n != 0xFFFFFFFF; ++n) nHigh |= psz[n] & 0xFF80u;
  *pnHigh |= nHigh;
  return n;
}

#if defined(__SSE2__)
// Every record measures its three texts, and looks whether they are ASCII,
// eight units per step. The loads are of aligned 16-byte blocks, which never
// cross a page, so reading the whole block that holds the terminator (or the
// start) cannot fault; the sanitizers would still call the bytes around the
// text out of bounds.
#if defined(__GNUC__)
__attribute__((no_sanitize_address, no_sanitize_thread))
#endif
std::uint32_t Length(const char16_t* psz, unsigned* pnHigh) {
  const auto nStart = reinterpret_cast<std::uintptr_t>(psz);
  if ((nStart & 1) != 0) return LengthByUnit(psz, pnHigh);  // not aligned for its type
  const std::uintptr_t nBase = nStart & ~std::uintptr_t{15};
  const auto* pBlock = reinterpret_cast<const __m128i*>(nBase);
  const __m128i zero = _mm_setzero_si128();
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  // Two mask bits per unit; those in front of the text are cleared. nHigh:
  // the units 0x80 and above, of the blocks before the last.
  const unsigned nFront = ~0u << (nStart - nBase);
  __m128i block = _mm_load_si128(pBlock);
  auto nZero = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(block, zero))) & nFront;
  auto nWide = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(block, high), zero))) ^ 0xFFFFu;
  nWide &= nFront;
  unsigned nHigh = 0;
  while (nZero == 0) {
    nHigh |= nWide;
    block = _mm_load_si128(++pBlock);
    nZero = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(block, zero)));
    nWide = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(block, high), zero))) ^ 0xFFFFu;
  }
  const auto nTerminator = static_cast<unsigned>(__builtin_ctz(nZero));
  // Of the last block only the units before the terminator.
  *pnHigh |= nHigh | (nWide & ((1u << nTerminator) - 1));
  const std::uintptr_t nEnd = reinterpret_cast<std::uintptr_t>(pBlock) + nTerminator;
  const std::uintptr_t nUnits = (nEnd - nStart) / sizeof(char16_t);
  return nUnits < 0xFFFFFFFF ? static_cast<std::uint32_t>(nUnits) : 0xFFFFFFFF;
}
#else
std::uint32_t Length(const char16_t* psz, unsigned* pnHigh) { return LengthByUnit(psz, pnHigh); }
#endif

// Copies the text with its terminator to p, and moves p past it.
void CopyText(char16_t*& p, const char16_t* psz, std::uint32_t n) {
  std::memcpy(p, psz, std::size_t{n} * sizeof(char16_t));
  p[n] = 0;
  p += std::size_t{n} + 1;
}

// The same for a text of ASCII only, a byte per unit.
void CopyNarrow(char*& p, const char16_t* psz, std::uint32_t n) {
  std::uint32_t i = 0;
#if defined(__SSE2__)
  // Eight units per step; the last step reads the text's last eight units,
  // overlapping the one before, so that nothing past the text is read.
  if (n >= 8) {
    for (;; i += 8) {
      if (i + 8 > n) i = n - 8;
      const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(psz + i));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p + i), _mm_packus_epi16(units, units));
      if (i + 8 == n) break;
    }
    i = n;
  }
#endif
  for (; i < n; ++i) p[i] = static_cast<char>(psz[i]);
  p[n] = 0;
  p += std::size_t{n} + 1;
}

// The worker's buffer for the widened texts of the record it writes.
thread_local std::u16string t_wide;

std::u16string_view Widen(char16_t*& pOut, const char*& p, std::uint32_t n) {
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
}  // namespace

CCommonTraceCmd::Texts CCommonTraceCmd::Measure(const char16_t* pszFile, const char16_t* pszFunction,
                                                const char16_t* pszMessage) {
  Texts texts;
  texts.pszFile = OrEmpty(pszFile);
  texts.pszFunction = OrEmpty(pszFunction);
  texts.pszMessage = OrEmpty(pszMessage);
  unsigned nHigh = 0;
  texts.nFile = Length(texts.pszFile, &nHigh);
  texts.nFunction = Length(texts.pszFunction, &nHigh);
  texts.nMessage = Length(texts.pszMessage, &nHigh);
  texts.bNarrow = nHigh == 0;
  return texts;
}

// Inline in Create: a record pays for no call and no second passing of its
// eight arguments.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline CCommonTraceCmd::CCommonTraceCmd(CICommonWriter* pWriter, std::uint32_t dwSourceId,
                                 std::uint32_t dwLevel, std::uintptr_t object, std::int32_t nLine,
                                 const Texts& texts, void* pStorage)
    : m_pTexts(pStorage),
      m_nFile(texts.nFile),
      m_nFunction(texts.nFunction),
      m_nMessage(texts.nMessage),
      m_bOwnTexts(pStorage == nullptr),
      m_bNarrow(texts.bNarrow),
      m_pWriter(pWriter) {
  if (m_bOwnTexts) m_pTexts = tracepool::Allocate(texts.Bytes());
  if (m_bNarrow) {
    char* p = static_cast<char*>(m_pTexts);
    CopyNarrow(p, texts.pszFile, texts.nFile);
    CopyNarrow(p, texts.pszFunction, texts.nFunction);
    CopyNarrow(p, texts.pszMessage, texts.nMessage);
  } else {
    char16_t* p = static_cast<char16_t*>(m_pTexts);
    CopyText(p, texts.pszFile, texts.nFile);
    CopyText(p, texts.pszFunction, texts.nFunction);
    CopyText(p, texts.pszMessage, texts.nMessage);
  }

  // One reading of the clock: the record's time, and the order of its post
  // among other threads' posts.
  const platform::UtcTime now = platform::CurrentUtcTime();
  SetPostStamp(StampAt(now.seconds, now.nanoseconds));
  m_head.dwSourceId = dwSourceId;
  m_head.dtTime = CCommonDateTime::UtcDate(now.seconds, now.milliseconds);
  m_head.dwProcessId = platform::ProcessId();
  m_head.dwLevel = dwLevel;
  // The record head keeps the low 32 bits: its format is fixed.
  m_head.pObject = static_cast<std::uint32_t>(object);
  m_head.dwThreadId = platform::ThreadId();
  m_head.nLine = nLine;
}

CCommonTraceCmd::CCommonTraceCmd(CICommonWriter* pWriter, const TRACE_SOURCE* pSource,
                                 std::uint32_t dwLevel, std::uintptr_t object, std::int32_t nLine,
                                 const char16_t* pszFile, const char16_t* pszFunction,
                                 const char16_t* pszMessage)
    : CCommonTraceCmd(pWriter, pSource != nullptr ? GetSourceIndex(pSource) : 0, dwLevel, object, nLine,
                      Measure(pszFile, pszFunction, pszMessage), nullptr) {}

CCommonTraceCmd* CCommonTraceCmd::Create(CICommonWriter* pWriter, std::uint32_t dwSourceId,
                                         std::uint32_t dwLevel, std::uintptr_t object, std::int32_t nLine,
                                         const char16_t* pszFile, const char16_t* pszFunction,
                                         const char16_t* pszMessage) {
  const Texts texts = Measure(pszFile, pszFunction, pszMessage);
  static_assert(sizeof(CCommonTraceCmd) % alignof(char16_t) == 0);
  void* const pBlock = tracepool::Allocate(sizeof(CCommonTraceCmd) + texts.Bytes());
  // Nothing in this constructor allocates: it cannot throw.
  return ::new (pBlock) CCommonTraceCmd(pWriter, dwSourceId, dwLevel, object, nLine, texts,
                                      static_cast<unsigned char*>(pBlock) + sizeof(CCommonTraceCmd));
}

CCommonTraceCmd::TextViews CCommonTraceCmd::GetTexts() const {
  const std::size_t nUnits = std::size_t{m_nFile} + m_nFunction + m_nMessage + 3;
  if (!m_bNarrow) {
    const auto* p = static_cast<const char16_t*>(m_pTexts);
    return {{p, m_nFile}, {p + m_nFile + 1, m_nFunction}, {p + m_nFile + m_nFunction + 2, m_nMessage}};
  }
  if (t_wide.size() < nUnits) t_wide.resize(nUnits);
  char16_t* pOut = t_wide.data();
  const char* p = static_cast<const char*>(m_pTexts);
  TextViews views;
  views.file = Widen(pOut, p, m_nFile);
  views.function = Widen(pOut, p, m_nFunction);
  views.message = Widen(pOut, p, m_nMessage);
  return views;
}

CCommonTraceCmd::~CCommonTraceCmd() {
  m_pWriter = nullptr;
  if (m_bOwnTexts) tracepool::Release(m_pTexts);
}

void* CCommonTraceCmd::operator new(std::size_t nBytes) { return tracepool::Allocate(nBytes); }

void CCommonTraceCmd::operator delete(void* pBlock) noexcept { tracepool::Release(pBlock); }

void CCommonTraceCmd::Execute() {
  if (m_pWriter == nullptr) return;
  // Nothing may escape into the worker's loop; a writer that runs out of
  // memory loses this one record.
  try {
    const TRACE_DATA data = GetData();
    const TextViews texts = GetTexts();
    m_pWriter->Write(&data, texts.file, texts.function, texts.message);
  } catch (...) {
  }
}
