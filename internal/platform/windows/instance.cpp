#include "internal/platform/instance.h"

#include <fmt/format.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/native/native.h"
#include "internal/platform/windows/win32.h"

namespace nimbora::platform {
namespace {

// In the global namespace, which only services and administrators may create objects in, so an
// ordinary user cannot take the name first and keep the service from starting.
constexpr wchar_t kMutexName[] = L"Global\\NimboraAgent";

class MutexLock final : public InstanceLock {
 public:
  explicit MutexLock(HANDLE mutex) : mutex_(mutex) {}
  ~MutexLock() override { CloseHandle(mutex_); }

 private:
  HANDLE mutex_;
};

std::string Holder(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string pid;
  in >> pid;
  return pid;
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> LockInstance(const std::string& data_dir) {
  const auto path = native::PathOf(data_dir) / "agent.lock";
  HANDLE mutex = CreateMutexW(nullptr, FALSE, kMutexName);
  if (mutex == nullptr) {
    return Fail(fmt::format("create the agent's instance mutex: {}",
                            windows::SystemMessage(GetLastError())));
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    const std::string holder = Holder(path);
    return Fail(fmt::format("Another Nimbora Agent{} is already running on {}",
                            holder.empty() ? "" : " (process " + holder + ")", data_dir));
  }
  std::ofstream(path, std::ios::trunc) << GetCurrentProcessId() << "\n";
  return std::unique_ptr<InstanceLock>(std::make_unique<MutexLock>(mutex));
}

}  // namespace nimbora::platform
