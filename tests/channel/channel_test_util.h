// Helpers of the channel tests: the way into a manager's area (see
// CCommonTraceDataManagerTestHelper), entries whose contents follow from
// (writer, sequence number), and a sink that collects what it is given.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "channel/trace_data.h"
#include "channel/trace_data_manager.h"
#include "tests/channel/trace_data_manager_test_helper.h"

namespace chtest {

using trace_area::kDataLimit;
using trace_area::kEntryHeadSize;
using trace_area::kFirstEntry;
using trace_area::kMinEntrySize;

// Short for the tests' many looks into the area.
using Peek = CCommonTraceDataManagerTestHelper;

inline TRACE_DATA MakeHead(std::uint32_t dwWriter, std::uint32_t dwSeq) {
  TRACE_DATA head{};
  head.dwSourceId = dwWriter;
  head.dwReserved = 0;
  head.dtTime = 45292.5 + dwSeq / 86400000.0;
  head.dwProcessId = 1000 + dwWriter;
  head.dwLevel = 1u << (dwSeq % 6);
  head.pObject = 0xA5A50000u | dwSeq;
  head.dwThreadId = 2000 + dwWriter;
  head.nLine = static_cast<std::int32_t>(dwSeq);
  head.dwPadding = 0;
  return head;
}

// Strings of varying lengths (the message up to a few hundred units, some
// outside the BMP), all derived from writer and sequence number.
struct Texts {
  std::u16string strFile, strFunction, strMessage;
};
inline Texts MakeTexts(std::uint32_t dwWriter, std::uint32_t dwSeq) {
  Texts t;
  t.strMessage = u"w" + std::u16string(1, char16_t(u'0' + dwWriter % 10)) + u" #";
  for (char c : std::to_string(dwSeq)) t.strMessage += char16_t(c);
  const std::uint32_t nPad = (dwSeq * 7 + dwWriter * 13) % 97;
  for (std::uint32_t i = 0; i < nPad; ++i) t.strMessage += char16_t(u'a' + (i + dwSeq) % 26);
  if (dwSeq % 5 == 0) t.strMessage += u"\U0001F600\u00E9";
  t.strFunction = (dwSeq % 3 == 0) ? u"" : u"Func" + std::u16string(dwSeq % 4, u'x');
  t.strFile = (dwSeq % 4 == 0) ? u"" : u"src/file" + std::u16string(1, char16_t(u'A' + dwSeq % 26)) + u".cc";
  return t;
}

inline bool WriteEntry(CCommonTraceDataManager& manager, std::uint32_t dwWriter, std::uint32_t dwSeq) {
  const TRACE_DATA head = MakeHead(dwWriter, dwSeq);
  const Texts t = MakeTexts(dwWriter, dwSeq);
  return manager.Write(&head, t.strFile, t.strFunction, t.strMessage);
}

// The bytes an entry must have (its reserved field taken from the copy,
// since nobody writes it).
inline std::vector<std::uint8_t> ExpectedEntry(const TRACE_DATA& head, std::u16string_view strFile,
                                               std::u16string_view strFunction,
                                               std::u16string_view strMessage) {
  const std::uint32_t n =
      kEntryHeadSize +
      2 * static_cast<std::uint32_t>(strMessage.size() + strFunction.size() + strFile.size() + 3);
  std::vector<std::uint8_t> bytes(n, 0);
  std::memcpy(bytes.data(), &n, 4);
  std::memcpy(bytes.data() + 8, &head, sizeof head);
  std::size_t pos = kEntryHeadSize;
  for (std::u16string_view s : {strMessage, strFunction, strFile}) {
    std::memcpy(bytes.data() + pos, s.data(), s.size() * 2);
    pos += s.size() * 2 + 2;
  }
  return bytes;
}

inline std::vector<std::uint8_t> ExpectedEntry(std::uint32_t dwWriter, std::uint32_t dwSeq) {
  const Texts t = MakeTexts(dwWriter, dwSeq);
  return ExpectedEntry(MakeHead(dwWriter, dwSeq), t.strFile, t.strFunction, t.strMessage);
}

// Compares a copy with the expected bytes, ignoring the reserved field.
inline bool SameEntry(const std::uint8_t* pCopy, const std::vector<std::uint8_t>& expected) {
  std::uint32_t n;
  std::memcpy(&n, pCopy, 4);
  if (n != expected.size()) return false;
  return std::memcmp(pCopy, expected.data(), 4) == 0 &&
         std::memcmp(pCopy + 8, expected.data() + 8, n - 8) == 0;
}

struct Received {
  std::vector<std::uint8_t> bytes;
  std::uint32_t dwOffset;
};

// Collects copies of what it is given (and frees nothing it did not take).
class CollectingSink : public CICommonTraceDataSink {
 public:
  bool OnTraceData(std::uint8_t*& pEntry, std::uint32_t dwOffset) override {
    std::uint32_t n;
    std::memcpy(&n, pEntry, 4);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back({std::vector<std::uint8_t>(pEntry, pEntry + n), dwOffset});
    m_nCount.fetch_add(1);
    return true;
  }
  std::size_t Count() const { return m_nCount.load(); }
  std::vector<Received> Entries() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
  }

 private:
  std::mutex m_mutex;
  std::vector<Received> m_entries;
  std::atomic<std::size_t> m_nCount{0};
};

// The (writer, sequence) that MakeHead put into an entry copy.
inline std::pair<std::uint32_t, std::uint32_t> Identify(const std::uint8_t* pCopy) {
  TRACE_DATA head;
  std::memcpy(&head, pCopy + 8, sizeof head);
  return {head.dwSourceId, static_cast<std::uint32_t>(head.nLine)};
}

}  // namespace chtest
