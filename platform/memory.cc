#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace platform {

bool ReturnFreeMemory() {
#if defined(__GLIBC__)
  // Also releases the free pages inside the heap, not only at its top.
  return malloc_trim(0) != 0;
#else
  return false;
#endif
}

void* MapResidentPages(std::size_t nBytes) {
  // Twice the size reserved, so that an aligned range lies inside; the rest
  // goes back at once.
  void* pReserved = mmap(nullptr, 2 * nBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (pReserved == MAP_FAILED) return nullptr;
  const auto nStart = reinterpret_cast<std::uintptr_t>(pReserved);
  const std::uintptr_t nAligned = (nStart + nBytes - 1) & ~(std::uintptr_t{nBytes} - 1);
  if (nAligned > nStart) munmap(pReserved, nAligned - nStart);
  const std::uintptr_t nTail = nStart + 2 * nBytes - (nAligned + nBytes);
  if (nTail > 0) munmap(reinterpret_cast<void*>(nAligned + nBytes), nTail);
  // Mapped again in place, and populated in the same call.
  void* pPages = mmap(reinterpret_cast<void*>(nAligned), nBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_POPULATE, -1, 0);
  if (pPages == MAP_FAILED) {
    munmap(reinterpret_cast<void*>(nAligned), nBytes);
    return nullptr;
  }
  return pPages;
}

void UnmapPages(void* pPages, std::size_t nBytes) {
  if (pPages != nullptr) munmap(pPages, nBytes);
}

}  // namespace platform
