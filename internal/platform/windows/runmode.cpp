#include "internal/platform/runmode.h"

#include <windows.h>
// The tool help declarations build on the types of windows.h.
#include <tlhelp32.h>

#include <cwchar>

namespace nimbora::platform {
namespace {

// The service control manager puts the well-known SERVICE group into the token of every process
// it starts; a program started from a console or by a user never carries it.
bool TokenIsAService() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!CreateWellKnownSid(WinServiceSid, nullptr, sid, &size)) return false;
  BOOL member = FALSE;
  return CheckTokenMembership(nullptr, sid, &member) && member;
}

// The service control manager (services.exe) starts a service's process itself. Service
// managers that put no SERVICE group into the token (Wine's) are recognised this way.
bool StartedByServiceManager() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && parent == 0;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  }
  bool by_manager = false;
  for (BOOL more = parent != 0 && Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == parent) {
      by_manager = _wcsicmp(entry.szExeFile, L"services.exe") == 0;
      break;
    }
  }
  CloseHandle(snapshot);
  return by_manager;
}

}  // namespace

bool RunningAsService() {
  static const bool as_service = TokenIsAService() || StartedByServiceManager();
  return as_service;
}

}  // namespace nimbora::platform
