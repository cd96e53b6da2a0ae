// The agent's service on Windows. Running it under the service control manager, and the
// control verbs that talk to that manager, are not built yet: for now the agent runs
// interactively only, stopped by Ctrl+C, Ctrl+Break or closing its console.

#include "internal/platform/service_control.h"

#include <windows.h>

#include <atomic>
#include <utility>

namespace nimbora::platform {
namespace {

constexpr char kNotBuilt[] = "the Windows service control manager is not supported by this build";

// The console's control handler runs on a thread of its own; it only signals the event that
// Run waits for. Closing the console, logging off and shutting down end the process as soon as
// the handler returns, so for those it also waits until the program has stopped.
std::atomic<HANDLE> stop_requested{nullptr};
std::atomic<HANDLE> program_stopped{nullptr};

BOOL WINAPI OnConsoleControl(DWORD type) {
  HANDLE stop = stop_requested.load();
  if (stop == nullptr) return FALSE;
  SetEvent(stop);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    if (HANDLE stopped = program_stopped.load(); stopped != nullptr) {
      WaitForSingleObject(stopped, INFINITE);
    }
  }
  return TRUE;
}

class Event {
 public:
  Event() : handle_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

class WindowsService final : public ServiceControl {
 public:
  explicit WindowsService(ServiceConfig config) : config_(std::move(config)) {}

  const ServiceConfig& Config() const override { return config_; }
  Result<void> Install() override { return Fail(kNotBuilt); }
  Result<void> Uninstall() override { return Fail(kNotBuilt); }
  Result<void> Start() override { return Fail(kNotBuilt); }
  Result<void> Stop() override { return Fail(kNotBuilt); }

  Result<void> Run(ServiceProgram& program) override {
    Event stop;
    Event stopped;
    if (stop.get() == nullptr || stopped.get() == nullptr) {
      return Fail("create event: error " + std::to_string(GetLastError()));
    }
    // The handler goes in before Start, so a Ctrl+C that comes while it runs is not lost.
    stop_requested.store(stop.get());
    program_stopped.store(stopped.get());
    if (!SetConsoleCtrlHandler(&OnConsoleControl, TRUE)) {
      stop_requested.store(nullptr);
      program_stopped.store(nullptr);
      return Fail("install console control handler: error " + std::to_string(GetLastError()));
    }
    Result<void> result = program.Start();
    if (result) {
      WaitForSingleObject(stop.get(), INFINITE);
      result = program.Stop();
    }
    SetEvent(stopped.get());
    SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
    stop_requested.store(nullptr);
    program_stopped.store(nullptr);
    return result;
  }

 private:
  ServiceConfig config_;
};

}  // namespace

Result<std::unique_ptr<ServiceControl>> NewServiceControl(ServiceConfig config) {
  return std::unique_ptr<ServiceControl>(std::make_unique<WindowsService>(std::move(config)));
}

}  // namespace nimbora::platform
