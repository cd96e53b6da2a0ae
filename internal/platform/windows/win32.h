#pragma once

#include <windows.h>

#include <string>

#include "internal/native/native_windows.h"
#include "internal/shared/error.h"

namespace nimbora::platform::windows {

using native::Narrow;
using native::SystemMessage;
using native::Widen;

// A value of a key under the local machine, of one of the types `type_flags` allows
// (RRF_RT_REG_SZ, RRF_RT_REG_MULTI_SZ), as its UTF-16 characters up to the last terminator.
[[nodiscard]] Result<std::wstring> RegistryValue(const std::wstring& key, const wchar_t* value,
                                                 DWORD type_flags);

// Closes a registry key when it goes.
class RegistryKey {
 public:
  RegistryKey() = default;
  explicit RegistryKey(HKEY key) : key_(key) {}
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY get() const { return key_; }
  HKEY* out() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace nimbora::platform::windows
