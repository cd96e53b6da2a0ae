#pragma once

#include <string>

namespace nimbora::shared {

// The agent's status as the local status API answers with it and the console reads it: one
// record and one set of JSON names for both sides, which link nothing of each other.
// Members in the order of the JSON form.
struct StatusRecord {
  bool IsRegistered = false;
  bool IsConnected = false;
  std::string ProbeSerialNo;
  std::string ProbeVersion;
  std::string Uptime;
  friend bool operator==(const StatusRecord&, const StatusRecord&) = default;
};

// The JSON names of the members, in the same order.
namespace status_json {
inline constexpr char kIsRegistered[] = "isRegistered";
inline constexpr char kIsConnected[] = "isConnected";
inline constexpr char kProbeSerialNo[] = "probeSerialNo";
inline constexpr char kProbeVersion[] = "probeVersion";
inline constexpr char kUptime[] = "uptime";
}  // namespace status_json

}  // namespace nimbora::shared
