#include "platform/memory.h"

#include <malloc.h>

namespace platform {

bool ReturnFreeMemory() {
#if defined(__GLIBC__)
  // Also releases the free pages inside the heap, not only at its top.
  return malloc_trim(0) != 0;
#else
  return false;
#endif
}

}  // namespace platform
