/*
 * Checks that MetricOf fills in just as much of a target as the result's naming level allows. A
 * table pairs one failed and one successful result with the levels and compares whole metrics, so
 * a field filled in by mistake fails as surely as one left out. A default result closes the test
 * and must leave the metric untouched.
 */
#include "internal/engine/checks/check_result.h"

#include <gtest/gtest.h>

#include "internal/engine/checks/classify.h"

namespace nimbora::engine {
namespace {

TEST(MetricOf, NamesAsMuchOfTheTargetAsTheResultSays) {
  const Target target{"t-1", "port", "127.0.0.1", "80", "unused.test"};
  CheckResult failed;
  failed.status = 0;
  failed.error_code = kCodeConnectionRefused;
  failed.error_msg = "Connection refused";
  failed.timestamp = shared::UTCNow();
  CheckResult up;
  up.status = 1;
  up.rtt = 12;
  up.timestamp = shared::LocalNow();

  const struct {
    const char* label;
    CheckResult::Names names;
    const CheckResult& result;
    Metric want;
  } cases[] = {
      {"target, failed",
       CheckResult::Names::kTarget,
       failed,
       {"", "t-1", "127.0.0.1", 0, 0, "Connection refused", "CONNECTION_REFUSED", "port", "",
        failed.timestamp}},
      {"target, up",
       CheckResult::Names::kTarget,
       up,
       {"", "t-1", "127.0.0.1", 1, 12, "", "", "port", "", up.timestamp}},
      {"host only",
       CheckResult::Names::kHost,
       failed,
       {"", "", "127.0.0.1", 0, 0, "Connection refused", "CONNECTION_REFUSED", "", "",
        failed.timestamp}},
      {"nothing",
       CheckResult::Names::kNothing,
       up,
       {"", "", "", 1, 12, "", "", "", "", up.timestamp}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Rows share the two results by reference, so the level is set on a copy.
    CheckResult result = c.result;
    result.names = c.names;
    EXPECT_EQ(MetricOf(target, result), c.want);
  }
  EXPECT_EQ(MetricOf(target, CheckResult{}), Metric{});
}

}  // namespace
}  // namespace nimbora::engine
