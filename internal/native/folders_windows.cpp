#include <windows.h>

#include "internal/native/folders.h"
// The shell declarations build on the types of windows.h.
#include <knownfolders.h>
#include <shlobj.h>

#include "internal/native/native_windows.h"

namespace nimbora::native {

// A process may start without the variable (a service with a trimmed environment, a program
// started by another with an environment of its own); the folder is then asked of the shell.
std::string MachineDataFolder() {
  PWSTR path = nullptr;
  std::string folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &path))) {
    folder = Narrow(path);
  }
  CoTaskMemFree(path);
  return folder;
}

}  // namespace nimbora::native
