// A writer of the ring made from its plain layout alone: it allocates,
// fills and commits entries as the layout says, but knows nothing of the
// lap count or the allocation count after the data limit and leaves every
// entry's reserved field as it finds it (an old entry's bytes). And a child
// that writes the library's own entries first, then such plain entries,
// batch by batch, waiting after each batch until the test lets it go on.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "channel/held_mutex.h"
#include "channel/ring_format.h"
#include "channel/trace_data_manager.h"
#include "common/test_util.h"
#include "platform/event.h"
#include "support/text.h"
#include "tests/channel/channel_test_util.h"

namespace chtest {

class PlainWriter {
 public:
  // The library's manager only maps the area and opens its mutexes here.
  bool Open() {
    if (!m_area.Open()) return false;
    m_pEvent = platform::Event::OpenNamed(support::ToUtf8(trace_area::kDataEventName));
    return m_pEvent != nullptr;
  }

  bool Write(std::uint32_t dwWriter, std::uint32_t dwSeq) {
    using namespace trace_area;
    const TRACE_DATA head = MakeHead(dwWriter, dwSeq);
    const Texts t = MakeTexts(dwWriter, dwSeq);
    std::uint8_t* pView = Peek::View(m_area);
    const auto n = static_cast<std::uint32_t>(
        kEntryHeadSize + 2 * (t.strMessage.size() + t.strFunction.size() + t.strFile.size() + 3));
    std::uint32_t dwEntry = 0;
    bool bOverrun = false;
    {
      HeldMutex lock(Peek::WriterMutex(m_area));
      if (!lock) return false;
      dwEntry = Load32(pView, kWriteOffsetPos);
      if (dwEntry + n >= kDataLimit) {  // wraps: write offset 8, an empty size field there
        Store32(pView, kWriteOffsetPos, kFirstEntry);
        Store32(pView, kFirstEntry, 0);
        dwEntry = kFirstEntry;
      }
      Store32(pView, kWriteOffsetPos, dwEntry + n);
      Store32(pView, dwEntry, 0);
      Store32(pView, dwEntry + n, 0);  // the 4-byte terminator, nothing more
      const std::uint32_t dwRead = Load32(pView, kReadOffsetPos);
      bOverrun = dwEntry <= dwRead && dwRead <= dwEntry + n;
    }
    if (bOverrun) {
      HeldMutex lock(Peek::ReaderMutex(m_area));
      if (lock) Store32(pView, kReadOffsetPos, dwEntry);
    }
    // The head and the strings, without a mutex; the reserved field stays.
    std::memcpy(pView + dwEntry + 8, &head, sizeof head);
    std::uint8_t* pText = pView + dwEntry + kEntryHeadSize;
    for (std::u16string_view str : {std::u16string_view(t.strMessage), std::u16string_view(t.strFunction),
                                    std::u16string_view(t.strFile)}) {
      std::memcpy(pText, str.data(), str.size() * 2);
      pText += str.size() * 2;
      std::memset(pText, 0, 2);
      pText += 2;
    }
    {
      HeldMutex lock(Peek::WriterMutex(m_area));
      if (!lock) return false;
      Store32(pView, dwEntry, n);
    }
    m_pEvent->Set();
    return true;
  }

 private:
  CCommonTraceDataManager m_area;
  std::unique_ptr<platform::Event> m_pEvent;
};

// The writers of the mixed run: the library's entries are writer 1, the
// plain writer's writer 2, each numbered on from 0 (MakeHead, MakeTexts)
// across its phases.
constexpr std::uint32_t kLibraryWriter = 1;
constexpr std::uint32_t kPlainWriter = 2;

// args: folder, then phases "lib:COUNT" or "plain:COUNT", then the batch
// size. After each batch it writes the number of entries written so far to
// FOLDER/batchK and waits for FOLDER/goK. 0 when everything was written.
inline int RunMixedWriter(const std::vector<std::string>& args) {
  const std::filesystem::path folder = args.at(0);
  const auto nBatch = std::stoul(args.back());
  CCommonTraceDataManager library;
  PlainWriter plain;
  if (!library.Open() || !plain.Open()) return 1;
  std::uint64_t nWritten = 0;
  int nBatchNo = 0;
  std::uint32_t next[2] = {};  // each writer numbers on across its phases
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    const bool bPlain = args[i].rfind("plain:", 0) == 0;
    const auto nCount = std::stoul(args[i].substr(args[i].find(':') + 1));
    for (std::uint32_t k = 0; k < nCount; ++k) {
      const std::uint32_t seq = next[bPlain]++;
      const bool bOk = bPlain ? plain.Write(kPlainWriter, seq) : WriteEntry(library, kLibraryWriter, seq);
      if (!bOk) return 2;
      if (++nWritten % nBatch == 0 || (i + 2 == args.size() && k + 1 == nCount)) {
        const std::string name = std::to_string(nBatchNo++);
        // Renamed into place, so that the test never reads it half-written.
        cttest::WriteFile(folder / "batch.tmp", std::to_string(nWritten));
        std::filesystem::rename(folder / "batch.tmp", folder / ("batch" + name));
        if (!cttest::WaitUntil([&] { return std::filesystem::exists(folder / ("go" + name)); }, 120000)) {
          return 3;
        }
      }
    }
  }
  return 0;
}

}  // namespace chtest
