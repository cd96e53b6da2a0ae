#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/service_control.h"

namespace nimbora::platform::fake {

// An in-memory service manager holding one service. Fields may be set by a test before use.
class FakeServiceControl final : public ServiceControl {
 public:
  explicit FakeServiceControl(ServiceConfig config = {}) : config_(std::move(config)) {}

  const ServiceConfig& Config() const override { return config_; }
  [[nodiscard]] Result<void> Install() override;
  [[nodiscard]] Result<void> Uninstall() override;
  [[nodiscard]] Result<void> Start() override;
  [[nodiscard]] Result<void> Stop() override;
  // Start, wait for RequestStop, Stop.
  [[nodiscard]] Result<void> Run(ServiceProgram& program) override;

  // What the service manager would send on a stop request or shutdown. Safe from any thread.
  void RequestStop();

  bool installed = false;
  bool running = false;
  std::optional<Error> install_error;  // e.g. the event-log source cannot be registered
  std::optional<Error> start_error;    // the manager refuses to start the service
  std::optional<Error> stop_error;     // the manager refuses the stop control
  std::vector<std::string> calls;      // "install", "uninstall", "start", "stop", "run"

 private:
  Result<void> requireInstalled() const;

  ServiceConfig config_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_requested_ = false;
};

}  // namespace nimbora::platform::fake
