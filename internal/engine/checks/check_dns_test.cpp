/*
 * Runs DNSCheck against local DNS responders and checks both the outcome and which server was
 * asked. A responder is given its answers before the lookup, the check is run to its end with
 * RunTask, and the query counts are read afterwards. Those counts show that the looked-up name
 * goes to the target's server and not to the machine's resolver.
 */
#include <gtest/gtest.h>

#include "internal/engine/checks/checks.h"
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

// The server goes into Host and the name to look up into FQDN, which DNSCheck passes to
// LookupHostVia in that order.
Target DnsTarget(std::string server, std::string fqdn) {
  return Target{"target-7", "dns", std::move(server), "", std::move(fqdn)};
}

TEST(DNSCheckTest, AsksTheTargetsServerOnPort53) {
  auto server = DnsResponder::StartOnPort53();
  if (!server) GTEST_SKIP() << "may not bind port 53";
  server->Answer("www.example.test", {"192.0.2.80"});
  server->Answer("v6only.example.test", {"2001:db8::80"});
  server->Answer("nodata.example.test", {});
  server->Fail("broken.example.test", DnsResponder::Reply::kServFail);
  server->Fail("silent.example.test", DnsResponder::Reply::kSilent);

  for (const char* fqdn : {"www.example.test", "v6only.example.test"}) {
    SCOPED_TRACE(fqdn);
    // DNSCheck keeps a reference to this temporary target, which lives until the full expression
    // ends, so RunTask has to finish the task inside it.
    ExpectUp(RunTask(DNSCheck(DnsTarget(server->address(), fqdn), Context::Background())), 5000ms);
  }
  EXPECT_GE(server->queries_for("www.example.test"), 1);

  const struct {
    std::string fqdn;
    std::string code;
    std::string message;
  } failures[] = {
      {"missing.example.test", "DNS_FAILURE", "DNS resolution failed"},
      {"nodata.example.test", "DNS_FAILURE", "DNS resolution failed"},
      {"broken.example.test", "DNS_FAILURE", "DNS server error"},
      {"silent.example.test", "TIMEOUT", "Request timed out"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.fqdn);
    // Each case gets a fresh 500 ms budget. The silent name uses it up and becomes TIMEOUT, while
    // the others are answered and keep their DNS_FAILURE code.
    auto [ctx, cancel] = runtime::WithTimeout(Context::Background(), 500ms);
    const CheckResult r = RunTask(DNSCheck(DnsTarget(server->address(), f.fqdn), ctx));
    cancel();
    ExpectFailed(r, f.code, f.message);
  }
}

TEST(DNSCheckTest, NeverFallsBackToTheMachinesResolver) {
  // The machine's resolver (here a responder of the test) knows the name; the target's server
  // does not exist, so the check fails.
  auto resolver = netio::testing::ScopedHostResolver::Start();
  ASSERT_TRUE(resolver);
  auto* machine = &resolver->dns();
  machine->Answer("known.example.test", {"192.0.2.1"});

  auto [ctx, cancel] = runtime::WithTimeout(Context::Background(), 3s);
  const CheckResult r = RunTask(
      DNSCheck(DnsTarget(DnsResponder::UnusedLoopbackAddress(), "known.example.test"), ctx));
  cancel();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error_code, "TIMEOUT");
  // The error code alone would not rule out a fallback; the zero count does, as this resolver
  // could have answered.
  EXPECT_EQ(machine->queries_for("known.example.test"), 0);
}

TEST(DNSCheckTest, ServerGivenByNameThatDoesNotResolve) {
  auto resolver = netio::testing::ScopedHostResolver::Start();
  ASSERT_TRUE(resolver);
  auto* machine = &resolver->dns();
  const CheckResult r =
      RunTask(DNSCheck(DnsTarget("ns.missing.test", "www.example.test"), Context::Background()));
  EXPECT_EQ(r.error_code, "DNS_FAILURE");
  EXPECT_EQ(r.error_msg, "DNS resolution failed");
  EXPECT_EQ(machine->queries_for("www.example.test"), 0);
}

}  // namespace
}  // namespace nimbora::engine
