/*
 * Tells from the process's own token whether it runs elevated, and fails with one message for
 * every other outcome.
 */
#include "internal/platform/rights.h"

#include <windows.h>

namespace nimbora::platform {

Result<void> AdministratorRights() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Fail("run from an administrator's console");
  }
  TOKEN_ELEVATION elevation{};
  DWORD bytes = 0;
  const bool read =
      GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &bytes) != FALSE;
  // Closed before the result is checked, so both returns below release it.
  CloseHandle(token);
  if (!read || elevation.TokenIsElevated == 0) return Fail("run from an administrator's console");
  return {};
}

}  // namespace nimbora::platform
