#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "internal/native/native.h"

namespace nimbora::native {

// Paths are bytes here, and the agent's text is passed through as it is.
std::filesystem::path PathOf(std::string_view text) { return std::filesystem::path(text); }

std::string TextOf(const std::filesystem::path& path) { return path.native(); }

namespace {
std::atomic<unsigned long> forks{0};
}  // namespace

unsigned long ForkGeneration() {
  // Registered on first use: nothing before it can depend on the number. Without the handler
  // the process identifier, a system call away, still tells a child from its parent.
  static const bool counted = ::pthread_atfork(nullptr, nullptr, [] {
                                forks.fetch_add(1, std::memory_order_relaxed);
                              }) == 0;
  if (!counted) return static_cast<unsigned long>(::getpid());
  return forks.load(std::memory_order_relaxed);
}

std::optional<std::string> EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void SetEnvironmentValue(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

bool WriteStandardStream(std::FILE* stream, std::string_view text) {
  std::clearerr(stream);
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
         std::fflush(stream) == 0;
}

std::string ErrorText(const std::error_code& ec) { return ec.message(); }

std::FILE* OpenFile(const std::filesystem::path& path, FileAccess access, std::error_code& ec) {
  int flags = O_RDONLY | O_CLOEXEC;
  const char* mode = "rb";
  if (access == FileAccess::kAppend) {
    flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    mode = "ab";
  } else if (access == FileAccess::kReplace) {
    flags = O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC;
    mode = "wb";
  }
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    ec.assign(errno, std::generic_category());
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, mode);
  if (file == nullptr) {
    ec.assign(errno, std::generic_category());
    ::close(fd);
    return nullptr;
  }
  ec.clear();
  return file;
}

}  // namespace nimbora::native
