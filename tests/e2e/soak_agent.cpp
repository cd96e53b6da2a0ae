// The agent's engine as a process of its own, with periods short enough for a soak test to run
// many rounds in seconds: the same start-up as the agent (text log, store, workers) without the
// service wrapper and the status API. It also keeps a record, in its own database, of every
// metric row that was inserted or deleted, written by triggers in the very transaction that
// inserts or deletes the row, so a kill can never separate the record from the change.
// Ends on SIGINT or SIGTERM; the soak test mostly ends it with SIGKILL. With --no-record it
// keeps no such record, for tests whose store must hold nothing but the agent's own writes.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "internal/engine/engine.h"
#include "internal/engine/settings/settings.h"
#include "internal/engine/store/store.h"
#include "internal/runtime/context.h"
#include "internal/runtime/loop.h"
#include "internal/shared/log.h"
#include "internal/shared/paths.h"

namespace {

using namespace std::chrono_literals;
using namespace nimbora;

// Times are whole seconds in the form the development collector stores its receipt times in,
// so the two compare as text.
constexpr std::string_view kRecordSchema[] = {
    "CREATE TABLE IF NOT EXISTS soak_inserted (id TEXT PRIMARY KEY, target_id TEXT, at TEXT)",
    "CREATE TABLE IF NOT EXISTS soak_deleted (id TEXT PRIMARY KEY, at TEXT)",
    "CREATE TRIGGER IF NOT EXISTS soak_record_insert AFTER INSERT ON metrics BEGIN "
    "INSERT INTO soak_inserted (id, target_id, at) "
    "VALUES (NEW.id, NEW.target_id, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')); END",
    "CREATE TRIGGER IF NOT EXISTS soak_record_delete AFTER DELETE ON metrics BEGIN "
    "INSERT INTO soak_deleted (id, at) "
    "VALUES (OLD.id, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')); END",
};

engine::Timings SoakTimings() {
  engine::Timings timings;
  // Nothing of a soak run is a day old; a retention pass every second shows that it stays so
  // whatever the wall clock does.
  timings.retention_period = 1s;
  timings.call_home_period = 2s;
  timings.download_period = 300ms;
  timings.check_period = 400ms;
  timings.retry_pause = 50ms;
  timings.batch_pause = 50ms;
  return timings;
}

[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  const bool record = !(argc > 1 && std::string_view(argv[1]) == "--no-record");
  // Blocked before any thread starts, so that every thread inherits the mask and the signals
  // wait for sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (auto logging = shared::InitLogging(shared::ConsoleEcho::kOn); !logging) {
    std::fprintf(stderr, "%s\n", logging.error().message().c_str());
    Exit(1);
  }
  NB_LOG("Nimbora soak agent starting");
  auto store = engine::OpenDatabase(shared::GetDatabasePath());
  for (const std::string_view sql : kRecordSchema) {
    if (!record) break;
    engine::StoreJob<void> job = [sql](engine::Db& db) -> Result<void> {
      auto done = db.Exec(sql);
      if (!done) return Fail(done.error());
      return {};
    };
    if (auto done = store->RunSync<void>(runtime::Context::Background(), std::move(job)); !done) {
      NB_LOG("soak record schema: {}", done.error().message());
      Exit(1);
    }
  }

  runtime::EventLoop loop;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  loop.Start();
  runtime::WaitGroup workers(loop.executor());
  runtime::Spawn(
      loop.executor(),
      engine::StartWorkers(ctx, store, engine::LoadCollectorSettings(), SoakTimings(), workers),
      "workers");

  int received = 0;
  sigwait(&stop_signals, &received);
  NB_LOG("Nimbora soak agent stopping");
  cancel();
  // The workers end at their next wait; nothing here depends on them having ended.
  std::this_thread::sleep_for(200ms);
  Exit(0);
}
