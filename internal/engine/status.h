#pragma once

#include <string>

namespace nimbora::engine {

// The record the local status API answers with. Members in JSON order.
struct Status {
  bool IsRegistered = false;
  bool IsConnected = false;
  std::string ProbeSerialNo;
  std::string ProbeVersion;
  std::string Uptime;
  friend bool operator==(const Status&, const Status&) = default;
};

// The status as of now, from the registration state and the agent's uptime only: it never
// touches the store, so it cannot fail or wait.
Status CurrentStatus();

// Compact JSON with the keys "isRegistered", "isConnected", "probeSerialNo", "probeVersion" and
// "uptime", in that order.
std::string ToJSON(const Status& status);

}  // namespace nimbora::engine
