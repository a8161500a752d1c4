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
  static CCommonTraceCmd* Create(CICommonWriter* pWriter, std::uint32_t dwSourceId,
                                 std::uint32_t dwLevel, std::uintptr_t object, std::int32_t nLine,
                                 const char16_t* pszFile, const char16_t* pszFunction,
                                 const char16_t* pszMessage);
  ~CCommonTraceCmd() override;

  // Hands the record to the writer; a command without one does nothing.
  void Execute() override;

  // Commands and their texts come from the record pool: a record costs no
  // heap allocation in the steady state.
  static void* operator new(std::size_t nBytes);
  static void operator delete(void* pBlock) noexcept;

  const TRACE_DATA& GetData() const { return m_data; }
  // Each text is followed by a zero unit.
  std::u16string_view GetFile() const { return {m_pTexts, m_nFile}; }
  std::u16string_view GetFunction() const { return {m_pTexts + m_nFile + 1, m_nFunction}; }
  std::u16string_view GetMessage() const { return {m_pTexts + m_nFile + m_nFunction + 2, m_nMessage}; }

 private:
  struct Texts {
    const char16_t* pszFile;
    const char16_t* pszFunction;
    const char16_t* pszMessage;
    std::uint32_t nFile, nFunction, nMessage;
    std::size_t Bytes() const {
      return (std::size_t{nFile} + nFunction + nMessage + 3) * sizeof(char16_t);
    }
  };
  static Texts Measure(const char16_t* pszFile, const char16_t* pszFunction, const char16_t* pszMessage);
  // pStorage: room for the texts (Texts::Bytes), or null for a block of their own.
  CCommonTraceCmd(CICommonWriter* pWriter, std::uint32_t dwSourceId, std::uint32_t dwLevel,
                  std::uintptr_t object, std::int32_t nLine, const Texts& texts, char16_t* pStorage);

  // The three texts, one after the other, each zero-terminated; a block of
  // their own (m_bOwnTexts) or the rest of the command's.
  char16_t* m_pTexts;
  // The lengths of the texts (file, function, message), in UTF-16 units.
  std::uint32_t m_nFile;
  std::uint32_t m_nFunction;
  std::uint32_t m_nMessage;
  bool m_bOwnTexts;
  TRACE_DATA m_data;
  CICommonWriter* m_pWriter;
};
