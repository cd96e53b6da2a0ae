// The agent's service on Windows: the control verbs through the service control manager, and
// running either under the manager's dispatcher or interactively from a console.

#include "internal/platform/windows/service_control.h"

#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/platform/runmode.h"
#include "internal/platform/service_control.h"
#include "internal/platform/system_log.h"
#include "internal/platform/windows/win32.h"

namespace nimbora::platform {
namespace windows {

std::wstring EventLogSourceKey(const std::wstring& service_name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + service_name;
}

std::wstring ServiceKey(const std::wstring& service_name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\" + service_name;
}

namespace {

std::chrono::milliseconds KillTimeout(const std::optional<std::wstring>& kill_timeout) {
  constexpr std::chrono::milliseconds kGrace{100};
  constexpr std::chrono::milliseconds kDefault{20'000};
  if (!kill_timeout || kill_timeout->empty()) return kDefault + kGrace;
  std::string digits;
  for (const wchar_t c : *kill_timeout) {
    if (c < L'0' || c > L'9') return kDefault + kGrace;
    digits.push_back(static_cast<char>(c));
  }
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (ec != std::errc() || ms > std::chrono::milliseconds::max().count() - kGrace.count()) {
    return kDefault + kGrace;
  }
  return std::chrono::milliseconds(ms) + kGrace;
}

}  // namespace

// Windows 10 and 11 ship a kill time-out of 5 s, less than the agent may need to stop: a stop
// that gave up then would make a restart fail with "An instance of the service is already
// running."
std::chrono::milliseconds StopTimeout(const std::optional<std::wstring>& kill_timeout) {
  return std::max(KillTimeout(kill_timeout), kAgentStopTime);
}

}  // namespace windows

namespace {

using windows::Narrow;
using windows::RegistryKey;
using windows::SystemMessage;
using windows::Widen;

constexpr std::chrono::milliseconds kStopPollInterval{50};
// How long the manager is told to wait between reports while the service starts or stops.
constexpr DWORD kPendingWaitHintMs = static_cast<DWORD>(windows::kAgentStopTime.count());

tl::unexpected<Error> LastError() { return Fail(SystemMessage(GetLastError())); }

// What the service is named and given crosses into the wide-character API, which must refuse
// text that is not UTF-8 rather than guess its code page.
Result<std::wstring> WideOrFail(const std::string& text) {
  auto wide = Widen(text);
  if (!wide) return Fail("text " + text + " is not UTF-8");
  return std::move(*wide);
}

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
  ScHandle(ScHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  ScHandle& operator=(ScHandle&&) = delete;
  ~ScHandle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};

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

// The service's start command: the running program's absolute path and nothing else, in
// quotes, so that a path with blanks cannot be read as a shorter program and its arguments.
Result<std::wstring> RunningProgramCommand() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return LastError();
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return L"\"" + path + L"\"";
}

// "NAME=value" strings, each ended by a terminator, and one more terminator after the last.
std::wstring MultiString(const std::vector<std::wstring>& items) {
  std::wstring out;
  for (const auto& item : items) {
    out += item;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

Result<void> SetValue(HKEY key, const wchar_t* name, DWORD type, const void* data, size_t bytes) {
  const LSTATUS status =
      RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(bytes));
  if (status != ERROR_SUCCESS) return Fail(SystemMessage(static_cast<DWORD>(status)));
  return {};
}

// The settings given at install go into the service key's Environment value, which the service
// control manager hands to the service's process.
Result<void> RecordEnvironment(const std::wstring& service_name,
                               const ServiceEnvironment& environment) {
  if (environment.empty()) return {};
  std::vector<std::wstring> items;
  for (const auto& [name, value] : environment) {
    auto item = WideOrFail(name + "=" + value);
    if (!item) return Fail(item.error());
    items.push_back(std::move(*item));
  }
  RegistryKey key;
  const LSTATUS status = RegOpenKeyExW(
      HKEY_LOCAL_MACHINE, windows::ServiceKey(service_name).c_str(), 0, KEY_SET_VALUE, key.out());
  if (status != ERROR_SUCCESS) return Fail(SystemMessage(static_cast<DWORD>(status)));
  const std::wstring block = MultiString(items);
  return SetValue(key.get(), L"Environment", REG_MULTI_SZ, block.data(),
                  block.size() * sizeof(wchar_t));
}

Result<void> SetupEventLogSource(const std::wstring& service_name) {
  const std::wstring path = windows::EventLogSourceKey(service_name);
  RegistryKey key;
  DWORD disposition = 0;
  const LSTATUS status =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE, nullptr, key.out(), &disposition);
  if (status != ERROR_SUCCESS) return Fail(SystemMessage(static_cast<DWORD>(status)));
  if (disposition == REG_OPENED_EXISTING_KEY) {
    return Fail(fmt::format("registry key {} already exists", Narrow(path)));
  }
  const std::wstring message_file = L"%SystemRoot%\\System32\\EventCreate.exe";
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  auto set = SetValue(key.get(), L"EventMessageFile", REG_EXPAND_SZ, message_file.c_str(),
                      (message_file.size() + 1) * sizeof(wchar_t));
  if (set) set = SetValue(key.get(), L"TypesSupported", REG_DWORD, &types, sizeof types);
  if (!set) RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  return set;
}

Result<void> RemoveEventLogSource(const std::wstring& service_name) {
  const LSTATUS status =
      RegDeleteKeyW(HKEY_LOCAL_MACHINE, windows::EventLogSourceKey(service_name).c_str());
  if (status != ERROR_SUCCESS) return Fail(SystemMessage(static_cast<DWORD>(status)));
  return {};
}

// What the dispatcher's threads share while the agent runs under the service control manager.
// The manager calls ServiceMain and the control handler on threads of its own, without a way to
// pass an argument to ServiceMain, so Run publishes it here for its own duration.
struct Dispatched {
  ServiceProgram* program = nullptr;
  std::wstring name;
  std::string source;        // of the service's event-log entries
  std::string display_name;  // what the entries call the service
  Event stop_requested;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  std::mutex mu;  // guards status, which the handler reports again on interrogate
  SERVICE_STATUS status{};
  std::optional<Error> error;  // Start's or Stop's
};
std::atomic<Dispatched*> dispatched{nullptr};

void Report(Dispatched& d, DWORD state, DWORD accepted, DWORD exit_code = 0) {
  std::lock_guard lock(d.mu);
  d.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  d.status.dwCurrentState = state;
  d.status.dwControlsAccepted = accepted;
  d.status.dwWin32ExitCode = exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  d.status.dwServiceSpecificExitCode = exit_code;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  d.status.dwCheckPoint = pending ? d.status.dwCheckPoint + 1 : 0;
  d.status.dwWaitHint = pending ? kPendingWaitHintMs : 0;
  SetServiceStatus(d.status_handle, &d.status);
}

DWORD WINAPI OnServiceControl(DWORD control, DWORD, void*, void* context) {
  auto& d = *static_cast<Dispatched*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      SetEvent(d.stop_requested.get());
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: {
      std::lock_guard lock(d.mu);
      SetServiceStatus(d.status_handle, &d.status);
      return NO_ERROR;
    }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  Dispatched& d = *dispatched.load();
  d.status_handle = RegisterServiceCtrlHandlerExW(d.name.c_str(), &OnServiceControl, &d);
  if (d.status_handle == nullptr) {
    d.error = Error("RegisterServiceCtrlHandlerEx: " + SystemMessage(GetLastError()));
    return;
  }
  Report(d, SERVICE_START_PENDING, 0);
  if (auto started = d.program->Start(); !started) {
    d.error = started.error();
    WriteSystemLog(d.source, SystemEvent::kFailed,
                   d.display_name + " could not start: " + started.error().message());
    Report(d, SERVICE_STOPPED, 0, 1);
    return;
  }
  WriteSystemLog(d.source, SystemEvent::kStarted, d.display_name + " started");
  Report(d, SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  WaitForSingleObject(d.stop_requested.get(), INFINITE);
  Report(d, SERVICE_STOP_PENDING, 0);
  if (auto stopped = d.program->Stop(); !stopped) {
    d.error = stopped.error();
    WriteSystemLog(d.source, SystemEvent::kFailed,
                   d.display_name + " could not stop: " + stopped.error().message());
    Report(d, SERVICE_STOPPED, 0, 2);
    return;
  }
  WriteSystemLog(d.source, SystemEvent::kStopped, d.display_name + " stopped");
  Report(d, SERVICE_STOPPED, 0);
}

// An unattended agent comes back after a failure: a crash, and also a stop with an error exit
// code, restarts the service a minute later, however often, counted afresh after a day.
Result<void> SetRecoveryActions(SC_HANDLE service) {
  const auto delay = static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(windows::kRestartDelay).count());
  SC_ACTION actions[3] = {
      {SC_ACTION_RESTART, delay}, {SC_ACTION_RESTART, delay}, {SC_ACTION_RESTART, delay}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::seconds>(windows::kFailureReset).count());
  failure.cActions = 3;
  failure.lpsaActions = actions;
  // A service manager that keeps no recovery actions (Wine's) says so with "invalid level";
  // the service then simply has none, as before.
  const auto set = [service](DWORD level, void* info) -> Result<void> {
    if (ChangeServiceConfig2W(service, level, info) || GetLastError() == ERROR_INVALID_LEVEL) {
      return {};
    }
    return LastError();
  };
  if (auto done = set(SERVICE_CONFIG_FAILURE_ACTIONS, &failure); !done) return done;
  SERVICE_FAILURE_ACTIONS_FLAG on_error_exit{TRUE};
  return set(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_error_exit);
}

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

class WindowsService final : public ServiceControl {
 public:
  explicit WindowsService(ServiceConfig config) : config_(std::move(config)) {}

  const ServiceConfig& Config() const override { return config_; }

  Result<void> Install() override {
    if (!config_.environment) return Fail(config_.environment.error());
    auto name = WideOrFail(config_.name);
    auto display_name = WideOrFail(config_.display_name);
    auto description = WideOrFail(config_.description);
    for (auto* text : {&name, &display_name, &description}) {
      if (!*text) return Fail(text->error());
    }
    auto command = RunningProgramCommand();
    if (!command) return Fail(command.error());

    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return LastError();
    ScHandle service(CreateServiceW(manager.get(), name->c_str(), display_name->c_str(),
                                    SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command->c_str(),
                                    nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) {
      if (GetLastError() == ERROR_SERVICE_EXISTS) {
        return Fail(fmt::format("service {} already exists", config_.name));
      }
      return LastError();
    }
    // From here on a failure takes the new service away again, so that the next install is not
    // told that it exists.
    const auto undo = [&](Error error) -> Result<void> {
      DeleteService(service.get());
      return Fail(std::move(error));
    };
    SERVICE_DESCRIPTIONW text{description->data()};
    if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &text)) {
      return undo(Error(SystemMessage(GetLastError())));
    }
    if (auto recorded = RecordEnvironment(*name, *config_.environment); !recorded) {
      return undo(Wrap("record the service's settings", recorded.error()));
    }
    if (auto recovery = SetRecoveryActions(service.get()); !recovery) {
      return undo(Wrap("set the service's recovery actions", recovery.error()));
    }
    auto source = SetupEventLogSource(*name);
    if (!source && source.error().message().find("exists") == std::string::npos) {
      return undo(Error("SetupEventLogSource() failed: " + source.error().message()));
    }
    return {};
  }

  Result<void> Uninstall() override {
    auto name = WideOrFail(config_.name);
    if (!name) return Fail(name.error());
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return LastError();
    ScHandle service(OpenServiceW(manager.get(), name->c_str(), DELETE));
    if (!service) {
      if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
        return Fail(fmt::format("service {} is not installed", config_.name));
      }
      return LastError();
    }
    if (!DeleteService(service.get())) return LastError();
    if (auto removed = RemoveEventLogSource(*name); !removed) {
      return Fail("RemoveEventLogSource() failed: " + removed.error().message());
    }
    return {};
  }

  Result<void> Start() override {
    auto opened = openForControl();
    if (!opened) return Fail(opened.error());
    if (!StartServiceW(opened->service.get(), 0, nullptr)) return LastError();
    return {};
  }

  Result<void> Stop() override {
    auto opened = openForControl();
    if (!opened) return Fail(opened.error());
    SERVICE_STATUS status{};
    if (!ControlService(opened->service.get(), SERVICE_CONTROL_STOP, &status)) return LastError();
    auto kill_timeout = windows::RegistryValue(L"SYSTEM\\CurrentControlSet\\Control",
                                               L"WaitToKillServiceTimeout", RRF_RT_REG_SZ);
    const auto timeout =
        windows::StopTimeout(kill_timeout ? std::optional(*kill_timeout) : std::nullopt);
    const SC_HANDLE handle = opened->service.get();
    return WaitUntilStopped(
        [handle]() -> Result<bool> {
          SERVICE_STATUS now{};
          if (!QueryServiceStatus(handle, &now)) return LastError();
          return now.dwCurrentState == SERVICE_STOPPED;
        },
        timeout, kStopPollInterval);
  }

  Result<void> Run(ServiceProgram& program) override {
    if (RunningAsService()) return runDispatched(program);
    return runInteractively(program);
  }

 private:
  struct Opened {
    ScHandle manager;
    ScHandle service;
  };

  // The service, opened with no more rights than starting, stopping and watching it need.
  Result<Opened> openForControl() const {
    auto name = WideOrFail(config_.name);
    if (!name) return Fail(name.error());
    ScHandle manager(
        OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
    if (!manager) return LastError();
    ScHandle service(
        OpenServiceW(manager.get(), name->c_str(),
                     SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP));
    if (!service) return LastError();
    return Opened{std::move(manager), std::move(service)};
  }

  Result<void> runDispatched(ServiceProgram& program) {
    auto name = WideOrFail(config_.name);
    if (!name) return Fail(name.error());
    Dispatched d;
    d.program = &program;
    d.name = *name;
    d.source = config_.name;
    d.display_name = config_.display_name;
    if (d.stop_requested.get() == nullptr) return LastError();
    dispatched.store(&d);
    SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), &ServiceMain}, {nullptr, nullptr}};
    const bool ran = StartServiceCtrlDispatcherW(table) != FALSE;
    const DWORD dispatcher_error = ran ? 0 : GetLastError();
    dispatched.store(nullptr);
    if (d.error) return Fail(*d.error);
    if (!ran) return Fail(SystemMessage(dispatcher_error));
    return {};
  }

  Result<void> runInteractively(ServiceProgram& program) {
    Event stop;
    Event stopped;
    if (stop.get() == nullptr || stopped.get() == nullptr) return LastError();
    // The handler goes in before Start, so a Ctrl+C that comes while it runs is not lost.
    stop_requested.store(stop.get());
    program_stopped.store(stopped.get());
    if (!SetConsoleCtrlHandler(&OnConsoleControl, TRUE)) {
      stop_requested.store(nullptr);
      program_stopped.store(nullptr);
      return Fail("install console control handler: " + SystemMessage(GetLastError()));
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

  ServiceConfig config_;
};

}  // namespace

// The service control manager of Windows starts the service with its Environment value already
// set, and the values here are the same; Wine's does not, so the service reads them itself.
void AdoptRecordedEnvironment(const ServiceConfig& config) {
  auto name = Widen(config.name);
  if (!name) return;
  auto block =
      windows::RegistryValue(windows::ServiceKey(*name), L"Environment", RRF_RT_REG_MULTI_SZ);
  if (!block) return;
  for (std::size_t start = 0; start < block->size();) {
    std::size_t end = block->find(L'\0', start);
    if (end == std::wstring::npos) end = block->size();
    const std::wstring item = block->substr(start, end - start);
    // A name may itself start with "=" (the per-drive folders); the first "=" after it splits.
    const auto split = item.find(L'=', 1);
    if (split != std::wstring::npos) {
      _wputenv_s(item.substr(0, split).c_str(), item.substr(split + 1).c_str());
    }
    start = end + 1;
  }
}

Result<std::unique_ptr<ServiceControl>> NewServiceControl(ServiceConfig config) {
  return std::unique_ptr<ServiceControl>(std::make_unique<WindowsService>(std::move(config)));
}

}  // namespace nimbora::platform
