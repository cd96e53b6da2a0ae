/*
 * Joins a check's result with its target to form the metric to store.
 */
#include "internal/engine/checks/check_result.h"

#include <utility>

namespace nimbora::engine {

Metric MetricOf(const Target& target, CheckResult result) {
  Metric m;
  // A result marked kHost fills in the host alone, kTarget adds the ID and type, and kNothing
  // leaves all three empty.
  if (result.names != CheckResult::Names::kNothing) m.Host = target.Host;
  if (result.names == CheckResult::Names::kTarget) {
    m.TargetID = target.ID;
    m.TargetType = target.Type;
  }
  m.Status = result.status;
  m.RTT = result.rtt;
  m.ErrorMsg = std::move(result.error_msg);
  m.ErrorCode = result.error_code;
  m.Timestamp = result.timestamp;
  return m;
}

}  // namespace nimbora::engine
