// The shared trace data area: a machine-wide ring of trace entries in named
// shared memory. Every tracing process appends to it; one reader (a trace
// viewer) takes the entries out in order.
//
// Area layout (offsets from the start, little-endian):
//   0  write offset: where the next entry begins
//   4  read offset: the next entry the reader takes; 0 until a reader attached
//   8  entries, back to back; the 4 bytes after the newest one are 0
// Entry layout:
//   0  size of the whole entry; 0 until committed
//   4  reserved (not written)
//   8  TRACE_DATA (40 bytes)
//   48 message, function, file: UTF-16LE, each with its terminating 0
//
// Every process on the machine may write the area, so nothing read from it
// is trusted: offsets and sizes are checked before use.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "channel/trace_data.h"
#include "thread/named_mutex.h"

namespace platform {
class Event;
class FileMapping;
}  // namespace platform

class CCommonTraceDataLoop;

namespace trace_area {
constexpr std::uint32_t kDataLimit = 10000000;    // entries end below this offset
constexpr std::uint32_t kMappingSize = 10000008;  // room for the terminator after the last entry
constexpr std::uint32_t kWriteOffsetPos = 0;
constexpr std::uint32_t kReadOffsetPos = 4;
constexpr std::uint32_t kFirstEntry = 8;
constexpr std::uint32_t kEntryHeadSize = 48;  // size, reserved, record head
constexpr std::uint32_t kMinEntrySize = kEntryHeadSize + 3 * 2;  // three empty strings
// The largest entry that fits below the limit even when it starts at offset 8.
constexpr std::uint32_t kMaxEntrySize = kDataLimit - kFirstEntry - 2;

inline constexpr char16_t kAreaName[] = u"Global\\KELD_TRACE_DATA_SHARE";
inline constexpr char16_t kAreaLocalName[] = u"Local\\KELD_TRACE_DATA_SHARE";
inline constexpr char16_t kWriterMutexName[] = u"Global\\KELD_TRACE_WRITER_MUTEX";
inline constexpr char16_t kReaderMutexName[] = u"Global\\KELD_TRACE_READER_MUTEX";
inline constexpr char16_t kDataEventName[] = u"Global\\KELD_TRACE_DATA_EVENT";
inline constexpr char16_t kDataEventLocalName[] = u"Local\\KELD_TRACE_DATA_EVENT";

// One entry copy taken apart. The strings point into the copy and end at
// their zero or at the entry's end, whichever comes first.
struct TraceEntryView {
  std::uint32_t dwSize = 0;
  TRACE_DATA data{};
  std::u16string_view strMessage;
  std::u16string_view strFunction;
  std::u16string_view strFile;
};
// False when the copy is too short to be an entry. pEntry is a copy made by
// ReadNext (its first 4 bytes give its length).
bool ParseTraceEntry(const std::uint8_t* pEntry, TraceEntryView* pView);
}  // namespace trace_area

// Implemented by a reader; called on the notification loop's thread, one
// entry at a time, in area order, with no lock held.
class CICommonTraceDataSink {
 public:
  // pEntry: the entry copy (size field first), dwOffset: its offset in the
  // area. A listener that keeps the copy sets pEntry to null and frees it
  // later with free (or FreeMessage). The result is not used.
  virtual bool OnTraceData(std::uint8_t*& pEntry, std::uint32_t dwOffset) = 0;

 protected:
  ~CICommonTraceDataSink() = default;
};

class CCommonTraceDataManager {
 public:
  // Without a listener a writer: the area is opened by the first Write.
  // With one the reader: attaches at once, starts reading at offset 8 and
  // starts the notification loop (its gate closed: nothing is delivered
  // until EnableNotification(true)).
  explicit CCommonTraceDataManager(CICommonTraceDataSink* pListener = nullptr);
  virtual ~CCommonTraceDataManager();
  CCommonTraceDataManager(const CCommonTraceDataManager&) = delete;
  CCommonTraceDataManager& operator=(const CCommonTraceDataManager&) = delete;

  // Maps the area (creating it when no process has it) and opens the data
  // event. True when the area is usable: false as well when the writer or
  // the reader mutex could be neither created nor opened.
  bool Open();

  // Appends one entry. False when nothing was stored: no record head, the
  // area or a mutex unavailable, or an entry too large for the area.
  bool Write(const TRACE_DATA* pData, std::u16string_view strFile, std::u16string_view strFunction,
             std::u16string_view strMessage);

  // Reader: a private copy (malloc) of the next committed entry and its
  // offset, or null when there is none (or it cannot be read safely).
  std::uint8_t* ReadNext(std::uint32_t& dwOffset);
  static void FreeMessage(std::uint8_t*& pEntry);

  // Reader: drops everything not yet read, for every writer too, and
  // restarts the notification loop (with a closed gate).
  void Restart();

  // The notification loop (reader only). Called from the reader's own
  // threads, never from OnTraceData, and not concurrently with each other.
  void StartNotification();
  void StopNotification();
  void EnableNotification(bool bOpen);
  // Called by the loop's destructor.
  void SignalLoopEnded();
  // Whether a notification loop runs for this manager.
  bool IsNotifying() const { return m_pLoopStopEvent != nullptr; }

 protected:
  // Inner steps, open to tests that need to stop a writer half-way.
  bool OpenExisting();
  bool CreateArea();
  bool MapArea();
  void CloseArea();
  bool OpenDataEvent();
  // Reserves n bytes (even, at least kMinEntrySize, at most kMaxEntrySize);
  // the entry's offset, or 0 when nothing could be reserved.
  std::uint32_t AllocateEntry(std::uint32_t n);
  void ClearHeader();
  std::uint32_t ResetWrite();
  std::uint32_t ResetRead();

  std::uint8_t* View() const { return m_pView; }
  CCommonNamedMutex& WriterMutex() { return m_writerMutex; }
  CCommonNamedMutex& ReaderMutex() { return m_readerMutex; }

 private:
  enum class NextResult { kEntry, kNothing, kCorrupt };
  // Under the writer mutex: the next readable entry at *pOffset with its
  // size, after moving the read offset off any position that cannot be read.
  NextResult NextEntry(std::uint32_t* pOffset, std::uint32_t* pSize);

  std::unique_ptr<platform::Event> m_pDataEvent;
  std::shared_ptr<platform::Event> m_pLoopStopEvent;
  std::shared_ptr<platform::Event> m_pLoopGate;
  std::unique_ptr<platform::Event> m_pLoopEndedEvent;
  std::unique_ptr<platform::FileMapping> m_pMapping;
  std::uint8_t* m_pView = nullptr;
  CICommonTraceDataSink* m_pListener;
  CCommonNamedMutex m_writerMutex;
  CCommonNamedMutex m_readerMutex;
};
