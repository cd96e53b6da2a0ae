#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace nimbora::native {

// UTF-16 from the Windows API as the agent's UTF-8, and back. Narrow writes an unpaired
// surrogate as U+FFFD; Widen refuses text that is not UTF-8.
std::string Narrow(std::wstring_view wide);
[[nodiscard]] std::optional<std::wstring> Widen(std::string_view utf8);

// The system's own wording of a Windows error code, as "Access is denied." reads.
std::string SystemMessage(DWORD code);

}  // namespace nimbora::native
