/*
 * Ties the store, the collector settings and the timings to the background workers that use them.
 * Start hands these to StartWorkers, which spawns each worker into the wait group that Stopped
 * later waits on.
 */
#include "internal/engine/engine.h"

#include "internal/engine/checks/checks.h"
#include "internal/engine/cloud/probe.h"
#include "internal/engine/store/retention.h"
#include "internal/engine/worker.h"
#include "internal/shared/log.h"

namespace nimbora::engine {

// workers_ is built from the member executor_, as the parameter has been moved from by then;
// executor_ must therefore stay declared before workers_.
Engine::Engine(std::shared_ptr<Store> db, asio::any_io_executor executor,
               CollectorSettings collector, Timings timings)
    : db_(std::move(db)),
      executor_(std::move(executor)),
      collector_(std::move(collector)),
      timings_(timings),
      workers_(executor_) {}

std::unique_ptr<Engine> New(std::shared_ptr<Store> db, asio::any_io_executor executor,
                            CollectorSettings collector, Timings timings) {
  return std::make_unique<Engine>(std::move(db), std::move(executor), std::move(collector),
                                  timings);
}

Status Engine::GetStatus() const { return CurrentStatus(); }

// Completes once the workers are spawned, not when they end, and its result is always success.
runtime::Task<Result<void>> Engine::Start(runtime::Context ctx) {
  co_await StartWorkers(std::move(ctx), db_, collector_, timings_, workers_);
  co_return Result<void>{};
}

runtime::Task<void> Engine::Stopped() { co_await workers_.Wait(); }

void Engine::CloseStore(std::chrono::milliseconds limit) { db_->Close(limit); }

// The wait group is taken by reference and its address goes to every Spawn, so it must outlive the
// workers.
runtime::Task<void> StartWorkers(runtime::Context ctx, std::shared_ptr<Store> db,
                                 CollectorSettings collector, Timings timings,
                                 runtime::WaitGroup& workers) {
  auto executor = co_await asio::this_coro::executor;
  NB_LOG("Starting workers");
  runtime::Spawn(executor, StartLogCleanupWorker(ctx, *db, timings.retention_period), "retention",
                 &workers);
  // Awaited here, so the workers below start only after this step has finished; log retention is
  // already spawned and does not wait for it.
  co_await loadProbeSettings(ctx, db);
  runtime::Spawn(executor, setPingMode(), "ping mode", &workers);
  runtime::Spawn(executor, probeCallHomeWorker(ctx, db, collector, timings), "call home", &workers);
  runtime::Spawn(executor, downloadTargetsWorker(ctx, db, collector, timings), "download",
                 &workers);
  runtime::Spawn(executor, checkTargetsWorker(ctx, db, collector, timings), "check round",
                 &workers);
}

}  // namespace nimbora::engine
