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
#include "platform/narrow_text.h"
#include "platform/paths.h"
#include "support/datetime.h"
#include "trace/record_pool.h"
#include "trace/writer.h"

namespace {
const char16_t* OrEmpty(const char16_t* psz) { return psz != nullptr ? psz : u""; }

// A text longer than 2^32 - 1 units is cut there (no caller has one: it
// would take 8 GiB).
std::uint32_t LengthByUnit(const char16_t* psz) {
  std::uint32_t n = 0;
  while (psz[n] != 0 && n != 0xFFFFFFFF) ++n;
  return n;
}

#if defined(__SSE2__)
// Every record measures its three texts: eight units per step. The loads are
// of aligned 16-byte blocks, which never cross a page, so reading the whole
// block that holds the terminator (or the start) cannot fault; the
// sanitizers would still call the bytes around the text out of bounds.
#if defined(__GNUC__)
__attribute__((no_sanitize_address, no_sanitize_thread))
#endif
std::uint32_t
Length(const char16_t* psz) {
  const auto nStart = reinterpret_cast<std::uintptr_t>(psz);
  if ((nStart & 1) != 0) return LengthByUnit(psz);  // not aligned for its type
  const std::uintptr_t nBase = nStart & ~std::uintptr_t{15};
  const auto* pBlock = reinterpret_cast<const __m128i*>(nBase);
  const __m128i zero = _mm_setzero_si128();
  // Two mask bits per unit; those in front of the text are cleared.
  auto nMask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(pBlock), zero)));
  nMask &= ~0u << (nStart - nBase);
  while (nMask == 0) {
    ++pBlock;
    nMask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(pBlock), zero)));
  }
  const std::uintptr_t nEnd =
      reinterpret_cast<std::uintptr_t>(pBlock) + static_cast<unsigned>(__builtin_ctz(nMask));
  const std::uintptr_t nUnits = (nEnd - nStart) / sizeof(char16_t);
  return nUnits < 0xFFFFFFFF ? static_cast<std::uint32_t>(nUnits) : 0xFFFFFFFF;
}
#else
std::uint32_t Length(const char16_t* psz) { return LengthByUnit(psz); }
#endif

// Copies the text with its terminator to p, and moves p past it.
void CopyText(char16_t*& p, const char16_t* psz, std::uint32_t n) {
  std::memcpy(p, psz, std::size_t{n} * sizeof(char16_t));
  p[n] = 0;
  p += std::size_t{n} + 1;
}

// The same a byte per unit, and back (platform/narrow_text.h).
using platform::CopyNarrow;
using platform::Widen;

// The worker's buffer for the widened texts of the record it writes.
thread_local std::u16string t_wide;
}  // namespace

CCommonTraceCmd::Texts CCommonTraceCmd::Measure(const char16_t* pszFile, const char16_t* pszFunction,
                                                const char16_t* pszMessage) {
  Texts texts;
  texts.pszFile = OrEmpty(pszFile);
  texts.pszFunction = OrEmpty(pszFunction);
  texts.pszMessage = OrEmpty(pszMessage);
  texts.nFile = Length(texts.pszFile);
  texts.nFunction = Length(texts.pszFunction);
  texts.nMessage = Length(texts.pszMessage);
  texts.bNarrow = true;  // until a copy finds a unit that is not ASCII
  return texts;
}

bool CCommonTraceCmd::CopyTexts(void* pStorage, const Texts& texts) {
  if (texts.bNarrow) {
    char* p = static_cast<char*>(pStorage);
    // All three are copied whatever each one finds.
    const bool bFile = CopyNarrow(p, texts.pszFile, texts.nFile);
    const bool bFunction = CopyNarrow(p, texts.pszFunction, texts.nFunction);
    const bool bMessage = CopyNarrow(p, texts.pszMessage, texts.nMessage);
    return bFile && bFunction && bMessage;
  }
  char16_t* p = static_cast<char16_t*>(pStorage);
  CopyText(p, texts.pszFile, texts.nFile);
  CopyText(p, texts.pszFunction, texts.nFunction);
  CopyText(p, texts.pszMessage, texts.nMessage);
  return true;
}

inline void* CCommonTraceCmd::BlockWithTexts(Texts& texts, std::size_t nBefore) {
  void* pBlock = tracepool::Allocate(nBefore + texts.Bytes());
  if (!CopyTexts(static_cast<unsigned char*>(pBlock) + nBefore, texts)) [[unlikely]] {
    // Not ASCII: the texts as they came, in a block of that size.
    tracepool::Release(pBlock);
    texts.bNarrow = false;
    pBlock = tracepool::Allocate(nBefore + texts.Bytes());
    CopyTexts(static_cast<unsigned char*>(pBlock) + nBefore, texts);
  }
  return pBlock;
}

CCommonTraceCmd::Kept CCommonTraceCmd::KeepTexts(const char16_t* pszFile, const char16_t* pszFunction,
                                                 const char16_t* pszMessage) {
  Kept kept{Measure(pszFile, pszFunction, pszMessage), nullptr};
  kept.pStorage = BlockWithTexts(kept.texts, 0);
  return kept;
}

// Inline in Create: a record pays for no call and no second passing of its
// eight arguments.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline CCommonTraceCmd::CCommonTraceCmd(CICommonWriter* pWriter, std::uint32_t dwSourceId,
                                        std::uint32_t dwLevel, std::uintptr_t object, std::int32_t nLine,
                                        const Texts& texts, void* pTexts, bool bOwnTexts,
                                        std::uint64_t nStamp)
    : m_pTexts(pTexts),
      m_nFile(texts.nFile),
      m_nFunction(texts.nFunction),
      m_nMessage(texts.nMessage),
      m_bOwnTexts(bOwnTexts),
      m_bNarrow(texts.bNarrow),
      m_pWriter(pWriter) {
  // One reading of the clock (nStamp): the record's time (made a date by
  // the worker, see GetData), and the order of its post among other threads'
  // posts.
  SetPostStamp(nStamp);
  m_head.dwSourceId = dwSourceId;
  m_head.dwProcessId = platform::ProcessId();
  m_head.dwLevel = dwLevel;
  // The record head keeps the low 32 bits: its format is fixed.
  m_head.pObject = static_cast<std::uint32_t>(object);
  m_head.dwThreadId = platform::ThreadId();
  m_head.nLine = nLine;
}

CCommonTraceCmd::CCommonTraceCmd(CICommonWriter* pWriter, const TRACE_SOURCE* pSource, std::uint32_t dwLevel,
                                 std::uintptr_t object, std::int32_t nLine, const char16_t* pszFile,
                                 const char16_t* pszFunction, const char16_t* pszMessage)
    : CCommonTraceCmd(pWriter, pSource != nullptr ? GetSourceIndex(pSource) : 0, dwLevel, object, nLine,
                      KeepTexts(pszFile, pszFunction, pszMessage)) {}

CCommonTraceCmd::CCommonTraceCmd(CICommonWriter* pWriter, std::uint32_t dwSourceId, std::uint32_t dwLevel,
                                 std::uintptr_t object, std::int32_t nLine, const Kept& kept)
    : CCommonTraceCmd(pWriter, dwSourceId, dwLevel, object, nLine, kept.texts, kept.pStorage, true,
                      StampNow()) {}

CCommonTraceCmd* CCommonTraceCmd::Create(CICommonWriter* pWriter, std::uint32_t dwSourceId,
                                         std::uint32_t dwLevel, std::uintptr_t object, std::int32_t nLine,
                                         const char16_t* pszFile, const char16_t* pszFunction,
                                         const char16_t* pszMessage) {
  // The clock first: its reading waits for the loads before it (see
  // platform::CurrentUtcNanoseconds), fewest of which are in flight here.
  const std::uint64_t nStamp = StampNow();
  Texts texts = Measure(pszFile, pszFunction, pszMessage);
  static_assert(sizeof(CCommonTraceCmd) % alignof(char16_t) == 0);
  void* const pBlock = BlockWithTexts(texts, sizeof(CCommonTraceCmd));
  // Nothing in this constructor allocates: it cannot throw.
  return ::new (pBlock)
      CCommonTraceCmd(pWriter, dwSourceId, dwLevel, object, nLine, texts,
                      static_cast<unsigned char*>(pBlock) + sizeof(CCommonTraceCmd), false, nStamp);
}

TRACE_DATA CCommonTraceCmd::GetData() const {
  TRACE_DATA data{};
  data.dwSourceId = m_head.dwSourceId;
  const std::uint64_t nStamp = GetPostStamp();
  data.dtTime = CCommonDateTime::UtcDate(static_cast<std::int64_t>(nStamp / 1000000000u),
                                         static_cast<std::uint32_t>(nStamp % 1000000000u / 1000000u));
  data.dwProcessId = m_head.dwProcessId;
  data.dwLevel = m_head.dwLevel;
  data.pObject = m_head.pObject;
  data.dwThreadId = m_head.dwThreadId;
  data.nLine = m_head.nLine;
  return data;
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
