#include "internal/platform/memory.h"

namespace nimbora::platform {

// The process heap of Windows is shared by every thread already.
void TuneAllocator() {}

}  // namespace nimbora::platform
