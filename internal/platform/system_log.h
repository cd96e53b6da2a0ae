#pragma once

#include <functional>
#include <string>

namespace nimbora::platform {

// Entries for the log that the system keeps of its services, where an administrator looks first
// when a service does not start: Windows shows no more than "error 1067" for it otherwise. The
// numbers are the entries' event identifiers.
enum class SystemEvent { kStarted = 1, kStopped = 2, kFailed = 3 };

// Writes one entry under the service's event-log source (registered by install) to Windows'
// Application log; failures pass, as nothing else could report them. Linux writes nothing here:
// systemd's journal keeps every start, stop and exit status of the unit already.
void WriteSystemLog(const std::string& source, SystemEvent event, const std::string& text);

// Where the entries go instead, for tests: Wine takes an entry without keeping it.
using SystemLogSink =
    std::function<void(const std::string& source, SystemEvent event, const std::string& text)>;
void SetSystemLogSinkForTesting(SystemLogSink sink);

}  // namespace nimbora::platform
