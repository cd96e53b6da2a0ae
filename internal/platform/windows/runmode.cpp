#include "internal/platform/runmode.h"

#include <windows.h>
// The tool help declarations build on the types of windows.h.
#include <tlhelp32.h>

#include <cwchar>
#include <string>

#include "internal/platform/windows/runmode.h"

namespace nimbora::platform {
namespace windows {

bool StartedAsService(std::wstring_view parent_exe) {
  return parent_exe.size() == 12 && _wcsnicmp(parent_exe.data(), L"services.exe", 12) == 0;
}

}  // namespace windows

namespace {

// The executable name of this process's parent, empty when it cannot be told.
std::wstring ParentExecutable() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return {};
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && parent == 0;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  }
  std::wstring name;
  for (BOOL more = parent != 0 && Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == parent) {
      name = entry.szExeFile;
      break;
    }
  }
  CloseHandle(snapshot);
  return name;
}

}  // namespace

bool RunningAsService() {
  static const bool as_service = windows::StartedAsService(ParentExecutable());
  return as_service;
}

}  // namespace nimbora::platform
