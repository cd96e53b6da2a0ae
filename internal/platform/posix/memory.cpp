#include "internal/platform/memory.h"

// Brings in the C library's feature macros (__GLIBC__), which the #if below reads: without a
// header of the C library before it, the tuning compiled to nothing.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace nimbora::platform {

void TuneAllocator() {
#if defined(__GLIBC__)
  // glibc gives each thread an arena of its own, up to eight per core, and memory freed in one
  // serves only the threads of that arena: at 10,000 targets the loops' and the store's arenas
  // each peak apart, and the process ends up 5 MB larger. One arena costs 10 to 40 % more CPU
  // in lock waits; two keep the CPU of many.
  mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace nimbora::platform
