#include "internal/platform/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace nimbora::platform {

void TuneAllocator() {
#if defined(__GLIBC__)
  // glibc grows the extra heaps of its per-thread arenas a page at a time (a system call for
  // every few kilobytes) and leaves each arena's free memory to its own threads.
  mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace nimbora::platform
