/*
 * Checks how setPingMode picks between raw and datagram ICMP sockets, and what PingCheck reports
 * under each. The isolated tests run in a private network, where kernel settings can be changed;
 * their bodies return an empty string on success or a description of what went wrong, which is
 * compared outside. The mode is a process-wide flag, so each body calls setPingMode before it runs
 * a check.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/engine/checks/checks.h"
#include "internal/engine/checks/testing/attempt_testing.h"
#include "internal/netio/dns.h"
#include "internal/netio/testing/dns_responder_testing.h"
#include "internal/netio/testing/netio_testing.h"
#include "internal/netio/testing/netns_testing_posix.h"

namespace nimbora::engine {
namespace {

using netio::testing::DnsResponder;
using netio::testing::InPrivateNetwork;
using netio::testing::RunTask;
using runtime::Context;
using testing::RunAttempt;

// A probe name that can't be resolved ends the detection before any socket is tried, and the log
// line shows which name was used.
TEST(PingMode, ProbeAddressComesFromTheEnvironment) {
  ::setenv("NIMBORA_PING_PROBE_ADDRESS", "no-such-probe.test", 1);
  auto resolver = netio::testing::ScopedHostResolver::Start();
  ASSERT_TRUE(resolver);
  auto* dns = &resolver->dns();
  ::testing::internal::CaptureStdout();
  // The variable is read inside the coroutine, so it has to stay set until RunTask returns.
  RunTask(setPingMode());
  const std::string log = ::testing::internal::GetCapturedStdout();
  ::unsetenv("NIMBORA_PING_PROBE_ADDRESS");
  EXPECT_NE(log.find("Failed to create pinger for mode detection: lookup no-such-probe.test on " +
                     dns->server() + ": no such host. Using unprivileged mode.\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(pingModePrivileged());
  EXPECT_EQ(dns->queries_for("no-such-probe.test"), 2);  // A and AAAA; nothing else was asked
}

// These run in a private network namespace (only loopback, settings of their own).

Target PingTarget(std::string host) { return Target{"target-3", "ping", std::move(host), "", ""}; }

// The status is promoted to int and so prints as a digit, not as a character. The code is a
// string_view, which needs a conversion before it can be joined.
std::string Describe(const CheckResult& r) {
  return "status=" + std::to_string(r.status) + " rtt=" + std::to_string(r.rtt) +
         " code=" + std::string(r.error_code) + " msg=" + r.error_msg;
}

TEST(PingModeIsolated, FailedPrivilegedProbeLeavesChecksUnprivileged) {
  auto outcome = InPrivateNetwork({netio::testing::kAllowDatagramPing}, [] {
    ::testing::internal::CaptureStdout();
    // No route to the probe address: the first request cannot be sent.
    RunTask(setPingMode("192.0.2.1"));
    const std::string log = ::testing::internal::GetCapturedStdout();
    if (log.find("Privileged ping not available: sendto: network is unreachable. Using "
                 "unprivileged mode.\n") == std::string::npos) {
      return "log: " + log;
    }
    if (pingModePrivileged()) return std::string("flag set");
    // With the flag false the check uses a datagram socket, which this namespace permits, so a
    // reply from loopback proves that the fallback works.
    const CheckResult r = RunAttempt(&PingCheck, PingTarget("127.0.0.1"), Context::Background());
    return r.status == 1 ? std::string() : Describe(r);
  });
  if (!outcome) GTEST_SKIP() << "no private network namespace";
  EXPECT_EQ(*outcome, "");
}

TEST(PingModeIsolated, UnprivilegedSocketForbiddenFailsTheCheck) {
  // The range "1 0" has its lower bound above its upper one and so is empty: no group may open a
  // datagram ICMP socket.
  auto outcome = InPrivateNetwork({{"/proc/sys/net/ipv4/ping_group_range", "1 0"}}, [] {
    ::testing::internal::CaptureStdout();
    // Detection fails here as well, which leaves the check with the unprivileged mode that the
    // kernel refuses.
    RunTask(setPingMode("192.0.2.1"));
    ::testing::internal::GetCapturedStdout();
    const CheckResult r = RunAttempt(&PingCheck, PingTarget("127.0.0.1"), Context::Background());
    return Describe(r) == "status=0 rtt=0 code=UNKNOWN_ERROR msg=Unknown error" ? std::string()
                                                                                : Describe(r);
  });
  if (!outcome) GTEST_SKIP() << "no private network namespace";
  EXPECT_EQ(*outcome, "");
}

// A run without replies still yields statistics, not an error. Its loss of 100 percent is above
// the limit of 50, so the status and time are zeroed while the code and message stay empty.
TEST(PingModeIsolated, SilentHostIsDownWithoutACode) {
  auto outcome = InPrivateNetwork({}, [] {
    ::testing::internal::CaptureStdout();
    RunTask(setPingMode("127.0.0.1"));
    ::testing::internal::GetCapturedStdout();
    if (!pingModePrivileged()) return std::string("privileged mode not detected");
    const auto& ignore = netio::testing::kIgnoreEchoV4;
    if (!netio::testing::WriteProcFile(ignore.path, ignore.value)) return std::string("sysctl");
    const auto started = runtime::Clock::now();
    const CheckResult r = RunAttempt(&PingCheck, PingTarget("127.0.0.1"), Context::Background());
    // The three requests go out within about two seconds, but with replies missing the run waits
    // for its full 5 s limit.
    if (runtime::Clock::now() - started < std::chrono::seconds(5)) {
      return std::string("ended before the run's limit");
    }
    // A host that is down still counts as checked, so the result names its target and carries a
    // time.
    if (Describe(r) != "status=0 rtt=0 code= msg=" || r.names != CheckResult::Names::kTarget ||
        r.timestamp.IsZero()) {
      return Describe(r);
    }
    return std::string();
  });
  if (!outcome) GTEST_SKIP() << "no private network namespace";
  EXPECT_EQ(*outcome, "");
}

}  // namespace
}  // namespace nimbora::engine
