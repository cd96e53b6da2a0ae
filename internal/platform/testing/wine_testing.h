#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace nimbora::platform::testing {

// Whether this Windows program runs under Wine, whose socket layer differs from Windows in a
// few corners that some tests reach.
inline bool UnderWine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace nimbora::platform::testing
