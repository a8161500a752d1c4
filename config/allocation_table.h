// The trace-source table: a fixed array of 1024 source slots with a bitmap of
// the slots in use, kept inside the shared configuration area at offset 20.
//
// The table starts with a change counter that every change of the tree (a
// link made or undone, a slot released, the table started afresh or loaded)
// moves on, after the change itself: a process that keeps what it looked up
// (a call site's source, a viewer's key paths) reads the counter first, and
// looks again once it has moved. Level masks are read afresh at each use and
// do not move it.
//
// Every process on the machine may write the area, and the table can also
// come from a file anyone may edit, so nothing read from it is trusted: a link
// of 1024 or more, or one that names a free slot, counts as none; no walk
// along the links takes more than 1024 steps; key and name fields are read
// only within their fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::uint32_t kTraceSourceCount = 1024;
constexpr std::uint32_t kTraceSourceKeyLength = 3;    // UTF-16 code units, without the zero
constexpr std::uint32_t kTraceSourceNameLength = 64;  // characters, without the zero
constexpr std::uint32_t kTraceSourceDefaultMask = 3;  // Error and Warning

class CCommonAllocationTable;

// One slot of the table (160 bytes, little-endian, the same on every target).
// The tree operations resolve the slot indexes of the links through the
// process-wide current table (CurrentSourceTable()); without one they give
// null, 0 or false.
struct TRACE_SOURCE {
  std::uint32_t dwUnused;     // never read
  std::uint32_t dwLevelMask;  // level bits (Error 1, Warning 2, Info 4, Call 8, Debug 16, History 32)
  char16_t szKey[4];          // at most 3 characters and a zero
  char16_t szName[65];        // at most 64 characters and a zero
  std::uint16_t wPadding;
  std::uint32_t dwParent;       // slot of the parent; the root names itself (0)
  std::uint32_t dwFirstChild;   // 0: none (the root is never a child)
  std::uint32_t dwNextSibling;  // 0: none

  // The parent; null for the root and when the link names no source in use.
  TRACE_SOURCE* GetParent() const;
  bool HasChildren() const;
  // after null: the first child; otherwise the sibling that follows after.
  TRACE_SOURCE* GetChild(const TRACE_SOURCE* after = nullptr) const;
  TRACE_SOURCE* GetNextSibling() const;
  // Appends child at the end of the list of children and makes this its parent.
  bool AddChild(TRACE_SOURCE* child);
  // Takes child out of the list of children; false when it is not among them.
  bool RemoveChild(TRACE_SOURCE* child);
  // The first child whose key equals key in at most its first 3 characters.
  TRACE_SOURCE* FindChild(const char16_t* key) const;
  // Every bit of levels is set in this mask and in the mask of every ancestor.
  bool IsEnabled(std::uint32_t levels) const;
  // Appends the keys (names) from the first level below the root down to this
  // source, a backslash between levels and after a source that has children:
  // PLT\PMP for a leaf, PLT\ for a source with children.
  void BuildKeyPath(std::u16string& out) const;
  void BuildNamePath(std::u16string& out) const;
};

static_assert(sizeof(TRACE_SOURCE) == 160);
static_assert(offsetof(TRACE_SOURCE, dwUnused) == 0);
static_assert(offsetof(TRACE_SOURCE, dwLevelMask) == 4);
static_assert(offsetof(TRACE_SOURCE, szKey) == 8);
static_assert(offsetof(TRACE_SOURCE, szName) == 16);
static_assert(offsetof(TRACE_SOURCE, wPadding) == 146);
static_assert(offsetof(TRACE_SOURCE, dwParent) == 148);
static_assert(offsetof(TRACE_SOURCE, dwFirstChild) == 152);
static_assert(offsetof(TRACE_SOURCE, dwNextSibling) == 156);

// The table as it lies in the area. It has no virtual members and no
// constructor that runs on its own: its bytes are shared between processes
// and files, so it is only ever viewed in place (From) or started afresh in
// place (Construct).
class CCommonAllocationTable {
 public:
  enum SlotOperation : std::uint32_t { kRelease = 0, kClaim = 1, kTest = 2 };

  // Starts a table at `at` (164 000 − 20 bytes are needed): every slot free.
  // The change counter moves on from what it held. The table becomes the
  // process-wide current table.
  static CCommonAllocationTable* Construct(void* at);
  // Views the bytes at `at` as a table, unchanged.
  static CCommonAllocationTable* From(void* at) { return static_cast<CCommonAllocationTable*>(at); }

  // Release: true when the slot was in use. Claim: true when it was free.
  // Test: true when in use. An index of 1024 or more gives false.
  bool UpdateSlot(std::uint32_t index, SlotOperation operation);
  bool IsInUse(std::uint32_t index) const;
  // Claims the lowest free slot and sets a new, unlinked source up there
  // (mask 3, key cut to 3 and name to 64 characters); null when full.
  TRACE_SOURCE* Allocate(const char16_t* key, const char16_t* name);
  // Frees the source with all its descendants, unlinks it from its parent and
  // sets the reference to null. False for the root or an address that is no
  // source in use.
  bool Free(TRACE_SOURCE*& source);
  void GetCounts(std::uint32_t& used, std::uint32_t& free) const;
  // The source in the slot, null when the slot is not in use.
  TRACE_SOURCE* GetEntry(std::uint32_t index);
  const TRACE_SOURCE* GetEntry(std::uint32_t index) const;
  // The slot that contains the address when it is in use; 0 otherwise.
  std::uint32_t GetIndex(const TRACE_SOURCE* source) const;
  // As the TRACE_SOURCE operations of the same names, with the links
  // resolved in this table rather than the process-wide current one: a
  // lookup that holds a table goes on in it when the current one changes.
  TRACE_SOURCE* FindChild(const TRACE_SOURCE* parent, const char16_t* key);
  bool AddChild(TRACE_SOURCE* parent, TRACE_SOURCE* child);
  void BuildKeyPath(const TRACE_SOURCE* source, std::u16string& out);

  // Slots in use that no walk from the root reaches, in slot order: left by
  // a process that ended in the middle of a change, or by a damaged file.
  // No lookup finds them, yet they take room.
  std::vector<std::uint32_t> FindUnreachable() const;
  // Releases those slots; how many.
  std::uint32_t ReleaseUnreachable();
  // A table whose slot 0 is not in use has no root, and no lookup finds
  // anything in it. Claims slot 0 for the root again: taken as it stands
  // when it still reads as the root (name, no key, its own parent: only its
  // bit was lost), else set up as a new root without children. Moves the
  // counter on. False when slot 0 is in use.
  bool RestoreRoot(const char16_t* name);

  // The change counter (see above). A reader that reads it before looking
  // the tree up, and finds it unchanged later, knows its result still holds.
  std::uint32_t GetChangeCount() const;
  // Moves the counter on; called after each change of the tree.
  void NoteChange();
  // Moves it on by a stride that differs from one use to the next: after
  // the counter itself was lost (a file cut short reads as zeros), a small
  // step could land on a value somebody kept a look-up under.
  void NoteReplaced();

  std::uint32_t m_dwChangeCount;  // moved on by every change of the tree
  std::uint32_t m_adwBitmap[32];  // bit (i mod 32) of word (i div 32): slot i in use
  TRACE_SOURCE m_aSlots[kTraceSourceCount];
};

static_assert(offsetof(CCommonAllocationTable, m_dwChangeCount) == 0);
static_assert(offsetof(CCommonAllocationTable, m_adwBitmap) == 4);
static_assert(offsetof(CCommonAllocationTable, m_aSlots) == 132);
static_assert(sizeof(CCommonAllocationTable) == 132 + 160 * 1024);

// The process-wide current table through which slot indexes are resolved.
CCommonAllocationTable* CurrentSourceTable();
void SetCurrentSourceTable(CCommonAllocationTable* table);

// The source id: the slot index of the source in the current table, 0 when
// there is none (the root's id as well).
std::uint32_t GetSourceIndex(const TRACE_SOURCE* source);
