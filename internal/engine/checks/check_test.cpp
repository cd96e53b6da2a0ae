#include "internal/engine/checks/check.h"

#include <gtest/gtest.h>

#include "internal/engine/checks/testing/attempt_testing.h"

namespace nimbora::engine {
namespace {

using runtime::Context;
using testing::RunAttempt;

// Types are compared byte for byte: none of these reaches a check, so nothing is sent.
TEST(PerformCheck, UnknownTypeIsReportedUnderTheHostAlone) {
  for (const char* type : {"Ping", "PORT", "", "icmp"}) {
    SCOPED_TRACE(type);
    const Target target{"t-9", type, "127.0.0.1", "80", "name.test"};
    const auto before = shared::LocalNow();
    const Metric m = MetricOf(target, RunAttempt(&performCheck, target, Context::Background()));
    EXPECT_GE(m.Timestamp.time, before.time);
    EXPECT_EQ(m.Timestamp.offset, before.offset);  // local time, not UTC
    Metric want;
    want.Host = "127.0.0.1";
    want.ErrorMsg = "Unknown target type";
    want.Timestamp = m.Timestamp;
    EXPECT_EQ(m, want);
  }
}

}  // namespace
}  // namespace nimbora::engine
