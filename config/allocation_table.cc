#include "config/allocation_table.h"

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

std::atomic<CCommonAllocationTable*> g_pCurrentTable{nullptr};

// Other processes change the table while we read it. Each link is loaded
// exactly once into a local, so the value that was checked is the value used.
std::uint32_t LoadLink(const std::uint32_t& field) {
  return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(field)).load(std::memory_order_relaxed);
}

void StoreLink(std::uint32_t& field, std::uint32_t value) {
  std::atomic_ref<std::uint32_t>(field).store(value, std::memory_order_relaxed);
}

// At most this many steps along any chain of links: the table has no more
// sources, so a longer walk can only be a cycle.
constexpr std::uint32_t kMaxSteps = kTraceSourceCount;

// A set of slot indexes, for walks that must not visit a slot twice.
class SlotSet {
 public:
  bool Insert(std::uint32_t index) {  // false when already present
    std::uint32_t& word = bits_[index / 32];
    std::uint32_t bit = 1u << (index % 32);
    if (word & bit) return false;
    word |= bit;
    return true;
  }
  bool Contains(std::uint32_t index) const { return bits_[index / 32] & (1u << (index % 32)); }

 private:
  std::uint32_t bits_[kTraceSourceCount / 32] = {};
};

// The slot of a source in use, or false when the address is no such source.
bool SlotOf(const CCommonAllocationTable* table, const TRACE_SOURCE* source, std::uint32_t& index) {
  if (table == nullptr || source == nullptr) return false;
  auto address = reinterpret_cast<std::uintptr_t>(source);
  auto base = reinterpret_cast<std::uintptr_t>(&table->m_aSlots[0]);
  if (address < base) return false;
  std::uintptr_t slot = (address - base) / sizeof(TRACE_SOURCE);
  if (slot >= kTraceSourceCount) return false;
  if (!table->IsInUse(static_cast<std::uint32_t>(slot))) return false;
  index = static_cast<std::uint32_t>(slot);
  return true;
}

// A link as a source: 0, an index of 1024 or more, or a free slot is none.
// Index 0 is allowed only where the root may be named (a parent link).
TRACE_SOURCE* Resolve(CCommonAllocationTable* table, std::uint32_t index, bool allow_root) {
  if (table == nullptr || (index == 0 && !allow_root)) return nullptr;
  return table->GetEntry(index);
}

TRACE_SOURCE* ParentIn(CCommonAllocationTable* table, const TRACE_SOURCE* source) {
  std::uint32_t self;
  // The root (slot 0) has no parent, nor has an address that is no source.
  if (!SlotOf(table, source, self) || self == 0) return nullptr;
  std::uint32_t parent = LoadLink(source->dwParent);
  if (parent == self) return nullptr;
  return Resolve(table, parent, true);
}

TRACE_SOURCE* FirstChildIn(CCommonAllocationTable* table, const TRACE_SOURCE* source) {
  return Resolve(table, LoadLink(source->dwFirstChild), false);
}

TRACE_SOURCE* NextSiblingIn(CCommonAllocationTable* table, const TRACE_SOURCE* source) {
  return Resolve(table, LoadLink(source->dwNextSibling), false);
}

bool RemoveChildIn(CCommonAllocationTable* table, TRACE_SOURCE* parent, TRACE_SOURCE* child) {
  std::uint32_t child_index;
  if (parent == nullptr || !SlotOf(table, child, child_index)) return false;
  std::uint32_t first = LoadLink(parent->dwFirstChild);
  TRACE_SOURCE* node = Resolve(table, first, false);
  if (node == nullptr) return false;
  std::uint32_t after = LoadLink(child->dwNextSibling);
  if (first == child_index) {
    StoreLink(parent->dwFirstChild, after);
    table->NoteChange();
    return true;
  }
  for (std::uint32_t steps = 0; steps < kMaxSteps; ++steps) {
    std::uint32_t next = LoadLink(node->dwNextSibling);
    TRACE_SOURCE* next_node = Resolve(table, next, false);
    if (next_node == nullptr) return false;
    if (next == child_index) {
      StoreLink(node->dwNextSibling, after);
      table->NoteChange();
      return true;
    }
    node = next_node;
  }
  return false;
}

bool AddChildIn(CCommonAllocationTable* table, TRACE_SOURCE* parent, TRACE_SOURCE* child) {
  std::uint32_t parent_index, child_index;
  if (!SlotOf(table, parent, parent_index) || !SlotOf(table, child, child_index)) return false;
  // The root is never a child, and a source is not its own child.
  if (child_index == 0 || child_index == parent_index) return false;
  // The link that ends the list: the first-child link of an empty list, else
  // the next-sibling link of the last child.
  std::uint32_t* tail = &parent->dwFirstChild;
  TRACE_SOURCE* node = FirstChildIn(table, parent);
  for (std::uint32_t steps = 0; node != nullptr; ++steps) {
    if (steps == kMaxSteps) return false;  // the list never ends: a cycle
    if (node == child) return false;       // already in the list
    tail = &node->dwNextSibling;
    node = NextSiblingIn(table, node);
  }
  StoreLink(child->dwNextSibling, 0);
  StoreLink(child->dwParent, parent_index);
  StoreLink(*tail, child_index);
  table->NoteChange();
  return true;
}

// The characters of keys and names, which another process (or thread) may
// be writing while we read them: each is read and written on its own,
// atomically, and read once.
char16_t LoadChar(const char16_t& c) {
  return std::atomic_ref<char16_t>(const_cast<char16_t&>(c)).load(std::memory_order_relaxed);
}

void StoreChar(char16_t& c, char16_t value) {
  std::atomic_ref<char16_t>(c).store(value, std::memory_order_relaxed);
}

// wcsncmp with a count of 3.
bool KeyMatches(const char16_t* field, const char16_t* key) {
  for (std::uint32_t i = 0; i < kTraceSourceKeyLength; ++i) {
    const char16_t c = LoadChar(field[i]);
    if (c != key[i]) return false;
    if (c == 0) return true;
  }
  return true;
}

void ClearText(char16_t* field, std::size_t capacity) {
  for (std::size_t i = 0; i < capacity; ++i) StoreChar(field[i], 0);
}

void CopyText(char16_t* field, const char16_t* text, std::uint32_t max_length) {
  if (text == nullptr) return;
  for (std::uint32_t i = 0; i < max_length && text[i] != 0; ++i) StoreChar(field[i], text[i]);
}

void AppendField(std::u16string& out, const char16_t* field, std::size_t capacity) {
  for (std::size_t n = 0; n < capacity; ++n) {
    const char16_t c = LoadChar(field[n]);
    if (c == 0) break;
    out.push_back(c);
  }
}

// The source followed by its ancestors below the root, each once.
std::vector<const TRACE_SOURCE*> PathOf(CCommonAllocationTable* table, const TRACE_SOURCE* source) {
  std::vector<const TRACE_SOURCE*> chain;
  SlotSet seen;
  const TRACE_SOURCE* node = source;
  std::uint32_t index;
  while (node != nullptr && SlotOf(table, node, index) && seen.Insert(index)) {
    const TRACE_SOURCE* parent = ParentIn(table, node);
    if (parent == nullptr) break;  // the root contributes nothing
    chain.push_back(node);
    node = parent;
  }
  return chain;
}

void BuildPath(CCommonAllocationTable* table, const TRACE_SOURCE* source, std::u16string& out, bool names) {
  std::vector<const TRACE_SOURCE*> chain = PathOf(table, source);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (names) {
      AppendField(out, (*it)->szName, std::size((*it)->szName));
    } else {
      AppendField(out, (*it)->szKey, std::size((*it)->szKey));
    }
    if (FirstChildIn(table, *it) != nullptr) out.push_back(u'\\');
  }
}

}  // namespace

CCommonAllocationTable* CurrentSourceTable() { return g_pCurrentTable.load(std::memory_order_acquire); }

void SetCurrentSourceTable(CCommonAllocationTable* table) {
  g_pCurrentTable.store(table, std::memory_order_release);
}

std::uint32_t GetSourceIndex(const TRACE_SOURCE* source) {
  CCommonAllocationTable* table = CurrentSourceTable();
  return table == nullptr ? 0 : table->GetIndex(source);
}

// --- TRACE_SOURCE ---------------------------------------------------------

TRACE_SOURCE* TRACE_SOURCE::GetParent() const { return ParentIn(CurrentSourceTable(), this); }

bool TRACE_SOURCE::HasChildren() const { return GetChild(nullptr) != nullptr; }

TRACE_SOURCE* TRACE_SOURCE::GetChild(const TRACE_SOURCE* after) const {
  CCommonAllocationTable* table = CurrentSourceTable();
  TRACE_SOURCE* first = Resolve(table, LoadLink(dwFirstChild), false);
  if (first == nullptr) return nullptr;
  return after == nullptr ? first : NextSiblingIn(table, after);
}

TRACE_SOURCE* TRACE_SOURCE::GetNextSibling() const { return NextSiblingIn(CurrentSourceTable(), this); }

bool TRACE_SOURCE::AddChild(TRACE_SOURCE* child) { return AddChildIn(CurrentSourceTable(), this, child); }

bool TRACE_SOURCE::RemoveChild(TRACE_SOURCE* child) {
  return RemoveChildIn(CurrentSourceTable(), this, child);
}

TRACE_SOURCE* TRACE_SOURCE::FindChild(const char16_t* key) const {
  CCommonAllocationTable* table = CurrentSourceTable();
  return table != nullptr ? table->FindChild(this, key) : nullptr;
}

bool TRACE_SOURCE::IsEnabled(std::uint32_t levels) const {
  CCommonAllocationTable* table = CurrentSourceTable();
  if (table == nullptr) return false;
  SlotSet seen;
  const TRACE_SOURCE* node = this;
  std::uint32_t index;
  while (node != nullptr) {
    if ((LoadLink(node->dwLevelMask) & levels) != levels) return false;
    // A cycle of parents has been checked once around: nothing more to learn.
    if (SlotOf(table, node, index) && !seen.Insert(index)) break;
    node = ParentIn(table, node);
  }
  return true;
}

void TRACE_SOURCE::BuildKeyPath(std::u16string& out) const {
  BuildPath(CurrentSourceTable(), this, out, false);
}

void TRACE_SOURCE::BuildNamePath(std::u16string& out) const {
  BuildPath(CurrentSourceTable(), this, out, true);
}

// --- CCommonAllocationTable ---------------------------------------------------

CCommonAllocationTable* CCommonAllocationTable::Construct(void* at) {
  auto* table = static_cast<CCommonAllocationTable*>(at);
  // Slot by slot: other processes may be reading the bitmap meanwhile.
  for (std::uint32_t& word : table->m_adwBitmap) StoreLink(word, 0);
  table->NoteChange();
  SetCurrentSourceTable(table);
  return table;
}

bool CCommonAllocationTable::UpdateSlot(std::uint32_t index, SlotOperation operation) {
  if (index >= kTraceSourceCount) return false;
  // One atomic step per change, so two processes cannot both claim a slot.
  std::atomic_ref<std::uint32_t> word(m_adwBitmap[index / 32]);
  std::uint32_t bit = 1u << (index % 32);
  switch (operation) {
    case kRelease:
      // A released slot may be claimed for another source: whoever kept it
      // must look again.
      if ((word.fetch_and(~bit, std::memory_order_acq_rel) & bit) == 0) return false;
      NoteChange();
      return true;
    case kClaim: return (word.fetch_or(bit, std::memory_order_acq_rel) & bit) == 0;
    case kTest: return (word.load(std::memory_order_acquire) & bit) != 0;
  }
  return false;
}

bool CCommonAllocationTable::IsInUse(std::uint32_t index) const {
  if (index >= kTraceSourceCount) return false;
  return (LoadLink(m_adwBitmap[index / 32]) & (1u << (index % 32))) != 0;
}

TRACE_SOURCE* CCommonAllocationTable::Allocate(const char16_t* key, const char16_t* name) {
  for (std::uint32_t i = 0; i < kTraceSourceCount; ++i) {
    if (!UpdateSlot(i, kClaim)) continue;
    TRACE_SOURCE* source = &m_aSlots[i];
    // Others may still read the slot through a handle they kept: every
    // field is stored atomically, as they read it.
    StoreLink(source->dwLevelMask, kTraceSourceDefaultMask);
    ClearText(source->szKey, std::size(source->szKey));
    ClearText(source->szName, std::size(source->szName));
    std::atomic_ref<std::uint16_t>(source->wPadding).store(0, std::memory_order_relaxed);
    StoreLink(source->dwParent, 0);
    StoreLink(source->dwFirstChild, 0);
    StoreLink(source->dwNextSibling, 0);
    CopyText(source->szKey, key, kTraceSourceKeyLength);
    CopyText(source->szName, name, kTraceSourceNameLength);
    return source;
  }
  return nullptr;
}

bool CCommonAllocationTable::Free(TRACE_SOURCE*& source) {
  std::uint32_t top;
  // The root (slot 0) and addresses that are no source in use are refused.
  if (!SlotOf(this, source, top) || top == 0) return false;
  TRACE_SOURCE* parent = ParentIn(this, source);
  if (parent == nullptr) return false;

  // Gather the subtree breadth first, each slot once; the ancestors and the
  // root are never part of it, whatever the links say.
  SlotSet seen;
  seen.Insert(0);
  for (const TRACE_SOURCE* up = parent; up != nullptr;) {
    std::uint32_t index;
    if (!SlotOf(this, up, index) || !seen.Insert(index)) break;
    up = ParentIn(this, up);
  }
  if (!seen.Insert(top)) return false;  // the source is its own ancestor
  std::vector<std::uint32_t> order{top};
  for (std::size_t i = 0; i < order.size(); ++i) {
    TRACE_SOURCE* child = FirstChildIn(this, &m_aSlots[order[i]]);
    for (std::uint32_t steps = 0; child != nullptr && steps < kMaxSteps; ++steps) {
      std::uint32_t index = static_cast<std::uint32_t>(child - m_aSlots);
      if (seen.Insert(index)) order.push_back(index);
      child = NextSiblingIn(this, child);
    }
  }

  // Descendants first, each unlinked from its parent and released.
  for (std::size_t i = order.size(); i-- > 1;) {
    TRACE_SOURCE* node = &m_aSlots[order[i]];
    if (TRACE_SOURCE* up = ParentIn(this, node)) RemoveChildIn(this, up, node);
    UpdateSlot(order[i], kRelease);
  }
  RemoveChildIn(this, parent, source);
  if (!UpdateSlot(top, kRelease)) return false;
  source = nullptr;
  return true;
}

void CCommonAllocationTable::GetCounts(std::uint32_t& used, std::uint32_t& free) const {
  used = 0;
  for (const std::uint32_t& word : m_adwBitmap)
    used += static_cast<std::uint32_t>(std::popcount(LoadLink(word)));
  free = kTraceSourceCount - used;
}

TRACE_SOURCE* CCommonAllocationTable::GetEntry(std::uint32_t index) {
  return IsInUse(index) ? &m_aSlots[index] : nullptr;
}

const TRACE_SOURCE* CCommonAllocationTable::GetEntry(std::uint32_t index) const {
  return IsInUse(index) ? &m_aSlots[index] : nullptr;
}

std::vector<std::uint32_t> CCommonAllocationTable::FindUnreachable() const {
  auto* table = const_cast<CCommonAllocationTable*>(this);
  SlotSet reached;
  std::vector<std::uint32_t> todo;
  if (IsInUse(0)) {
    reached.Insert(0);
    todo.push_back(0);
  }
  while (!todo.empty()) {
    const TRACE_SOURCE* node = &m_aSlots[todo.back()];
    todo.pop_back();
    TRACE_SOURCE* child = FirstChildIn(table, node);
    for (std::uint32_t steps = 0; child != nullptr && steps < kMaxSteps; ++steps) {
      const std::uint32_t index = static_cast<std::uint32_t>(child - m_aSlots);
      if (reached.Insert(index)) todo.push_back(index);
      child = NextSiblingIn(table, child);
    }
  }
  std::vector<std::uint32_t> unreachable;
  for (std::uint32_t i = 0; i < kTraceSourceCount; ++i) {
    if (IsInUse(i) && !reached.Contains(i)) unreachable.push_back(i);
  }
  return unreachable;
}

std::uint32_t CCommonAllocationTable::ReleaseUnreachable() {
  std::uint32_t released = 0;
  for (std::uint32_t index : FindUnreachable()) {
    if (UpdateSlot(index, kRelease)) ++released;
  }
  return released;
}

std::uint32_t CCommonAllocationTable::GetChangeCount() const {
  return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(m_dwChangeCount))
      .load(std::memory_order_acquire);
}

void CCommonAllocationTable::NoteChange() {
  // Release: whoever reads the new value also sees the change made before it.
  std::atomic_ref<std::uint32_t>(m_dwChangeCount).fetch_add(1, std::memory_order_acq_rel);
}

TRACE_SOURCE* CCommonAllocationTable::FindChild(const TRACE_SOURCE* parent, const char16_t* key) {
  if (parent == nullptr || key == nullptr) return nullptr;
  TRACE_SOURCE* node = Resolve(this, LoadLink(parent->dwFirstChild), false);
  for (std::uint32_t steps = 0; node != nullptr && steps < kMaxSteps; ++steps) {
    if (KeyMatches(node->szKey, key)) return node;
    node = NextSiblingIn(this, node);
  }
  return nullptr;
}

bool CCommonAllocationTable::AddChild(TRACE_SOURCE* parent, TRACE_SOURCE* child) {
  return AddChildIn(this, parent, child);
}

void CCommonAllocationTable::BuildKeyPath(const TRACE_SOURCE* source, std::u16string& out) {
  BuildPath(this, source, out, false);
}

std::uint32_t CCommonAllocationTable::GetIndex(const TRACE_SOURCE* source) const {
  std::uint32_t index;
  return SlotOf(this, source, index) ? index : 0;
}

void CCommonAllocationTable::NoteReplaced() {
  const auto nNow = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // Odd multiplier: distinct moments give distinct strides; never a small one.
  const std::uint32_t dwStride = static_cast<std::uint32_t>(nNow * 0x9E3779B97F4A7C15ull >> 32) | 0x10000u;
  std::atomic_ref<std::uint32_t>(m_dwChangeCount).fetch_add(dwStride, std::memory_order_acq_rel);
}

bool CCommonAllocationTable::RestoreRoot(const char16_t* name) {
  if (!UpdateSlot(0, kClaim)) return false;
  TRACE_SOURCE* root = &m_aSlots[0];
  bool intact =
      LoadChar(root->szKey[0]) == 0 && LoadLink(root->dwParent) == 0 && LoadLink(root->dwNextSibling) == 0;
  for (std::uint32_t i = 0; intact && i <= kTraceSourceNameLength; ++i) {
    const char16_t c = LoadChar(root->szName[i]);
    if (c != (name != nullptr ? name[i] : 0)) intact = false;
    if (c == 0) break;
  }
  // A first child that names a free slot would be found again once that
  // slot is claimed for another source.
  if (intact && !IsInUse(LoadLink(root->dwFirstChild))) StoreLink(root->dwFirstChild, 0);
  if (!intact) {
    StoreLink(root->dwLevelMask, kTraceSourceDefaultMask);
    ClearText(root->szKey, std::size(root->szKey));
    ClearText(root->szName, std::size(root->szName));
    std::atomic_ref<std::uint16_t>(root->wPadding).store(0, std::memory_order_relaxed);
    StoreLink(root->dwParent, 0);
    StoreLink(root->dwFirstChild, 0);
    StoreLink(root->dwNextSibling, 0);
    CopyText(root->szName, name, kTraceSourceNameLength);
  }
  NoteChange();
  return true;
}
