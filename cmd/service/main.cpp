#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/service/program.h"
#include "internal/api/server.h"
#include "internal/engine/engine.h"
#include "internal/engine/settings/settings.h"
#include "internal/engine/store/store.h"
#include "internal/native/native.h"
#include "internal/platform/data_folder.h"
#include "internal/platform/instance.h"
#include "internal/platform/memory.h"
#include "internal/platform/process.h"
#include "internal/platform/rights.h"
#include "internal/platform/runmode.h"
#include "internal/platform/service_control.h"
#include "internal/platform/system_log.h"
#include "internal/runtime/loop.h"
#include "internal/shared/log.h"
#include "internal/shared/paths.h"

namespace {

// Ends the process at once: nothing waits for the workers, and the store is left as the last
// committed write left it.
[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// A service that ends before it reports to the service manager leaves administrators no more
// than the manager's generic error; the reason goes to the system's log as well.
void ReportStartFailure(std::string_view text) {
  using namespace nimbora::platform;
  if (!RunningAsService()) return;
  const ServiceConfig config;
  WriteSystemLog(config.name, SystemEvent::kFailed,
                 config.display_name + " could not start: " + std::string(text));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nimbora;
  platform::TuneAllocator();
  platform::PrepareProcess();
  platform::ServiceConfig config;
  const bool verb = argc > 1 && platform::IsControlVerb(argv[1]);
  // From an ordinary user's console a verb would fail on the data folder or the service manager
  // with a text that does not say why; it is refused before it touches either.
  if (verb) {
    if (auto rights = platform::AdministratorRights(); !rights) {
      (void)native::WriteStandardStream(
          stderr, fmt::format("Failed to {} {}: {}\n", argv[1], config.display_name,
                              rights.error().message()));
      Exit(1);
    }
  }
  // Before anything reads the environment: the data folder and the collector settings may
  // come from the service's record.
  if (platform::RunningAsService()) platform::AdoptRecordedEnvironment(config);
  // Before the log, the database or the key in the data folder is opened: another user may
  // have prepared the folder for the service.
  auto guarded = platform::GuardDataFolder(shared::DataDirLocation());
  if (!guarded) {
    (void)native::WriteStandardStream(stderr, guarded.error().message() + "\n");
    ReportStartFailure(guarded.error().message());
    Exit(1);
  }
  const auto echo =
      platform::RunningAsService() ? shared::ConsoleEcho::kOff : shared::ConsoleEcho::kOn;
  if (auto logging = shared::InitLogging(echo); !logging) {
    (void)native::WriteStandardStream(stderr, logging.error().message() + "\n");
    Exit(1);
  }
  shared::SetFatalHook(&ReportStartFailure);
  NB_LOG("Nimbora Agent starting");
  if (*guarded) NB_LOG("{}", **guarded);
  auto store = engine::OpenDatabase(shared::GetDatabasePath());

  runtime::EventLoop loop;
  auto agent_engine = engine::New(store, loop.executor(), engine::LoadCollectorSettings());
  auto server = api::New([&engine = *agent_engine] { return engine.GetStatus(); });
  service::Program program(*agent_engine, *server, loop);

  config.environment = engine::SettingsForService();
  auto control = platform::NewServiceControl(std::move(config));
  if (!control) {
    NB_LOG("{}", control.error().message());
    ReportStartFailure(control.error().message());
    Exit(1);
  }

  if (verb) {
    auto done = platform::RunControlVerb(**control, argv[1]);
    if (!done) {
      NB_LOG("{}", done.error().message());
      Exit(1);
    }
    Exit(0);
  }

  // Only a running agent claims its place; the verbs above work beside one.
  auto instance = platform::LockInstance(shared::GetDataDir());
  if (!instance) {
    NB_LOG("{}", instance.error().message());
    ReportStartFailure(instance.error().message());
    Exit(1);
  }
  loop.Start();
  auto ran = (*control)->Run(program);
  if (!ran) {
    NB_LOG("{}", ran.error().message());
    Exit(1);
  }
  Exit(0);
}
