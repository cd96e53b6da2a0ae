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
// time-out value (none when the value is missing).
std::chrono::milliseconds StopTimeout(const std::optional<std::wstring>& kill_timeout);

}  // namespace nimbora::platform::windows
