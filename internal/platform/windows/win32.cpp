#include "internal/platform/windows/win32.h"

#include <exception>
#include <filesystem>

namespace nimbora::platform::windows {

std::string Narrow(const std::wstring& wide) { return std::filesystem::path(wide).string(); }

Result<std::wstring> Widen(const std::string& narrow) {
  try {
    return std::filesystem::path(narrow).wstring();
  } catch (const std::exception&) {
    return Fail("text " + narrow + " is not valid in the system's code page");
  }
}

std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text != nullptr ? text : L"", length);
  LocalFree(text);
  while (!message.empty() && iswspace(message.back())) message.pop_back();
  if (message.empty()) return "Windows error " + std::to_string(code);
  return Narrow(message);
}

Result<std::wstring> RegistryValue(const std::wstring& key, const wchar_t* value,
                                   DWORD type_flags) {
  DWORD bytes = 0;
  LSTATUS status =
      RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, type_flags, nullptr, nullptr, &bytes);
  std::wstring text;
  // The value may grow between the two calls; ERROR_MORE_DATA asks again with the new size.
  while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
    text.assign(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    status = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, type_flags, nullptr, text.data(),
                          &bytes);
    if (status == ERROR_SUCCESS) {
      text.resize(bytes / sizeof(wchar_t));
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      return text;
    }
  }
  return Fail(SystemMessage(static_cast<DWORD>(status)));
}

}  // namespace nimbora::platform::windows
