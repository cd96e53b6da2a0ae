#include "internal/platform/process.h"

namespace nimbora::platform {

// Windows raises no signal for a closed pipe or socket, and its socket handles have no
// per-process limit to lift.
void PrepareProcess() {}

}  // namespace nimbora::platform
