// The client header finds the source table's change counter from the root's
// address by a fixed distance of its own: programs built against it read the
// area directly, so that distance must stay what the layout gives. A change
// of the table's layout that would move the counter breaks the build here.
#include <commontracer/trace.h>

#include <cstddef>
#include <cstdint>

#include "config/allocation_table.h"

// The root is the table's first slot.
static_assert(commontracer::detail::kChangeCounterBeforeRoot ==
              offsetof(CCommonAllocationTable, m_aSlots) - offsetof(CCommonAllocationTable, m_dwChangeCount));
// The client loads it as one 32-bit word.
static_assert(sizeof(CCommonAllocationTable::m_dwChangeCount) == sizeof(std::uint32_t));
