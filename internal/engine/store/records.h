#pragma once

#include <cstdint>
#include <string>

#include "internal/shared/timeutil.h"

namespace nimbora::engine {

using shared::Instant;

// One watched target, as the collector assigned it (table targets).
struct Target {
  std::string ID;
  std::string Type;  // "ping", "port", "http" or "dns"
  std::string Host;
  std::string Port;
  std::string FQDN;
  friend bool operator==(const Target&, const Target&) = default;
};

// One finished check not yet accepted by the collector (table metrics).
struct Metric {
  std::string ID;
  std::string TargetID;
  std::string Host;
  std::int8_t Status = 0;
  std::int64_t RTT = 0;  // milliseconds
  std::string ErrorMsg;
  std::string ErrorCode;
  std::string TargetType;
  std::string Location;
  Instant Timestamp;
  friend bool operator==(const Metric&, const Metric&) = default;
};

// This agent's registration record (table probes). The live fields are filled for each call
// home and never stored.
struct Probe {
  std::string ID;
  std::string SerialNo;
  bool IsRegistered = false;
  std::string PrivateIP;
  std::string Architecture;
  std::string OS;
  std::int64_t Uptime = 0;
  std::string Hostname;
  std::string Version;
  std::string Timezone;
  Instant SentAt;
  Instant CreatedAt;
};

// One recorded event (table agent_logs).
struct AgentLog {
  std::string ID;
  std::string Level;
  std::string Component;
  std::string Message;
  std::string Metadata;
  Instant CreatedAt;
};

}  // namespace nimbora::engine
