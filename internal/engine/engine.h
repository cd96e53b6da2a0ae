#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

#include "internal/engine/settings/settings.h"
#include "internal/engine/status.h"
#include "internal/engine/store/store.h"
#include "internal/runtime/context.h"
#include "internal/runtime/loop.h"

namespace nimbora::engine {

// The agent's working core: holds the store handle and, on Start, launches every background
// task under the given context. Stopping is cancelling that context.
class Engine {
 public:
  Engine(std::shared_ptr<Store> db, asio::any_io_executor executor, CollectorSettings collector,
         Timings timings = {});

  Status GetStatus() const;
  // Starts the workers on the event loop; the probe settings load finishes first. Never fails.
  runtime::Task<Result<void>> Start(runtime::Context ctx);
  // Returns once every worker started by Start has ended (they end at their next wait once
  // Start's context is cancelled; a check round first waits for its checks).
  runtime::Task<void> Stopped();
  // After the workers: what is still queued for the store runs for at most `limit`, then the
  // database is checkpointed and closed. Blocks; never on the event loop.
  void CloseStore(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<Store> db_;
  asio::any_io_executor executor_;
  CollectorSettings collector_;
  Timings timings_;
  runtime::WaitGroup workers_;
};

std::unique_ptr<Engine> New(std::shared_ptr<Store> db, asio::any_io_executor executor,
                            CollectorSettings collector, Timings timings = {});

// Starts, in order: retention, probe settings load (awaited), ping mode detection, call home,
// target download and the check round, each counted in `workers` until it ends.
runtime::Task<void> StartWorkers(runtime::Context ctx, std::shared_ptr<Store> db,
                                 CollectorSettings collector, Timings timings,
                                 runtime::WaitGroup& workers);

}  // namespace nimbora::engine
