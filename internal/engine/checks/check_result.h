#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/engine/store/records.h"

namespace nimbora::engine {

// What one attempt of a check decided. Thousands of checks wait at once, each holding this in
// several of its frames, so it carries only what the check finds; the target's fields join it in
// the metric made when it is saved.
struct CheckResult {
  // Which of the target's fields its metric names: none for a check that never started, only the
  // host for a type that no check knows, else its ID, host and type.
  enum class Names : std::uint8_t { kNothing, kHost, kTarget };

  Names names = Names::kNothing;
  std::int8_t status = 0;
  std::int64_t rtt = 0;  // milliseconds
  // One of the codes of classify.h, which live as long as the process, or empty.
  std::string_view error_code;
  std::string error_msg;
  Instant timestamp;
  friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

// The metric that stores the result of a check of the target.
Metric MetricOf(const Target& target, CheckResult result);

}  // namespace nimbora::engine
