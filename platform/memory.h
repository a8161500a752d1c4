// The process's heap as the system sees it.
#pragma once

namespace platform {

// Gives the heap's free memory back to the system (resident memory falls),
// as far as the C library can; false when nothing could be given back. It
// walks the whole heap: for after a burst, not for every call.
bool ReturnFreeMemory();

}  // namespace platform
