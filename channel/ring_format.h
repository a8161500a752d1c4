// The byte layout of the shared trace data area, which writers and readers
// of every process (and of both word sizes) share: its header, the framing
// of its entries, the names it is found by, and the checks that keep a
// reader from trusting what another process put there.
//
// Area layout (offsets from the start, little-endian):
//   0  write offset: where the next entry begins
//   4  read offset: the next entry the consuming reader takes; 0 until one attached
//   8  entries, back to back; the 4 bytes after the newest one are 0
//   10000002  lap count (16 bits): how often the writers went back to offset 8
//   10000004  allocation count (32 bits): the sequence number of the next entry
// The two counts lie after the data limit, in bytes that no entry and no
// terminator ever reach and that a viewer mapping only the data part never
// sees.
// Entry layout:
//   0  size of the whole entry; 0 until committed
//   4  reserved: the allocated size while the entry is not committed, its
//      sequence number once it is (both written under the writer mutex;
//      readers that ignore the field lose nothing)
//   8  TRACE_DATA (40 bytes)
//   48 message, function, file: UTF-16LE, each with its terminating 0
//
// Every process on the machine may write the area, so nothing read from it
// is trusted: offsets and sizes are checked before use.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "channel/trace_data.h"

namespace trace_area {
constexpr std::uint32_t kDataLimit = 10000000;    // entries end below this offset
constexpr std::uint32_t kMappingSize = 10000008;  // room for the terminator after the last entry
constexpr std::uint32_t kWriteOffsetPos = 0;
constexpr std::uint32_t kReadOffsetPos = 4;
constexpr std::uint32_t kFirstEntry = 8;
constexpr std::uint32_t kEntryHeadSize = 48;                     // size, reserved, record head
constexpr std::uint32_t kMinEntrySize = kEntryHeadSize + 3 * 2;  // three empty strings
// The largest entry that fits below the limit even when it starts at offset 8.
constexpr std::uint32_t kMaxEntrySize = kDataLimit - kFirstEntry - 2;
// Entries end at most at kDataLimit - 2, so their terminators end at
// kDataLimit + 2: the counts behind them are never overwritten.
constexpr std::uint32_t kLapCountPos = kDataLimit + 2;
constexpr std::uint32_t kSequencePos = kDataLimit + 4;
static_assert(kSequencePos + 4 <= kMappingSize);
static_assert(kMaxEntrySize + kFirstEntry + 4 <= kLapCountPos);
// How long an entry may stay uncommitted, with committed entries behind it,
// before readers take its writer for dead and skip it.
constexpr std::chrono::milliseconds kUncommittedGrace{500};
// Bounds of the waits for the area's mutexes, which any process may hold: a
// writer gives its record up, a reader tries again later.
constexpr std::uint32_t kWriterLockTimeoutMs = 1000;
constexpr std::uint32_t kReaderLockTimeoutMs = 200;

inline constexpr char16_t kAreaName[] = u"Global\\KELD_TRACE_DATA_SHARE";
inline constexpr char16_t kAreaLocalName[] = u"Local\\KELD_TRACE_DATA_SHARE";
inline constexpr char16_t kWriterMutexName[] = u"Global\\KELD_TRACE_WRITER_MUTEX";
inline constexpr char16_t kReaderMutexName[] = u"Global\\KELD_TRACE_READER_MUTEX";
inline constexpr char16_t kDataEventName[] = u"Global\\KELD_TRACE_DATA_EVENT";
inline constexpr char16_t kDataEventLocalName[] = u"Local\\KELD_TRACE_DATA_EVENT";

// Entries start at even offsets and are not aligned further, so every field
// is read and written bytewise.
inline std::uint32_t Load32(const std::uint8_t* pView, std::uint32_t dwPos) {
  std::uint32_t v;
  std::memcpy(&v, pView + dwPos, sizeof v);
  return v;
}

inline void Store32(std::uint8_t* pView, std::uint32_t dwPos, std::uint32_t v) {
  std::memcpy(pView + dwPos, &v, sizeof v);
}

inline std::uint16_t Load16(const std::uint8_t* pView, std::uint32_t dwPos) {
  std::uint16_t v;
  std::memcpy(&v, pView + dwPos, sizeof v);
  return v;
}

inline void Store16(std::uint8_t* pView, std::uint32_t dwPos, std::uint16_t v) {
  std::memcpy(pView + dwPos, &v, sizeof v);
}

// A position an entry may start at. Anything else found in the header was
// put there by a broken or hostile process and is never used as it stands.
inline bool IsEntryPos(std::uint32_t dwPos) {
  return dwPos >= kFirstEntry && dwPos < kDataLimit && dwPos % 2 == 0;
}

// A size field that can belong to an entry at dwPos: at least the head and
// three zeros, even, and ending below the data limit.
inline bool IsEntrySize(std::uint32_t dwPos, std::uint32_t dwSize) {
  return dwSize >= kMinEntrySize && dwSize % 2 == 0 &&
         static_cast<std::uint64_t>(dwPos) + dwSize < kDataLimit;
}

// Whether an entry could begin at dwPos, which is where an entry ends: then
// the terminator written there is 8 bytes, its reserved field 0 as well, so
// that readers can tell the end of the entries (reserved 0) from an entry
// that is allocated but not yet committed (reserved: its size).
inline bool EntryFitsAt(std::uint32_t dwPos) {
  return static_cast<std::uint64_t>(dwPos) + kMinEntrySize < kDataLimit;
}

// The end of the terminator written after an entry that ends at dwEnd.
inline std::uint64_t TerminatorEnd(std::uint32_t dwEnd) {
  return static_cast<std::uint64_t>(dwEnd) + (EntryFitsAt(dwEnd) ? 8 : 4);
}

// The size of the entry allocated at dwPos whose size field is 0, or 0 when
// nothing is allocated there (a terminator). Only writers that mark their
// terminators are told apart; for others a terminator may look allocated.
inline std::uint32_t UncommittedSize(const std::uint8_t* pView, std::uint32_t dwPos) {
  if (!EntryFitsAt(dwPos)) return 0;
  const std::uint32_t n = Load32(pView, dwPos + 4);
  return IsEntrySize(dwPos, n) ? n : 0;
}

// Whether the allocations that moved the write offset from dwBefore to
// dwAfter may have written into [dwPos, dwPos + dwSize). Each allocation
// writes its entry and the terminator after it (8 bytes at most); when the offset went
// down, the writers wrapped and everything from dwBefore on may be new too.
inline bool Overwritten(std::uint32_t dwBefore, std::uint32_t dwAfter, std::uint32_t dwPos,
                        std::uint32_t dwSize) {
  if (dwBefore == dwAfter) return false;
  const std::uint64_t qwEnd = static_cast<std::uint64_t>(dwPos) + dwSize;
  const std::uint64_t qwWrittenTo = static_cast<std::uint64_t>(dwAfter) + 8;
  if (dwAfter > dwBefore) return dwBefore < qwEnd && dwPos < qwWrittenTo;
  return qwEnd > dwBefore || dwPos < qwWrittenTo;
}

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
// Whether an entry of dwSize bytes holds exactly three zero-terminated
// strings after its head, the last zero being its last code unit. Readers
// deliver nothing else: a size field that was torn or overwritten gives a
// copy that ends amid text.
bool StringsEndAtSize(const std::uint8_t* pEntry, std::uint32_t dwSize);
}  // namespace trace_area
