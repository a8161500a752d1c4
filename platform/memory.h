// The process's heap as the system sees it.
#pragma once

#include <cstddef>

namespace platform {

// Gives the heap's free memory back to the system (resident memory falls),
// as far as the C library can; false when nothing could be given back. It
// walks the whole heap: for after a burst, not for every call.
bool ReturnFreeMemory();

// nBytes of zeroed memory (a power of two, a multiple of the page size) at
// an address that is a multiple of nBytes, its pages already resident: one
// system call, where touching fresh pages one by one would fault for each.
// Null when the system has none.
void* MapResidentPages(std::size_t nBytes);
// Gives pages of MapResidentPages back to the system.
void UnmapPages(void* pPages, std::size_t nBytes);

}  // namespace platform
