#include "internal/engine/cloud/uptime.h"

#include <fmt/format.h>

namespace nimbora::engine {
namespace {

// A function-local static cannot be read before it is set, whatever order other translation
// units initialise in; the namespace-scope copy below makes sure it is set while loading.
const std::chrono::steady_clock::time_point& startTime() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}

[[maybe_unused]] const auto fixed_at_load = startTime();

}  // namespace

std::chrono::steady_clock::time_point agentStartTime() { return startTime(); }

std::int64_t getAgentUptime() {
  const auto elapsed = std::chrono::steady_clock::now() - startTime();
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

std::string formatUptime(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const std::int64_t days = seconds / 86400;
  const std::int64_t hours = seconds % 86400 / 3600;
  const std::int64_t minutes = seconds % 3600 / 60;
  std::string text;
  if (days > 0) text += fmt::format("{}d ", days);
  if (hours > 0) text += fmt::format("{}h ", hours);
  text += fmt::format("{}m", minutes);
  return text;
}

}  // namespace nimbora::engine
