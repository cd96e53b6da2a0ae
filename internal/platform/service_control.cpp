/*
 * Turns a command-line word into a call on a ServiceControl and offers a polling wait for a
 * service to stop. RunControlVerb picks the action, then words a failure with the verb and the
 * display name around the action's own error. Restart is built from the backend's own Stop and
 * Start, and no state is kept between calls.
 */
#include "internal/platform/service_control.h"

#include <fmt/format.h>

#include <array>
#include <thread>

namespace nimbora::platform {

Result<void> ServiceControl::Restart() {
  if (auto stopped = Stop(); !stopped) return stopped;
  return Start();
}

bool IsControlVerb(std::string_view arg) {
  constexpr std::array<std::string_view, 5> kVerbs = {"install", "uninstall", "start", "stop",
                                                      "restart"};
  for (const auto verb : kVerbs) {
    if (arg == verb) return true;
  }
  return false;
}

Result<void> RunControlVerb(ServiceControl& control, std::string_view verb) {
  Result<void> result;
  if (verb == "install") {
    result = control.Install();
  } else if (verb == "uninstall") {
    result = control.Uninstall();
  } else if (verb == "start") {
    result = control.Start();
  } else if (verb == "stop") {
    result = control.Stop();
  } else if (verb == "restart") {
    result = control.Restart();
  } else {
    // Goes through the wrapping below as well: "run" reads "Failed to run Nimbora Agent: unknown
    // action run".
    result = Fail(fmt::format("unknown action {}", verb));
  }
  if (!result) {
    return Fail(
        Wrap(fmt::format("Failed to {} {}", verb, control.Config().display_name), result.error()));
  }
  return {};
}

Result<void> WaitUntilStopped(const std::function<Result<bool>()>& is_stopped,
                              std::chrono::milliseconds timeout,
                              std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Asked before the clock is looked at, so even a zero time-out makes one query. With 25 ms and
    // an interval of 10 ms the queries fall near 0, 10, 20 and 25 ms, the last sleep being cut at
    // the deadline.
    auto stopped = is_stopped();
    if (!stopped) return Fail(stopped.error());
    if (*stopped) return {};
    const auto now = std::chrono::steady_clock::now();
    // Success here does not prove a stop; a caller that must know has to query again.
    if (now >= deadline) return {};
    // A sleep that wakes early (under Wine it wakes within a fraction of a millisecond) goes
    // back to sleep instead of polling again.
    const auto next = std::min(now + interval, deadline);
    for (auto t = now; t < next; t = std::chrono::steady_clock::now()) {
      std::this_thread::sleep_for(next - t);
    }
  }
}

}  // namespace nimbora::platform
