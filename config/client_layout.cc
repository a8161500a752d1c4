// The client header finds the source table's change counter from the root's
// address by a fixed distance of its own, and checks the slot it holds by
// fixed offsets: programs built against it read the area directly, so those
// distances must stay what the layout gives. A change of the table's layout
// that would move any of them breaks the build here.
#include <commontracer/trace.h>

#include <cstddef>
#include <cstdint>

#include "config/allocation_table.h"

// The root is the table's first slot.
static_assert(commontracer::detail::kChangeCounterBeforeRoot ==
              offsetof(CCommonAllocationTable, m_aSlots) - offsetof(CCommonAllocationTable, m_dwChangeCount));
// The client loads it as one 32-bit word.
static_assert(sizeof(CCommonAllocationTable::m_dwChangeCount) == sizeof(std::uint32_t));

// The bitmap of slots in use, 32-bit words, follows the counter.
static_assert(commontracer::detail::kBitmapAfterCounter ==
              offsetof(CCommonAllocationTable, m_adwBitmap) -
                  offsetof(CCommonAllocationTable, m_dwChangeCount));
static_assert(sizeof(CCommonAllocationTable::m_adwBitmap) ==
              commontracer::detail::kSlotCount / 32 * sizeof(std::uint32_t));

// The slots, and what the client compares of one: the key as two 32-bit
// words and the parent's index as one.
static_assert(commontracer::detail::kSlotSize == sizeof(TRACE_SOURCE));
static_assert(commontracer::detail::kSlotCount == kTraceSourceCount);
static_assert(commontracer::detail::kSlotKeyOffset == offsetof(TRACE_SOURCE, szKey));
static_assert(sizeof(TRACE_SOURCE::szKey) == 2 * sizeof(std::uint32_t));
static_assert(offsetof(TRACE_SOURCE, szKey) % alignof(std::uint32_t) == 0);
static_assert(commontracer::detail::kSlotParentOffset == offsetof(TRACE_SOURCE, dwParent));
static_assert(sizeof(TRACE_SOURCE::dwParent) == sizeof(std::uint32_t));
