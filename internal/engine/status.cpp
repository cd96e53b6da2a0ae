/*
 * Gathers the registration state, version and uptime into one record and writes such a record as
 * JSON text.
 */
#include "internal/engine/status.h"

#include <nlohmann/json.hpp>

#include "internal/engine/cloud/registration.h"
#include "internal/engine/cloud/uptime.h"
#include "internal/engine/cloud/version.h"

namespace nimbora::engine {

Status CurrentStatus() {
  Status status;
  status.IsRegistered = probeIsRegistered();
  status.IsConnected = probeIsConnected();
  status.ProbeSerialNo = probeSerialNo();
  status.ProbeVersion = std::string(kAgentVersion);
  status.Uptime = formatUptime(getAgentUptime());
  return status;
}

std::string ToJSON(const Status& status) {
  // The ordered variant keeps keys in the order they are inserted, where plain nlohmann::json
  // would sort them by name. The order of the assignments below is therefore the order in the
  // reply.
  nlohmann::ordered_json json;
  namespace key = shared::status_json;
  json[key::kIsRegistered] = status.IsRegistered;
  json[key::kIsConnected] = status.IsConnected;
  json[key::kProbeSerialNo] = status.ProbeSerialNo;
  json[key::kProbeVersion] = status.ProbeVersion;
  json[key::kUptime] = status.Uptime;
  // Invalid UTF-8 becomes U+FFFD instead of an exception: the reply must always be complete.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace nimbora::engine
