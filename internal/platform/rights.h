#pragma once

#include "internal/shared/error.h"

namespace nimbora::platform {

// Whether this process may act on the agent's service and data folder: root on Linux, an
// elevated administrator's token on Windows. Fails with what to do instead: "run as root", "run
// from an administrator's console".
[[nodiscard]] Result<void> AdministratorRights();

}  // namespace nimbora::platform
