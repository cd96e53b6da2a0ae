#include "internal/engine/checks/check.h"

#include <gtest/gtest.h>

#include "internal/netio/testing/netio_testing.h"

namespace nimbora::engine {
namespace {

using netio::testing::RunTask;
using runtime::Context;

// Types are compared byte for byte: none of these reaches a check, so nothing is sent.
TEST(PerformCheck, UnknownTypeIsReportedUnderTheHostAlone) {
  for (const char* type : {"Ping", "PORT", "", "icmp"}) {
    SCOPED_TRACE(type);
    const Target target{"t-9", type, "127.0.0.1", "80", "name.test"};
    const auto before = shared::LocalNow();
    const Metric m = MetricOf(target, RunTask(performCheck(Context::Background(), target)));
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
