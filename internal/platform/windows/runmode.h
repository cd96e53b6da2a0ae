#pragma once

#include <windows.h>

#include <string_view>

namespace nimbora::platform::windows {

// Whether this process was started by the service control manager: its parent is
// services.exe. The SERVICE group of the token proves nothing: every child of a service inherits
// it (a shell opened as SYSTEM by a remote admin tool, a CI runner, a management agent), and
// such a shell's programs must run as from a console.
bool StartedAsService(std::wstring_view parent_exe);

}  // namespace nimbora::platform::windows
