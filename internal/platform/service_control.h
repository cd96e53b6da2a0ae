#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/shared/error.h"

namespace nimbora::platform {

// Variables, in order, that the installed service finds in its environment.
using ServiceEnvironment = std::vector<std::pair<std::string, std::string>>;

// What the agent registers with the operating system's service manager.
struct ServiceConfig {
  std::string name = "NimboraAgent";
  std::string display_name = "Nimbora Agent";
  std::string description = "Nimbora Network Monitoring Agent";
  // Handed to the installed service so that it runs as the installing process would; an error
  // instead when the settings given cannot be handed on, which fails the install.
  Result<ServiceEnvironment> environment;
};

// The body of the service: Start returns once the work is under way; Stop ends it.
struct ServiceProgram {
  virtual ~ServiceProgram() = default;
  [[nodiscard]] virtual Result<void> Start() = 0;
  [[nodiscard]] virtual Result<void> Stop() = 0;
};

// The agent's service as the operating system's service manager knows it, plus the running of
// its body. One backend per platform; a fake for tests.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  virtual const ServiceConfig& Config() const = 0;

  // Registers the service (and, where the platform has one, its event-log source). Fails with
  // "service <name> already exists" when it is registered already.
  [[nodiscard]] virtual Result<void> Install() = 0;
  // Fails with "service <name> is not installed" when it is not registered.
  [[nodiscard]] virtual Result<void> Uninstall() = 0;
  // Asks the manager to start the service; does not wait for it to run.
  [[nodiscard]] virtual Result<void> Start() = 0;
  // Asks the service to stop, then waits until it has stopped or the platform's kill time-out
  // has passed (the time-out is not an error).
  [[nodiscard]] virtual Result<void> Stop() = 0;
  // Stop as above, then Start; a failed stop ends it before the start.
  [[nodiscard]] virtual Result<void> Restart();

  // Runs the program until the service manager (or, interactively, Ctrl+C / SIGTERM) stops it:
  // Start, wait, Stop. Returns Start's error, else Stop's, else success.
  [[nodiscard]] virtual Result<void> Run(ServiceProgram& program) = 0;
};

// The backend of this platform. `program` is not needed until Run.
[[nodiscard]] Result<std::unique_ptr<ServiceControl>> NewServiceControl(ServiceConfig config = {});

// Sets, in this process, the settings recorded with the installed service, for a service manager
// that does not hand them to the service's process itself. Call before anything reads the
// environment, and only when running as that service.
void AdoptRecordedEnvironment(const ServiceConfig& config);

// Whether `arg` is one of the control verbs "install", "uninstall", "start", "stop", "restart"
// (exact, case-sensitive).
bool IsControlVerb(std::string_view arg);

// Carries out a control verb. A failure reads "Failed to <verb> <display name>: <cause>".
[[nodiscard]] Result<void> RunControlVerb(ServiceControl& control, std::string_view verb);

// Asks `is_stopped` every `interval` until it answers yes or `timeout` has passed; reaching the
// time-out is not an error, a failing query ends the wait with its error.
[[nodiscard]] Result<void> WaitUntilStopped(const std::function<Result<bool>()>& is_stopped,
                                            std::chrono::milliseconds timeout,
                                            std::chrono::milliseconds interval);

}  // namespace nimbora::platform
