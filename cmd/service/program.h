#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "internal/api/server.h"
#include "internal/engine/engine.h"
#include "internal/platform/service_control.h"
#include "internal/runtime/context.h"
#include "internal/runtime/loop.h"

namespace nimbora::service {

// What the service wrapper starts and stops: the engine's workers and the status API, all under
// one cancellable context.
class Program : public platform::ServiceProgram {
 public:
  Program(engine::Engine& engine, api::Server& server, runtime::EventLoop& loop)
      : engine_(engine), server_(server), loop_(loop) {}
  ~Program() override;

  // Creates the context and starts run on the event loop; returns at once.
  Result<void> Start() override;
  // Cancels the context and stops the API within 5 seconds, waits for the workers to end,
  // drains and closes the store, and writes "Nimbora Agent stopped"; returns the API's stop
  // result.
  Result<void> Stop() override;

 private:
  static constexpr std::chrono::seconds kWorkersStopLimit{3};
  static constexpr std::chrono::seconds kStoreDrainLimit{2};

  runtime::Task<void> run();

  engine::Engine& engine_;
  api::Server& server_;
  runtime::EventLoop& loop_;
  std::optional<runtime::Context> ctx_;
  runtime::CancelFunc cancel_;
  std::thread api_thread_;
  std::promise<void> ended_;  // set when run has ended
};

}  // namespace nimbora::service
