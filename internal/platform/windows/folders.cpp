#include "internal/platform/folders.h"

#include <windows.h>
// The shell declarations build on the types of windows.h.
#include <knownfolders.h>
#include <shlobj.h>

#include "internal/platform/windows/win32.h"

namespace nimbora::platform {

// A process may start without the variable (a service with a trimmed environment, a program
// started by another with an environment of its own); the folder is then asked of the shell.
std::string MachineDataFolder() {
  PWSTR path = nullptr;
  std::string folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &path))) {
    folder = windows::Narrow(path);
  }
  CoTaskMemFree(path);
  return folder;
}

}  // namespace nimbora::platform
