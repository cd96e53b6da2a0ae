// Runs against the real service control manager (Wine's under the Windows test runner): each test
// registers a service of its own name, whose program is this test program, and removes it again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/service_control.h"
#include "internal/platform/windows/service_control.h"
#include "internal/platform/windows/win32.h"
#include "internal/shared/testing/scoped_env_testing.h"

namespace nimbora::platform {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using windows::SystemMessage;

// Never less than the agent's own stop time: Windows 10 and 11 say "5000".
TEST(WindowsStopTimeoutTest,
     KillTimeOutPlusAGraceOrTheUsualTwentySecondsButNeverLessThanTheAgentsStop) {
  struct Case {
    std::optional<std::wstring> value;
    std::chrono::milliseconds want;
  };
  // A readable value gets 100 ms on top, so 30000 gives 30,100 ms. 5000 would give 5,100 ms and 0
  // only 100 ms, so both are lifted to the floor of 15,000 ms. A value that is missing, empty, too
  // large or not digits throughout counts as unset and gives 20,000 + 100 ms.
  const Case cases[] = {
      {std::nullopt, 20'100ms}, {L"5000", 15'000ms},
      {L"0", 15'000ms},         {L"30000", 30'100ms},
      {L"", 20'100ms},          {L"abc", 20'100ms},
      {L"12s", 20'100ms},       {L" 5000", 20'100ms},
      {L"-5", 20'100ms},        {L"99999999999999999999999", 20'100ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows::StopTimeout(c.value), c.want)
        << (c.value ? std::string(c.value->begin(), c.value->end()) : "(missing)");
  }
}

// The process id keeps test programs running side by side apart, the counter the tests within one
// of them: process 4120 yields NimboraTest4120x0, then NimboraTest4120x1. The "x" keeps the two
// numbers from running together, as 12 and 3 would with 1 and 23.
std::string UniqueServiceName() {
  static std::atomic<int> next{0};
  return "NimboraTest" + std::to_string(GetCurrentProcessId()) + "x" + std::to_string(next++);
}

// Widens char by char, which is right for ASCII only; the names and arguments passed here are
// ASCII.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Holds a connection to the service manager for the length of a scope; the handle from get() must
// not be used after that.
class ScManager {
 public:
  // The two nulls mean this machine and its active service database. Full access needs
  // administrator rights; without them the handle is null, and opening a service through it fails
  // in turn.
  ScManager() : handle_(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {}
  ~ScManager() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

// The service as the manager reports it; empty when it cannot be opened.
struct Record {
  bool found = false;
  // Tells a service that does not exist from one that could not be opened for another reason; 0
  // when the open succeeded.
  DWORD open_error = 0;
  DWORD type = 0;
  DWORD start_type = 0;
  std::wstring command;
  std::wstring account;
  std::wstring dependencies;
  std::wstring display_name;
  std::wstring description;
  std::optional<bool> delayed_auto_start;  // none where the manager cannot tell (Wine's)
  // The recovery actions: each action's type and delay, the reset period, and whether a stop
  // with an error exit code counts as a failure; none where the manager keeps none.
  std::optional<std::vector<std::pair<int, DWORD>>> recovery;
  DWORD recovery_reset = 0;
  std::optional<bool> recovery_on_error_exit;
};

// Collects in one pass what the tests compare. A detail whose query fails keeps its default, so a
// missing feature of the manager does not spoil the rest of the record.
Record ReadRecord(const std::string& name) {
  Record record;
  ScManager manager;
  SC_HANDLE service = OpenServiceW(manager.get(), Wide(name).c_str(), SERVICE_QUERY_CONFIG);
  if (service == nullptr) {
    // Read at once, because closing the manager handle on the way out may overwrite the last
    // error.
    record.open_error = GetLastError();
    return record;
  }
  record.found = true;
  DWORD bytes = 0;
  // Called without a buffer, this fails by design and reports the bytes needed: the structure and
  // the strings it points to share one block.
  QueryServiceConfigW(service, nullptr, 0, &bytes);
  std::vector<unsigned char> buffer(bytes);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (QueryServiceConfigW(service, config, bytes, &bytes)) {
    record.type = config->dwServiceType;
    record.start_type = config->dwStartType;
    // Copied into the record, since the pointers lead into the buffer, which ends with this
    // function.
    record.command = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
    record.account = config->lpServiceStartName ? config->lpServiceStartName : L"";
    // The manager returns a list of null-terminated names, of which this keeps the first; that is
    // enough to tell "none" from "some".
    record.dependencies = config->lpDependencies ? config->lpDependencies : L"";
    record.display_name = config->lpDisplayName ? config->lpDisplayName : L"";
  }
  bytes = 0;
  QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &bytes);
  std::vector<unsigned char> text(bytes);
  auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(text.data());
  // The size stays 0 when the first query gave none, and the text pointer is null for a service
  // without a description; either leaves the field empty.
  if (bytes != 0 &&
      QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, text.data(), bytes, &bytes) &&
      description->lpDescription != nullptr) {
    record.description = description->lpDescription;
  }
  SERVICE_DELAYED_AUTO_START_INFO delayed{};
  if (QueryServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                           reinterpret_cast<BYTE*>(&delayed), sizeof delayed, &bytes)) {
    record.delayed_auto_start = delayed.fDelayedAutostart != FALSE;
  }
  bytes = 0;
  QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &bytes);
  std::vector<unsigned char> actions(bytes);
  auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(actions.data());
  if (bytes != 0 && QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, actions.data(),
                                         bytes, &bytes)) {
    // Set before the loop, so that a manager that answers with zero actions gives an empty list,
    // not "none".
    record.recovery.emplace();
    record.recovery_reset = failure->dwResetPeriod;
    for (DWORD i = 0; i < failure->cActions; ++i) {
      record.recovery->emplace_back(failure->lpsaActions[i].Type, failure->lpsaActions[i].Delay);
    }
  }
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
  if (QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                           reinterpret_cast<BYTE*>(&flag), sizeof flag, &bytes)) {
    record.recovery_on_error_exit = flag.fFailureActionsOnNonCrashFailures != FALSE;
  }
  // An open handle would keep a deleted service in the manager's database, and the tests that
  // uninstall would still find it.
  CloseServiceHandle(service);
  return record;
}

// The program Install is expected to register. The length returned leaves out the terminating
// null, so the string ends with the path itself.
std::wstring ThisProgram() {
  wchar_t path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  return std::wstring(path, n);
}

// Splits a registry multi-string at its nulls. "A=1", null, "B=2" gives two items, and one more
// null at the end adds nothing, as the next start is then the block's size. A second closing null
// would add an empty item, so the block must come without it.
std::vector<std::wstring> MultiStringItems(const std::wstring& block) {
  std::vector<std::wstring> items;
  for (std::size_t start = 0; start < block.size();) {
    auto end = block.find(L'\0', start);
    if (end == std::wstring::npos) end = block.size();
    items.push_back(block.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

// A key that cannot be opened for reading counts as absent, whatever the reason.
bool KeyExists(const std::wstring& key) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(opened);
  return true;
}

// Gives each test a control for a service of a new name, so that one test's leftovers cannot upset
// the next.
class WindowsServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.name = UniqueServiceName();
    config_.display_name = "Nimbora Test " + config_.name;
    // The second value holds a blank and backslashes, which must come back from the registry
    // unchanged.
    config_.environment = ServiceEnvironment{{"NIMBORA_COLLECTOR_URL", "https://127.0.0.1:8443"},
                                             {"NIMBORA_COLLECTOR_CA", "C:\\certs\\dev ca.pem"}};
    auto control = NewServiceControl(config_);
    ASSERT_TRUE(control);
    control_ = std::move(*control);
  }
  // The result is dropped on purpose: some tests have removed the service already or never
  // registered it, and the uninstall then fails.
  void TearDown() override { (void)control_->Uninstall(); }

  std::wstring SourceKey() const { return windows::EventLogSourceKey(Wide(config_.name)); }

  ServiceConfig config_;
  std::unique_ptr<ServiceControl> control_;
};

TEST_F(WindowsServiceControlTest, InstallRegistersTheRecordTheSettingsAndTheEventSource) {
  auto installed = control_->Install();
  ASSERT_TRUE(installed) << installed.error().message();

  const Record record = ReadRecord(config_.name);
  ASSERT_TRUE(record.found) << record.open_error;
  EXPECT_EQ(record.type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(record.start_type, static_cast<DWORD>(SERVICE_AUTO_START));
  // The path is registered in quotes, so that a folder name with a blank does not split it, and
  // with no arguments after it.
  EXPECT_TRUE(record.command == L"\"" + ThisProgram() + L"\"");
  EXPECT_TRUE(record.account == L"LocalSystem");
  EXPECT_TRUE(record.dependencies.empty());
  EXPECT_TRUE(record.display_name == Wide(config_.display_name));
  EXPECT_TRUE(record.description == L"Nimbora Network Monitoring Agent");
  // A manager that cannot tell counts as "not delayed" here.
  EXPECT_FALSE(record.delayed_auto_start.value_or(false));
  // Restarted a minute after a failure, a stop with an error exit code included, counted afresh
  // after a day. Wine's manager keeps no recovery actions: nothing to read back there.
  if (record.recovery && !record.recovery->empty()) {
    // The delay is in milliseconds, while the reset period below is in seconds: 24 x 60 x 60 =
    // 86,400.
    const std::pair<int, DWORD> restart{SC_ACTION_RESTART, 60'000};
    EXPECT_THAT(*record.recovery, ElementsAre(restart, restart, restart));
    EXPECT_EQ(record.recovery_reset, 24u * 60 * 60);
    EXPECT_EQ(record.recovery_on_error_exit, std::optional<bool>(true));
  } else {
    std::cout << "[ WINE     ] the service manager keeps no recovery actions to read back\n";
  }

  auto environment = windows::RegistryValue(windows::ServiceKey(Wide(config_.name)), L"Environment",
                                            RRF_RT_REG_MULTI_SZ);
  ASSERT_TRUE(environment) << environment.error().message();
  // One "NAME=value" item for each variable, in the order of the config.
  EXPECT_THAT(MultiStringItems(*environment),
              ElementsAre(L"NIMBORA_COLLECTOR_URL=https://127.0.0.1:8443",
                          L"NIMBORA_COLLECTOR_CA=C:\\certs\\dev ca.pem"));

  // The message file is stored unexpanded, for the event viewer to expand on the machine.
  auto message_file =
      windows::RegistryValue(SourceKey(), L"EventMessageFile", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND);
  ASSERT_TRUE(message_file) << message_file.error().message();
  EXPECT_TRUE(*message_file == L"%SystemRoot%\\System32\\EventCreate.exe");
  DWORD types = 0;
  DWORD bytes = sizeof types;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, SourceKey().c_str(), L"TypesSupported",
                         RRF_RT_REG_DWORD, nullptr, &types, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(types, static_cast<DWORD>(EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE |
                                      EVENTLOG_INFORMATION_TYPE));
}

// Why a verb failed; "(succeeded)" when it did not fail.
std::string FailureOf(const Result<void>& outcome) {
  return outcome ? "(succeeded)" : outcome.error().message();
}

TEST_F(WindowsServiceControlTest, VerbOutcomesAgainstTheManager) {
  const std::string name = config_.name;
  // The missing service is worded by the backend for Uninstall, but in the system's own text for
  // Start.
  EXPECT_EQ(FailureOf(control_->Uninstall()), "service " + name + " is not installed");
  EXPECT_EQ(FailureOf(control_->Start()), SystemMessage(ERROR_SERVICE_DOES_NOT_EXIST));

  ASSERT_TRUE(control_->Install());
  EXPECT_EQ(FailureOf(control_->Install()), "service " + name + " already exists");
  EXPECT_EQ(FailureOf(control_->Stop()), SystemMessage(ERROR_SERVICE_NOT_ACTIVE));
  // Restart passes on the error of its stop half, so an idle service is not started by it.
  EXPECT_EQ(FailureOf(control_->Restart()), SystemMessage(ERROR_SERVICE_NOT_ACTIVE));

  ASSERT_TRUE(control_->Uninstall());
  const Record gone = ReadRecord(name);
  EXPECT_FALSE(gone.found);
  // A deleted service leaves the database only when it is stopped and its last handle is closed,
  // so this also shows that Uninstall kept none open.
  EXPECT_EQ(gone.open_error, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_FALSE(KeyExists(SourceKey()));
  // Installable again once removed.
  ASSERT_TRUE(control_->Install());
}

TEST_F(WindowsServiceControlTest, AnEventSourceLeftBehindDoesNotStopTheInstall) {
  HKEY key = nullptr;
  // Plants the key as an earlier installation could have left it, with no service beside it.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, SourceKey().c_str(), 0, nullptr, 0, KEY_WRITE,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_TRUE(control_->Install());
  EXPECT_TRUE(ReadRecord(config_.name).found);
  ASSERT_TRUE(control_->Uninstall());
  // The key goes with the service even though this install did not create it.
  EXPECT_FALSE(KeyExists(SourceKey()));
}

TEST_F(WindowsServiceControlTest, SettingsThatCannotBeHandedOnFailTheInstallBeforeAnything) {
  config_.environment = Fail("NIMBORA_COLLECTOR_URL refused: not an https address");
  // The control from SetUp was made with the good settings, so a second one is made from the
  // changed config.
  auto control = NewServiceControl(config_);
  ASSERT_TRUE(control);
  auto installed = (*control)->Install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "NIMBORA_COLLECTOR_URL refused: not an https address");
  // Neither the service nor the event source may be there: the settings have to be checked before
  // the first change to the machine.
  EXPECT_FALSE(ReadRecord(config_.name).found);
  EXPECT_FALSE(KeyExists(SourceKey()));
}

TEST_F(WindowsServiceControlTest, TheServiceAdoptsTheSettingsRecordedAtInstall) {
  ASSERT_TRUE(control_->Install());
  shared::testing::ScopedEnv env;
  // Both variables first get values unlike the recorded ones, so the values found afterwards can
  // only come from the installed service's record. It also shows that the record wins over what is
  // already set.
  env.Set("NIMBORA_COLLECTOR_URL", "https://elsewhere.example");
  env.Set("NIMBORA_COLLECTOR_CA", "");
  AdoptRecordedEnvironment(config_);
  EXPECT_STREQ(std::getenv("NIMBORA_COLLECTOR_URL"), "https://127.0.0.1:8443");
  EXPECT_STREQ(std::getenv("NIMBORA_COLLECTOR_CA"), "C:\\certs\\dev ca.pem");
}

// The service's state and exit codes as the manager reports them; nothing if it cannot be read.
std::optional<SERVICE_STATUS_PROCESS> QueryStatus(const std::string& name) {
  ScManager manager;
  SC_HANDLE service = OpenServiceW(manager.get(), Wide(name).c_str(), SERVICE_QUERY_STATUS);
  if (service == nullptr) return std::nullopt;
  SERVICE_STATUS_PROCESS status{};
  DWORD bytes = 0;
  // The structure has a fixed size, so one call is enough, without asking for the length first.
  const bool read = QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                                         reinterpret_cast<BYTE*>(&status), sizeof status, &bytes);
  CloseServiceHandle(service);
  if (!read) return std::nullopt;
  return status;
}

// Looks up to 400 times, 50 ms apart, so it gives up after some 20 seconds. A failed query counts
// as "not yet", and a state that comes and goes between two looks can be missed.
bool WaitForState(const std::string& name, DWORD state) {
  for (int i = 0; i < 400; ++i) {
    const auto status = QueryStatus(name);
    if (status && status->dwCurrentState == state) return true;
    Sleep(50);
  }
  return false;
}

// A service that has just reported itself stopped may still have its process: until that is
// gone, the manager refuses another start as "already running".
Result<void> StartOnceThePreviousInstanceIsGone(ServiceControl& control) {
  // The refusal is recognised by the system's text, so Start has to pass that text on without
  // adding to it.
  const std::string busy = SystemMessage(ERROR_SERVICE_ALREADY_RUNNING);
  for (int attempt = 1;; ++attempt) {
    auto started = control.Start();
    // Only the "already running" refusal is tried again. Other errors come back at once, and so
    // does the hundredth refusal, after 99 pauses of 50 ms or about 5 seconds.
    if (started || attempt == 100 || started.error().message() != busy) return started;
    Sleep(50);
  }
}

// Installs once, then points the service at a helper program beside this one, which is told for
// each case which step to fail. Checks both what the manager reports and the log entries the
// helper leaves in a file.
TEST_F(WindowsServiceControlTest, TheManagerReportsTheExitCodeOfAFailedStartOrStop) {
  struct Case {
    const char* failing;
    DWORD win32_exit_code;
    // Carries a meaning only together with ERROR_SERVICE_SPECIFIC_ERROR: 1 for a failed start, 2
    // for a failed stop.
    DWORD service_exit_code;
    std::string entries;  // for the Application event log: identifier, source and text
  };
  const std::string source = config_.name + ": ";
  // In the entries 1 marks a start, 2 a stop and 3 a failure. A failed stop therefore leaves 1 and
  // 3 but no 2, and a failed start leaves 3 alone.
  const Case cases[] = {
      {"none", NO_ERROR, 0,
       "1 " + source + "Nimbora Agent started\n2 " + source + "Nimbora Agent stopped\n"},
      {"start", ERROR_SERVICE_SPECIFIC_ERROR, 1,
       "3 " + source + "Nimbora Agent could not start: start refused\n"},
      {"stop", ERROR_SERVICE_SPECIFIC_ERROR, 2,
       "1 " + source + "Nimbora Agent started\n3 " + source +
           "Nimbora Agent could not stop: stop refused\n"},
  };
  const std::filesystem::path entries =
      std::filesystem::temp_directory_path() / (config_.name + "-entries.txt");
  ASSERT_TRUE(control_->Install());
  std::wstring program = ThisProgram();
  // Keeps the folder with its last backslash and swaps the file name, so the helper must lie in
  // the same folder as this test program.
  program = program.substr(0, program.find_last_of(L'\\') + 1) + L"nimbora_failing_service.exe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    {
      // Lives in a block of its own, so that the manager connection is closed before the service
      // is started.
      ScManager manager;
      SC_HANDLE service =
          OpenServiceW(manager.get(), Wide(config_.name).c_str(), SERVICE_CHANGE_CONFIG);
      ASSERT_NE(service, nullptr) << SystemMessage(GetLastError());
      // Clears the entries of the previous case, which would otherwise mix with or pass for this
      // one's.
      std::filesystem::remove(entries);
      // The helper gets the service name, the step to fail and the file for its entries. Both
      // paths are quoted, as either may hold blanks.
      const std::wstring command = L"\"" + program + L"\" " + Wide(config_.name) + L" " +
                                   Wide(c.failing) + L" \"" + entries.wstring() + L"\"";
      // Only the command line changes; SERVICE_NO_CHANGE and the nulls leave the rest as Install
      // registered it.
      const bool changed =
          ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                               command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr) != FALSE;
      // Saved before the handle is closed, which may overwrite it. The check itself waits until
      // after the close, because a failing ASSERT leaves the test at once.
      const DWORD error = GetLastError();
      CloseServiceHandle(service);
      ASSERT_TRUE(changed) << SystemMessage(error);
    }
    // From the second case on, the process of the case before may still be ending.
    const auto started = StartOnceThePreviousInstanceIsGone(*control_);
    // Holds for the "start" case too: Start only asks the manager, and the program's failure shows
    // later in the exit code.
    ASSERT_TRUE(started) << started.error().message();
    // A service whose start fails has nothing to stop, and waiting for it to run would use up the
    // full time.
    if (std::string(c.failing) != "start") {
      ASSERT_TRUE(WaitForState(config_.name, SERVICE_RUNNING));
      ASSERT_TRUE(control_->Stop());
    }
    // Needed after Stop as well, since Stop also succeeds when its time-out runs out.
    ASSERT_TRUE(WaitForState(config_.name, SERVICE_STOPPED));
    const auto status = QueryStatus(config_.name);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->dwWin32ExitCode, c.win32_exit_code);
    EXPECT_EQ(status->dwServiceSpecificExitCode, c.service_exit_code);
    // Read as soon as the service counts as stopped, so the helper must have written its entries
    // before it reports that state.
    std::ifstream written(entries);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), c.entries);
  }
  std::filesystem::remove(entries);
}

}  // namespace
}  // namespace nimbora::platform
