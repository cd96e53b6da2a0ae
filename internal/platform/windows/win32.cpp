/*
 * Reads a registry value in two steps, first its size and then its data, and returns the text
 * without trailing terminators, or the system's message on failure.
 */
#include "internal/platform/windows/win32.h"

namespace nimbora::platform::windows {

Result<std::wstring> RegistryValue(const std::wstring& key, const wchar_t* value,
                                   DWORD type_flags) {
  DWORD bytes = 0;
  LSTATUS status =
      RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, type_flags, nullptr, nullptr, &bytes);
  std::wstring text;
  // The value may grow between the two calls; ERROR_MORE_DATA asks again with the new size.
  while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
    // The extra character covers an odd byte count: 11 bytes give 5 + 1 characters, which hold 12.
    text.assign(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    status = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, type_flags, nullptr, text.data(),
                          &bytes);
    if (status == ERROR_SUCCESS) {
      // The call has set bytes to the size it read, which may be less than the buffer.
      text.resize(bytes / sizeof(wchar_t));
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      return text;
    }
  }
  return Fail(SystemMessage(static_cast<DWORD>(status)));
}

}  // namespace nimbora::platform::windows
