#pragma once

namespace nimbora::platform {

// Whether the operating system's service manager started this process (decided once, at the
// first call, and remembered: the answer cannot change while the process runs).
bool RunningAsService();

}  // namespace nimbora::platform
