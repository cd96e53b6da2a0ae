#include "internal/platform/runmode.h"

#include <windows.h>

namespace nimbora::platform {

bool RunningAsService() {
  // The service control manager puts the well-known SERVICE group into the token of every
  // process it starts; a program started from a console or by a user never carries it.
  static const bool as_service = [] {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (!CreateWellKnownSid(WinServiceSid, nullptr, sid, &size)) return false;
    BOOL member = FALSE;
    return CheckTokenMembership(nullptr, sid, &member) && member;
  }();
  return as_service;
}

}  // namespace nimbora::platform
