/*
 * Plays a service manager in memory, with the installed and running flags as its whole state. Each
 * verb is recorded before it is checked, so refused calls show up in the list too. A scripted
 * error leaves the flags unchanged. Run uses neither flag: it blocks its caller until another
 * thread calls RequestStop.
 */
#include "internal/platform/testing/fake_service_control.h"

#include <fmt/format.h>

namespace nimbora::platform::fake {

Result<void> FakeServiceControl::requireInstalled() const {
  if (!installed) return Fail(fmt::format("service {} is not installed", config_.name));
  return {};
}

Result<void> FakeServiceControl::Install() {
  calls.emplace_back("install");
  if (installed) return Fail(fmt::format("service {} already exists", config_.name));
  if (install_error) return Fail(*install_error);
  installed = true;
  return {};
}

Result<void> FakeServiceControl::Uninstall() {
  calls.emplace_back("uninstall");
  if (auto ok = requireInstalled(); !ok) return ok;
  installed = false;
  // A running service may be uninstalled directly; clearing the flag keeps a removed service from
  // counting as running.
  running = false;
  return {};
}

Result<void> FakeServiceControl::Start() {
  calls.emplace_back("start");
  if (auto ok = requireInstalled(); !ok) return ok;
  if (start_error) return Fail(*start_error);
  if (running) return Fail("An instance of the service is already running.");
  running = true;
  return {};
}

Result<void> FakeServiceControl::Stop() {
  calls.emplace_back("stop");
  if (auto ok = requireInstalled(); !ok) return ok;
  if (stop_error) return Fail(*stop_error);
  if (!running) return Fail("The service has not been started.");
  running = false;
  return {};
}

Result<void> FakeServiceControl::Run(ServiceProgram& program) {
  calls.emplace_back("run");
  if (auto started = program.Start(); !started) return started;
  {
    std::unique_lock lock(mu_);
    // The flag is tested before waiting, so a request that arrives before Run gets here is not
    // lost.
    cv_.wait(lock, [&] { return stop_requested_; });
  }
  return program.Stop();
}

void FakeServiceControl::RequestStop() {
  {
    std::lock_guard lock(mu_);
    stop_requested_ = true;
  }
  cv_.notify_all();
}

}  // namespace nimbora::platform::fake
