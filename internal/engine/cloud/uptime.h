#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace nimbora::engine {

// The moment the agent started, on the monotonic clock. Fixed while the program loads, so the
// uptime counts from process start rather than from the first caller.
std::chrono::steady_clock::time_point agentStartTime();

// Whole seconds since agentStartTime (the fraction is cut off); wall-clock changes do not count.
std::int64_t getAgentUptime();

// "1d 2h 3m" style: days and hours only when non-zero, minutes always, seconds never. A negative
// number counts as zero.
std::string formatUptime(std::int64_t seconds);

}  // namespace nimbora::engine
