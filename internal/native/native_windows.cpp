#include "internal/native/native_windows.h"

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>

#include <cwctype>
#include <vector>

#include "internal/native/native.h"

namespace nimbora::native {

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::optional<std::wstring> Widen(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  const int size = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, out.data(), n);
  return out;
}

std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text != nullptr ? text : L"", length);
  LocalFree(text);
  while (!message.empty() && std::iswspace(message.back())) message.pop_back();
  if (message.empty()) return "Windows error " + std::to_string(code);
  return Narrow(message);
}

// The UTF-8 forms of the standard library, which would otherwise take narrow text for the ANSI
// code page.
std::filesystem::path PathOf(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string TextOf(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Windows has no fork.
unsigned long ForkGeneration() { return 0; }

std::optional<std::string> EnvironmentValue(const char* name) {
  auto wide_name = Widen(name);
  if (!wide_name) return std::nullopt;
  std::vector<wchar_t> buffer(256);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wide_name->c_str(), buffer.data(),
                                            static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // A value longer than the buffer comes back as the size it needs, terminator included.
    if (n < buffer.size()) return Narrow(std::wstring_view(buffer.data(), n));
    buffer.resize(n);
  }
}

// Through the C runtime, which also updates the process environment, so that the runtime and
// the Windows API see the same value. An empty value removes the variable there.
void SetEnvironmentValue(const std::string& name, const std::optional<std::string>& value) {
  auto wide_name = Widen(name);
  auto wide_value = Widen(value.value_or(""));
  if (wide_name && wide_value) _wputenv_s(wide_name->c_str(), wide_value->c_str());
}

bool WriteStandardStream(std::FILE* stream, std::string_view text) {
  std::fflush(stream);
  HANDLE handle = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
    auto wide = Widen(text);
    const std::wstring shown = wide ? *wide : std::wstring(text.begin(), text.end());
    DWORD written = 0;
    return WriteConsoleW(handle, shown.data(), static_cast<DWORD>(shown.size()), &written,
                         nullptr) != FALSE &&
           written == shown.size();
  }
  std::clearerr(stream);
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
         std::fflush(stream) == 0;
}

// The C runtime's own texts for its error numbers are English on every Windows; the system's
// are translated and come back from the standard library in the ANSI code page.
std::string ErrorText(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return SystemMessage(static_cast<DWORD>(ec.value()));
  return ec.message();
}

std::FILE* OpenFile(const std::filesystem::path& path, FileAccess access, std::error_code& ec) {
  struct Way {
    DWORD rights, disposition;
    int flags;
    const char* mode;
  };
  const Way way =
      access == FileAccess::kAppend    ? Way{FILE_APPEND_DATA, OPEN_ALWAYS, _O_APPEND, "ab"}
      : access == FileAccess::kReplace ? Way{GENERIC_WRITE, CREATE_ALWAYS, 0, "wb"}
                                       : Way{GENERIC_READ, OPEN_EXISTING, _O_RDONLY, "rb"};
  HANDLE handle =
      CreateFileW(path.c_str(), way.rights, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, way.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    ec.assign(static_cast<int>(GetLastError()), std::system_category());
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), way.flags | _O_BINARY);
  if (fd < 0) {
    ec.assign(errno, std::generic_category());
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, way.mode);
  if (file == nullptr) {
    ec.assign(errno, std::generic_category());
    _close(fd);
    return nullptr;
  }
  ec.clear();
  return file;
}

}  // namespace nimbora::native
