/*
 * Tests the effective user id, so a set-user-id root program passes too.
 */
#include "internal/platform/rights.h"

#include <unistd.h>

namespace nimbora::platform {

Result<void> AdministratorRights() {
  if (::geteuid() != 0) return Fail("run as root");
  return {};
}

}  // namespace nimbora::platform
