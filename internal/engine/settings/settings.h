#pragma once

#include <chrono>
#include <string>

#include "internal/platform/service_control.h"
#include "internal/shared/error.h"

namespace nimbora::engine {

// The collector the agent reports to, read once at start from the environment.
struct CollectorSettings {
  std::string base_url;  // empty when the configured address was refused
  std::string ca_file;   // extra PEM trust anchor; empty for the system roots only
};

inline constexpr const char* kDefaultCollectorURL = "https://collector.nimbora.example";

// Checks that `url` is an https origin (scheme, host, optional port; nothing else) and gives
// it without a trailing slash.
Result<std::string> NormalizeCollectorURL(const std::string& url);

// Reads NIMBORA_COLLECTOR_URL and NIMBORA_COLLECTOR_CA and writes each once to the text log.
// A refused address is logged and left empty: the agent goes on with its local work.
CollectorSettings LoadCollectorSettings();

// This process's settings as an installed service must be given them to run as this process
// does: the program-data folder and the collector settings set in the environment, the address
// normalised and the paths made absolute (a service starts in a folder of its own). Fails when
// NIMBORA_COLLECTOR_URL is set but refused.
Result<platform::ServiceEnvironment> SettingsForService();

// Periods and limits of the workers; tests shorten them.
struct Timings {
  std::chrono::milliseconds retention_period{std::chrono::hours(1)};
  std::chrono::milliseconds call_home_period{std::chrono::seconds(30)};
  std::chrono::milliseconds download_period{std::chrono::seconds(30)};
  std::chrono::milliseconds check_period{std::chrono::seconds(30)};
  std::chrono::milliseconds retry_pause{std::chrono::seconds(1)};
  std::chrono::milliseconds batch_pause{std::chrono::seconds(2)};
};

}  // namespace nimbora::engine
