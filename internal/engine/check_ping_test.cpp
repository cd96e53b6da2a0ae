/*
 * Runs PingCheck to its end with RunTask and compares the fields of the Metric it returns. Two
 * pieces of state outlive a single test body: the ping mode, which setPingMode decides and
 * pingModePrivileged reports, and the host resolver's server. A test therefore sets what it needs
 * before running the check.
 */
#include <gtest/gtest.h>

#include "internal/engine/checks.h"
#include "internal/netio/dns.h"
#include "internal/netio/dns_responder_testing.h"
#include "internal/netio/netio_testing.h"

namespace nimbora::engine {
namespace {

using namespace std::chrono_literals;
using netio::testing::DnsResponder;
using netio::testing::RunTask;
using runtime::Context;

Target PingTarget(std::string host) { return Target{"target-3", "ping", std::move(host), "", ""}; }

// Runs setPingMode against the address and returns what it wrote to the text log.
std::string DetectPingMode(const std::string& probe) {
  ::testing::internal::CaptureStdout();
  RunTask(setPingMode(probe));
  return ::testing::internal::GetCapturedStdout();
}

TEST(PingCheckTest, EndedContextGivesAnEmptyMetric) {
  auto [ctx, cancel] = runtime::WithCancel(Context::Background());
  // Cancelled before the check is created, so PingCheck starts with a context that has already
  // ended; the result must equal a default Metric, without even the target's ID or host.
  cancel();
  EXPECT_EQ(RunTask(PingCheck(PingTarget("127.0.0.1"), ctx)), Metric{});
}

TEST(PingCheckTest, PrivilegedModeIsDetectedAndUsed) {
  const std::string log = DetectPingMode("127.0.0.1");
  // The mode is only meaningful after the detection above has run; where it is unprivileged the
  // test skips, with the captured log as the reason.
  if (!pingModePrivileged()) GTEST_SKIP() << "no raw ICMP sockets here: " << log;
  EXPECT_NE(log.find("Privileged ping mode detected and will be used.\n"), std::string::npos)
      << log;

  // The check's context ends long before the run does; the run is not cut short.
  auto [ctx, cancel] = runtime::WithTimeout(Context::Background(), 50ms);
  const Metric m = RunTask(PingCheck(PingTarget("127.0.0.1"), ctx));
  cancel();
  EXPECT_EQ(m.Status, 1);
  EXPECT_GE(m.RTT, 0);
  EXPECT_LT(m.RTT, 1000);
  EXPECT_EQ(m.TargetID, "target-3");
  EXPECT_EQ(m.Host, "127.0.0.1");
  EXPECT_EQ(m.TargetType, "ping");
  EXPECT_EQ(m.ErrorCode, "");
  EXPECT_EQ(m.ErrorMsg, "");
  EXPECT_FALSE(m.Timestamp.IsZero());
}

TEST(PingCheckTest, UnresolvableHostIsADNSFailure) {
  auto dns = DnsResponder::Start("127.0.0.1", 0);
  ASSERT_TRUE(dns);
  ASSERT_TRUE(netio::SetHostResolverServer(dns->server()));
  const Metric m = RunTask(PingCheck(PingTarget("gone.test"), Context::Background()));
  EXPECT_EQ(m.Status, 0);
  EXPECT_EQ(m.ErrorCode, "DNS_FAILURE");
  EXPECT_EQ(m.ErrorMsg, "DNS resolution failed");
  EXPECT_EQ(m.TargetID, "target-3");
  EXPECT_EQ(m.Host, "gone.test");
  // The EXPECT checks above continue after a mismatch, so this reset is still reached.
  ASSERT_TRUE(netio::SetHostResolverServer(std::nullopt));
}

}  // namespace
}  // namespace nimbora::engine
