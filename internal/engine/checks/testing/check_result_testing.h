#pragma once

// Expectations on what a check returns, whole, so that no field goes unchecked.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string_view>

#include "internal/engine/checks/check_result.h"
#include "internal/shared/timeutil.h"

namespace nimbora::engine {

inline void PrintTo(const CheckResult& r, std::ostream* os) {
  *os << "{names=" << static_cast<int>(r.names) << " status=" << static_cast<int>(r.status)
      << " rtt=" << r.rtt << " code=" << r.error_code << " msg=" << r.error_msg
      << " at=" << shared::FormatRFC3339(r.timestamp) << "}";
}

// A check that succeeded within `limit`: the target named, up, stamped.
inline void ExpectUp(const CheckResult& r, std::chrono::milliseconds limit) {
  EXPECT_GE(r.rtt, 0);
  EXPECT_LT(r.rtt, limit.count());
  EXPECT_FALSE(r.timestamp.IsZero());
  CheckResult want;
  want.names = CheckResult::Names::kTarget;
  want.status = 1;
  want.rtt = r.rtt;
  want.timestamp = r.timestamp;
  EXPECT_EQ(r, want);
}

// A check that failed as classified: the target named, down without a round trip, stamped.
inline void ExpectFailed(const CheckResult& r, std::string_view code, std::string_view message) {
  EXPECT_FALSE(r.timestamp.IsZero());
  CheckResult want;
  want.names = CheckResult::Names::kTarget;
  want.error_code = code;
  want.error_msg = message;
  want.timestamp = r.timestamp;
  EXPECT_EQ(r, want);
}

}  // namespace nimbora::engine
