#pragma once

// The collector's checks of request bodies: the call-home object and the metrics batch, each
// of exactly the agent's keys, in the agent's order, of the agent's types.

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/shared/error.h"

namespace nimbora::collector {

using Json = nlohmann::ordered_json;

// RFC 3339 with at most nine fraction digits and no trailing zero in the fraction.
bool IsWireTime(std::string_view text);

enum class Kind { kString, kBool, kNumber, kInteger, kTime };

struct Field {
  const char* name;
  Kind kind;
};

// Nothing when the value is an object with exactly these keys, in this order, of these types;
// otherwise what is wrong with it.
std::optional<std::string> CheckShape(const Json& value, std::initializer_list<Field> fields);

// One metric of a batch as received, checked.
struct ReceivedMetric {
  using Number = std::variant<std::int64_t, double>;
  std::string id;
  std::string target_id;
  std::string host;
  Number status;
  Number rtt;
  std::string error_msg;
  std::string error_code;
  std::string target_type;
  std::string location;
  std::string timestamp;
  friend bool operator==(const ReceivedMetric&, const ReceivedMetric&) = default;
};

// The most metrics one batch may hold.
inline constexpr std::size_t kMaxBatch = 250;

// Decodes and checks the JSON text of a metrics batch: an array of at most kMaxBatch objects,
// each with the ten metric keys in order, a non-empty "ID" and a valid time. The error says
// what is wrong ("body is not a JSON array", "batch of N metrics exceeds 250",
// "metric I: ...").
[[nodiscard]] Result<std::vector<ReceivedMetric>> DecodeMetricsBatch(std::string_view json);

namespace detail {
// The two decoders behind DecodeMetricsBatch, open to tests, which hold them to the same
// results. The direct one reads the agent's form in one pass and gives up (nothing) on any
// deviation, leaving the wording of the refusal to the general one.
std::optional<std::vector<ReceivedMetric>> DecodeMetricsDirect(std::string_view json);
Result<std::vector<ReceivedMetric>> DecodeMetricsGeneral(std::string_view json);
}  // namespace detail

}  // namespace nimbora::collector
