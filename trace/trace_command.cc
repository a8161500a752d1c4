#include "trace/trace_command.h"

#include <cstdint>
#include <cstring>
#include <new>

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
std::uint32_t Length(const char16_t* psz) {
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
  const std::uintptr_t nEnd = reinterpret_cast<std::uintptr_t>(pBlock) + static_cast<unsigned>(__builtin_ctz(nMask));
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
  return texts;
}

// Inline in Create: a record pays for no call and no second passing of its
// eight arguments.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline CCommonTraceCmd::CCommonTraceCmd(CICommonWriter* pWriter, std::uint32_t dwSourceId,
                                 std::uint32_t dwLevel, std::uintptr_t object, std::int32_t nLine,
                                 const Texts& texts, char16_t* pStorage)
    : m_pTexts(pStorage),
      m_nFile(texts.nFile),
      m_nFunction(texts.nFunction),
      m_nMessage(texts.nMessage),
      m_bOwnTexts(pStorage == nullptr),
      m_data{},
      m_pWriter(pWriter) {
  if (m_bOwnTexts) m_pTexts = static_cast<char16_t*>(tracepool::Allocate(texts.Bytes()));
  char16_t* p = m_pTexts;
  CopyText(p, texts.pszFile, texts.nFile);
  CopyText(p, texts.pszFunction, texts.nFunction);
  CopyText(p, texts.pszMessage, texts.nMessage);

  // One reading of the clock: the record's time, and the order of its post
  // among other threads' posts.
  const platform::UtcTime now = platform::CurrentUtcTime();
  SetPostStamp(StampAt(now.seconds, now.nanoseconds));
  m_data.dwSourceId = dwSourceId;
  m_data.dwReserved = 0;
  m_data.dtTime = CCommonDateTime::UtcDate(now.seconds, now.milliseconds);
  m_data.dwProcessId = platform::ProcessId();
  m_data.dwLevel = dwLevel;
  // The record head keeps the low 32 bits: its format is fixed.
  m_data.pObject = static_cast<std::uint32_t>(object);
  m_data.dwThreadId = platform::ThreadId();
  m_data.nLine = nLine;
  m_data.dwPadding = 0;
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
                                      reinterpret_cast<char16_t*>(static_cast<unsigned char*>(pBlock) +
                                                                  sizeof(CCommonTraceCmd)));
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
    m_pWriter->Write(&m_data, GetFile(), GetFunction(), GetMessage());
  } catch (...) {
  }
}
