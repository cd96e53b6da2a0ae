#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace nimbora::platform::windows {

// The registry key, under the local machine, of the event-log source named like the service.
std::wstring EventLogSourceKey(const std::wstring& service_name);

// The registry key, under the local machine, that the service control manager keeps the
// service's record in.
std::wstring ServiceKey(const std::wstring& service_name);

// How long a stop waits for the service to report stopped, from the text of the system's kill
// time-out value (none when the value is missing), but never less than the agent itself may
// take to stop (kAgentStopTime).
std::chrono::milliseconds StopTimeout(const std::optional<std::wstring>& kill_timeout);

// The longest an agent's stop may take: its status API (5 s), its workers (3 s) and the drain of
// its store (2 s), with room to spare.
inline constexpr std::chrono::milliseconds kAgentStopTime{15'000};

// What the service control manager does when the service fails: restart it a minute later,
// and count failures afresh after a day.
inline constexpr std::chrono::minutes kRestartDelay{1};
inline constexpr std::chrono::hours kFailureReset{24};

}  // namespace nimbora::platform::windows
