// One trace record on its way from a client's call to a writer: built on the
// caller's thread (the strings copied, the time and ids taken), executed once
// on the worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "channel/trace_data.h"
#include "thread/thread_command.h"

class CICommonWriter;
struct TRACE_SOURCE;

class CCommonTraceCmd final : public CCommonThreadCommand {
 public:
  // file and function may not be null (the trace writer passes "" for none);
  // a null message is taken as an empty one. Throws std::bad_alloc when there
  // is no memory for the copies.
  CCommonTraceCmd(CICommonWriter* pWriter, const TRACE_SOURCE* pSource, std::uint32_t dwLevel,
                  std::uintptr_t object, std::int32_t nLine, const char16_t* pszFile,
                  const char16_t* pszFunction, const char16_t* pszMessage);
  // The same in one block of the record pool, the texts right after the
  // command: what the trace writer makes for each record.
  // dwSourceId: the source's id as the record carries it (0 for none).
  static CCommonTraceCmd* Create(CICommonWriter* pWriter, std::uint32_t dwSourceId, std::uint32_t dwLevel,
                                 std::uintptr_t object, std::int32_t nLine, const char16_t* pszFile,
                                 const char16_t* pszFunction, const char16_t* pszMessage);
  ~CCommonTraceCmd() override;

  // Hands the record to the writer; a command without one does nothing.
  void Execute() override;

  // Commands and their texts come from the record pool: a record costs no
  // heap allocation in the steady state.
  static void* operator new(std::size_t nBytes);
  static void operator delete(void* pBlock) noexcept;

  // The record head as the writers take it (its reserved fields zero).
  TRACE_DATA GetData() const;
  // The texts in UTF-16, as they were given (file, function, message), each
  // followed by a zero unit. Those kept a byte per unit are widened into the
  // calling thread's buffer, which the next call reuses.
  struct TextViews {
    std::u16string_view file, function, message;
  };
  TextViews GetTexts() const;

 private:
  struct Texts {
    const char16_t* pszFile;
    const char16_t* pszFunction;
    const char16_t* pszMessage;
    std::uint32_t nFile, nFunction, nMessage;
    bool bNarrow;  // kept a byte per unit
    std::size_t Bytes() const {
      return (std::size_t{nFile} + nFunction + nMessage + 3) * (bNarrow ? 1 : sizeof(char16_t));
    }
  };
  // The lengths, and bNarrow set: most texts are ASCII.
  static Texts Measure(const char16_t* pszFile, const char16_t* pszFunction, const char16_t* pszMessage);
  // Copies the texts to pStorage (Texts::Bytes) in their form; false when
  // they were to be narrow and a unit is not ASCII.
  static bool CopyTexts(void* pStorage, const Texts& texts);
  // A block of the pool with nBefore bytes free and the texts after them,
  // copied narrow or, when they are not ASCII, as they came (texts.bNarrow
  // then false).
  static void* BlockWithTexts(Texts& texts, std::size_t nBefore);
  // The texts copied to a block of their own.
  struct Kept {
    Texts texts;
    void* pStorage;
  };
  static Kept KeepTexts(const char16_t* pszFile, const char16_t* pszFunction, const char16_t* pszMessage);
  CCommonTraceCmd(CICommonWriter* pWriter, std::uint32_t dwSourceId, std::uint32_t dwLevel,
                  std::uintptr_t object, std::int32_t nLine, const Kept& kept);
  // pTexts: the texts, copied already; bOwnTexts: a block of their own, else
  // the rest of the command's; nStamp: the clock's reading for the record.
  CCommonTraceCmd(CICommonWriter* pWriter, std::uint32_t dwSourceId, std::uint32_t dwLevel,
                  std::uintptr_t object, std::int32_t nLine, const Texts& texts, void* pTexts, bool bOwnTexts,
                  std::uint64_t nStamp);

  // The three texts, one after the other, each zero-terminated; a block of
  // their own (m_bOwnTexts) or the rest of the command's. Texts of ASCII
  // only, as most are, are kept a byte per unit (m_bNarrow): the record's
  // block is then a third smaller, and a queue at its limit holds that much
  // less memory.
  void* m_pTexts;
  // The lengths of the texts (file, function, message), in UTF-16 units.
  std::uint32_t m_nFile;
  std::uint32_t m_nFunction;
  std::uint32_t m_nMessage;
  bool m_bOwnTexts;
  bool m_bNarrow;
  // The head's fields without its two that are always zero, and without
  // its time: every record is a block of the pool until it is written, and
  // 8 bytes of each is a size class in every other. The time is the post
  // stamp's reading, turned into a date by the worker (the caller does not
  // wait for that).
  struct Head {
    std::uint32_t dwSourceId;
    std::uint32_t dwProcessId;
    std::uint32_t dwLevel;
    std::uint32_t pObject;
    std::uint32_t dwThreadId;
    std::int32_t nLine;
  } m_head;
  CICommonWriter* m_pWriter;
};
