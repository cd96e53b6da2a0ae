/*
 * Runs PingCheck through its three outcomes: a context that has already ended, a run answered by
 * loopback, and a host name that can't be resolved. RunAttempt turns the sink's callback into a
 * returned result. The ping mode set by DetectPingMode is process-wide and stays in force for
 * later tests.
 */
#include <gtest/gtest.h>

#include "internal/engine/checks/checks.h"
#include "internal/engine/checks/testing/attempt_testing.h"
#include "internal/engine/checks/testing/check_result_testing.h"
#include "internal/netio/dns.h"
#include "internal/netio/testing/dns_responder_testing.h"
#include "internal/netio/testing/netio_testing.h"

namespace nimbora::engine {
namespace {

using namespace std::chrono_literals;
using netio::testing::DnsResponder;
using netio::testing::RunTask;
using runtime::Context;
using testing::RunAttempt;

Target PingTarget(std::string host) { return Target{"target-3", "ping", std::move(host), "", ""}; }

// Runs setPingMode against the address and returns what it wrote to the text log.
std::string DetectPingMode(const std::string& probe) {
  ::testing::internal::CaptureStdout();
  RunTask(setPingMode(probe));
  return ::testing::internal::GetCapturedStdout();
}

// An ended context starts no run: the sink gets a default CheckResult, which names no target and
// has no timestamp.
TEST(PingCheckTest, EndedContextGivesAnEmptyResult) {
  auto [ctx, cancel] = runtime::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(RunAttempt(&PingCheck, PingTarget("127.0.0.1"), ctx), CheckResult{});
}

TEST(PingCheckTest, PrivilegedModeIsDetectedAndUsed) {
  // Only the flag tells whether raw sockets are available, so it decides about the skip and the
  // log gives the reason.
  const std::string log = DetectPingMode("127.0.0.1");
  if (!pingModePrivileged()) GTEST_SKIP() << "no raw ICMP sockets here: " << log;
  EXPECT_NE(log.find("Privileged ping mode detected and will be used.\n"), std::string::npos)
      << log;

  // The check's context ends long before the run does; the run is not cut short.
  auto [ctx, cancel] = runtime::WithTimeout(Context::Background(), 50ms);
  // Three requests one second apart take about two seconds, some forty times the 50 ms budget.
  const CheckResult r = RunAttempt(&PingCheck, PingTarget("127.0.0.1"), ctx);
  cancel();
  // The bound applies to the average round trip, not to the length of the run.
  ExpectUp(r, 1000ms);
}

// None of these names resolves, so no echo request can be sent and the outcome doesn't depend on
// the ping mode.
TEST(PingCheckTest, FailedLookupsAreClassified) {
  auto resolver = netio::testing::ScopedHostResolver::Start();
  ASSERT_TRUE(resolver);
  auto& dns = resolver->dns();
  dns.Fail("servfail.test", DnsResponder::Reply::kServFail);
  dns.Fail("refused.test", DnsResponder::Reply::kRefused);
  const std::string unreachable = DnsResponder::UnusedLoopbackAddress();
  const struct {
    std::string host;
    std::string code;
    std::string message;
    std::string resolver;  // empty: the responder
  } cases[] = {
      {"gone.test", "DNS_FAILURE", "DNS resolution failed", ""},
      {"servfail.test", "DNS_FAILURE", "DNS server error", ""},
      {"refused.test", "DNS_FAILURE", "DNS server error", ""},
      {"any.test", "TIMEOUT", "Connection timed out", unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The server is set for each case because the choice outlasts the case that made it.
    ASSERT_TRUE(netio::SetHostResolverServer(c.resolver.empty() ? dns.server() : c.resolver));
    ExpectFailed(RunAttempt(&PingCheck, PingTarget(c.host), Context::Background()), c.code,
                 c.message);
  }
}

}  // namespace
}  // namespace nimbora::engine
