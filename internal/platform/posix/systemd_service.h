#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/platform/posix/command.h"
#include "internal/platform/service_control.h"

namespace nimbora::platform::posix {

using CommandRunner = std::function<Result<CommandResult>(const std::vector<std::string>& argv)>;

struct SystemdOptions {
  std::string unit_dir = "/etc/systemd/system";
  // Where packages put their units; a unit of the service there makes install refuse, so that
  // the machine does not get a second one in unit_dir, which would take its place.
  std::vector<std::string> package_unit_dirs = {"/usr/lib/systemd/system", "/lib/systemd/system"};
  // The program ExecStart names; the running program itself when empty.
  std::string executable;
  // Runs systemctl; RunCommand when empty.
  CommandRunner run_command;
  // systemd has no kill time-out setting of its own to read, so the usual 20 s plus 100 ms.
  std::chrono::milliseconds stop_timeout{20'100};
  std::chrono::milliseconds poll_interval{50};
};

// The agent as a systemd unit "<name>.service" in unit_dir, driven through systemctl.
class SystemdService final : public ServiceControl {
 public:
  explicit SystemdService(ServiceConfig config, SystemdOptions options = {});

  const ServiceConfig& Config() const override { return config_; }
  [[nodiscard]] Result<void> Install() override;
  [[nodiscard]] Result<void> Uninstall() override;
  [[nodiscard]] Result<void> Start() override;
  [[nodiscard]] Result<void> Stop() override;
  // Under systemd and interactively alike: Start, wait for SIGTERM or SIGINT, Stop.
  [[nodiscard]] Result<void> Run(ServiceProgram& program) override;

  std::string UnitName() const { return config_.name + ".service"; }
  std::string UnitPath() const;

 private:
  Result<CommandResult> systemctl(const std::vector<std::string>& args);
  Result<bool> isStopped();

  ServiceConfig config_;
  SystemdOptions options_;
};

// The unit file's text for the service, starting `executable` with no arguments and with the
// config's environment, then, when `environment_file` is given, the settings of that file where
// it exists (its values win). Fails with the environment's error, or for a path or setting that a
// unit file cannot carry (control characters).
[[nodiscard]] Result<std::string> SystemdUnitText(const ServiceConfig& config,
                                                  const std::string& executable,
                                                  const std::string& environment_file = {});

}  // namespace nimbora::platform::posix
