/*
 * Runs both kinds of lookup to completion against DNS responders on loopback, which tests load
 * with replies by name before asking. LookupHostVia is told its server and port, while LookupHost
 * follows the setting made by SetHostResolverServer, which outlives a single call. Failures are
 * compared as whole texts, server and port included, because classification reads the wording. The
 * responder's counts of queries and source ports show what really went over the wire, which the
 * results alone cannot.
 */
#include "internal/netio/dns.h"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "internal/netio/testing/dns_responder_testing.h"
#include "internal/netio/testing/netio_testing.h"

namespace nimbora::netio {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;
using runtime::Context;
using testing::DnsResponder;
using testing::RunTask;

// A success gives an empty text, so comparing with an expected failure also fails when the lookup
// unexpectedly succeeds.
std::string Text(const Result<Addresses>& r) { return r ? std::string() : r.error().message(); }

// Gives every test its own responder and the options that lead to it. Tests adjust options_ before
// calling Lookup, which passes them on as they stand at that moment.
class StubLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_ = DnsResponder::Start("127.0.0.1", 0);
    ASSERT_TRUE(dns_);
    // Port 0 above leaves the choice to the system, so the real port is known only once the
    // responder runs.
    options_.port = dns_->port();
    // With one try of 100 ms a silent server costs a test about 0.1 s; the defaults would wait 2 s
    // and then 4 s.
    options_.try_timeout = 100ms;
    options_.tries = 1;
  }
  Result<Addresses> Lookup(const std::string& name, Context ctx = Context::Background()) {
    return RunTask(LookupHostVia(ctx, "127.0.0.1", name, options_));
  }
  std::unique_ptr<DnsResponder> dns_;
  StubResolverOptions options_;
};

TEST_F(StubLookup, AnswersAndFailuresAreWordedForClassification) {
  dns_->Answer("v4.test", {"192.0.2.10", "192.0.2.11"});
  dns_->Answer("v6.test", {"2001:db8::1"});
  // A name that exists without addresses must read the same as missing.test, which is deliberately
  // never registered here.
  dns_->Answer("empty.test", {});
  dns_->Fail("servfail.test", DnsResponder::Reply::kServFail);
  dns_->Fail("refused.test", DnsResponder::Reply::kRefused);
  dns_->Fail("silent.test", DnsResponder::Reply::kSilent);
  const std::string on = " on 127.0.0.1:" + std::to_string(dns_->port()) + ": ";

  auto v4 = Lookup("v4.test");
  ASSERT_TRUE(v4) << Text(v4);
  // Comparing whole vectors pins the order of the addresses as well as their values.
  EXPECT_EQ(
      *v4, (Addresses{asio::ip::make_address("192.0.2.10"), asio::ip::make_address("192.0.2.11")}));
  // Asked in other letter case than it was registered. The name has only an IPv6 address, so one
  // family without an answer must not fail the lookup.
  auto v6 = Lookup("V6.Test");
  ASSERT_TRUE(v6) << Text(v6);
  EXPECT_EQ(*v6, Addresses{asio::ip::make_address("2001:db8::1")});

  const struct {
    std::string name;
    std::string text;
  } failures[] = {
      {"missing.test", "lookup missing.test" + on + "no such host"},
      {"empty.test", "lookup empty.test" + on + "no such host"},
      {"servfail.test", "lookup servfail.test" + on + "server misbehaving"},
      {"refused.test", "lookup refused.test" + on + "server misbehaving"},
      {"silent.test", "lookup silent.test" + on + "i/o timeout"},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(Text(Lookup(f.name)), f.text);
  }
}

TEST_F(StubLookup, LocalhostNamesAreAnsweredWithoutTheServer) {
  // Covers the plain name, mixed case with the final dot, and a name below localhost.
  for (const char* name : {"localhost", "LocalHost.", "app.localhost"}) {
    auto r = Lookup(name);
    ASSERT_TRUE(r) << Text(r);
    EXPECT_EQ(r->front(), asio::ip::make_address("127.0.0.1"));
  }
  // The right address alone would not prove the rule; the count shows that the server was never
  // asked.
  EXPECT_EQ(dns_->queries(), 0);
}

TEST_F(StubLookup, ContextEndsASilentExchange) {
  dns_->SetDefault(DnsResponder::Reply::kSilent);
  // Far longer than the context's 100 ms, so only the context can end this lookup.
  options_.try_timeout = 10s;
  auto [ctx, cancel] = runtime::WithTimeout(Context::Background(), 100ms);
  const auto started = Clock::now();
  EXPECT_EQ(Text(Lookup("slow.test", ctx)),
            "lookup slow.test on 127.0.0.1:" + std::to_string(dns_->port()) +
                ": context deadline exceeded");
  // The bound lies between the context's 100 ms and the try's 10 s: generous for a slow machine,
  // yet missed if the lookup waits out its try.
  EXPECT_LT(Clock::now() - started, 5s);
  cancel();

  auto [done, cancel_done] = runtime::WithCancel(Context::Background());
  cancel_done();
  // The first lookup may already have raised the count, so the check is for no change and not for
  // zero.
  const int before = dns_->queries();
  EXPECT_EQ(Text(Lookup("slow.test", done)),
            "lookup slow.test on 127.0.0.1:" + std::to_string(dns_->port()) + ": context canceled");
  EXPECT_EQ(dns_->queries(), before);  // nothing sent under an ended context
}

// Lookups at the same time share one channel to their server; one of them ending early leaves
// the others running, and the answer it no longer waits for is dropped.
TEST_F(StubLookup, ConcurrentLookupsShareAChannelAndEndOnTheirOwn) {
  dns_->Answer("a.test", {"192.0.2.1"});
  dns_->Answer("b.test", {"192.0.2.2"});
  dns_->Fail("silent.test", DnsResponder::Reply::kSilent);
  // Must comfortably outlast the 50 ms pause below, so that the silent lookups are still pending
  // when one is cancelled and b.test starts.
  options_.try_timeout = 300ms;
  const std::string on = " on 127.0.0.1:" + std::to_string(dns_->port()) + ": ";

  // The spawned lookups write here through pointers, so it has to stay in place until the group's
  // wait is over.
  struct Outcomes {
    Result<Addresses> canceled, a, b, silent, after;
  };
  // All lookups run within one task, since sharing a channel needs them in flight together on the
  // same loop. The coroutine reads its captures from this closure, so the closure is kept in a
  // variable that outlives the run.
  auto run = [&]() -> runtime::Task<Outcomes> {
    auto ex = co_await asio::this_coro::executor;
    auto [ctx, cancel] = runtime::WithCancel(Context::Background());
    Outcomes out;
    runtime::WaitGroup group(ex);
    auto lookup = [&](Context c, std::string name, Result<Addresses>* into) {
      // Counted before the spawn, so the wait cannot find the group empty while a lookup has yet
      // to start.
      group.Add();
      runtime::Spawn(
          ex,
          [](Context c, StubResolverOptions o, std::string name, Result<Addresses>* into,
             runtime::WaitGroup* g) -> runtime::Task<void> {
            *into = co_await LookupHostVia(c, "127.0.0.1", name, o);
            g->Done();
          }(c, options_, std::move(name), into, &group),
          "lookup");
    };
    lookup(ctx, "silent.test", &out.canceled);
    lookup(Context::Background(), "silent.test", &out.silent);
    lookup(Context::Background(), "a.test", &out.a);
    // Gives the first lookups time to send their queries. If the first were cancelled before
    // sending, the server would count 2 queries for silent.test instead of 4.
    co_await runtime::SleepFor(Context::Background(), 50ms);
    cancel();
    // Started after the cancellation while the other silent lookup still waits, so it shows that
    // the shared channel survived.
    lookup(Context::Background(), "b.test", &out.b);
    // The tasks hold pointers to out and group in this frame, so it may not finish before them.
    co_await group.Wait();
    // The channel ended with its last lookup; a later one starts afresh.
    out.after = co_await LookupHostVia(Context::Background(), "127.0.0.1", "a.test", options_);
    co_return out;
  };
  auto out = RunTask(run());
  EXPECT_EQ(Text(out.canceled), "lookup silent.test" + on + "context canceled");
  EXPECT_EQ(Text(out.silent), "lookup silent.test" + on + "i/o timeout");
  ASSERT_TRUE(out.a) << Text(out.a);
  EXPECT_EQ(*out.a, Addresses{asio::ip::make_address("192.0.2.1")});
  ASSERT_TRUE(out.b) << Text(out.b);
  EXPECT_EQ(*out.b, Addresses{asio::ip::make_address("192.0.2.2")});
  ASSERT_TRUE(out.after) << Text(out.after);
  // Both silent lookups reached the server (A and AAAA each), all over one socket until the
  // channel closed; the later lookup came from a new one.
  EXPECT_EQ(dns_->queries_for("silent.test"), 4);
  EXPECT_EQ(dns_->source_ports().size(), 2u);
}

TEST(StubLookupServer, UnansweredPortFailsQuickly) {
  // Nothing listens there. Whether the ICMP port-unreachable reaches the pending query or only
  // a later send depends on timing; either way the failure is a refusal or a time-out.
  StubResolverOptions options;
  options.try_timeout = 200ms;
  options.tries = 1;
  const std::string server = DnsResponder::UnusedLoopbackAddress();
  // The port in the text is the default 53, since the options leave it unset.
  EXPECT_EQ(Text(RunTask(LookupHostVia(Context::Background(), server, "a.test", options))),
            "lookup a.test on " + server + ":53: i/o timeout");
}

TEST(StubLookupServer, ServerGivenByNameIsResolvedFirst) {
  auto resolver = testing::ScopedHostResolver::Start();
  ASSERT_TRUE(resolver);
  auto* dns = &resolver->dns();
  dns->Answer("ns.test", {"127.0.0.1"});
  dns->Answer("www.test", {"198.51.100.7"});
  StubResolverOptions options;
  options.port = dns->port();

  auto r = RunTask(LookupHostVia(Context::Background(), "ns.test", "www.test", options));
  ASSERT_TRUE(r) << Text(r);
  EXPECT_EQ(*r, Addresses{asio::ip::make_address("198.51.100.7")});

  const std::string port = std::to_string(dns->port());
  // Two lookups show in this text: the outer one names the server as the caller gave it, the inner
  // one the resolver that failed to find that server.
  EXPECT_EQ(Text(RunTask(LookupHostVia(Context::Background(), "ns.missing", "www.test", options))),
            "lookup www.test on ns.missing:" + port +
                ": dial udp: lookup ns.missing on 127.0.0.1:" + port + ": no such host");
  // An empty server is reported as a missing address, without an inner lookup in the text.
  EXPECT_EQ(Text(RunTask(LookupHostVia(Context::Background(), "", "www.test", options))),
            "lookup www.test on :" + port + ": dial udp: missing address");
}

TEST(StubLookupServer, IPv6Server) {
  auto dns = DnsResponder::Start("::1", 0);
  if (!dns) GTEST_SKIP() << "no IPv6 loopback";
  // An IPv4 address served over IPv6: the family of the server does not limit the families of the
  // answer.
  dns->Answer("six.test", {"192.0.2.6"});
  StubResolverOptions options;
  options.port = dns->port();
  auto r = RunTask(LookupHostVia(Context::Background(), "::1", "six.test", options));
  ASSERT_TRUE(r) << Text(r);
  // The IPv6 server appears in brackets, which keep its own colons apart from the port.
  EXPECT_EQ(Text(RunTask(LookupHostVia(Context::Background(), "::1", "nope.test", options))),
            "lookup nope.test on [::1]:" + std::to_string(dns->port()) + ": no such host");
}

// Points LookupHost at a hosts file with one entry and at a responder. The resolver object owns
// that responder; dns_ only borrows it.
class HostLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver_ = testing::ScopedHostResolver::Start("127.0.0.8 hosts-only.test\n");
    ASSERT_TRUE(resolver_);
    dns_ = &resolver_->dns();
  }
  std::unique_ptr<testing::ScopedHostResolver> resolver_;
  DnsResponder* dns_ = nullptr;
};

TEST_F(HostLookup, LiteralsHostsFileAndServer) {
  auto literal = RunTask(LookupHost(Context::Background(), "::1"));
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, Addresses{asio::ip::make_address("::1")});

  for (const char* name : {"localhost", "LocalHost.", "app.localhost"}) {
    auto local = RunTask(LookupHost(Context::Background(), name));
    ASSERT_TRUE(local) << Text(local);
    EXPECT_EQ(*local,
              (Addresses{asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")}));
  }
  auto listed = RunTask(LookupHost(Context::Background(), "hosts-only.test"));
  ASSERT_TRUE(listed) << Text(listed);
  EXPECT_EQ(*listed, Addresses{asio::ip::make_address("127.0.0.8")});
  // Must come before the api.test lookup, the first one here that is meant to reach the server.
  EXPECT_EQ(dns_->queries(), 0);

  dns_->Answer("api.test", {"127.0.0.9", "::1"});
  auto served = RunTask(LookupHost(Context::Background(), "api.test"));
  ASSERT_TRUE(served) << Text(served);
  // Only the number is checked, leaving the order of the two families open.
  EXPECT_EQ(served->size(), 2u);
  // With neither a name nor a server to show, the text keeps a bare space before the colon and has
  // no "on" part.
  EXPECT_EQ(Text(RunTask(LookupHost(Context::Background(), ""))), "lookup : no such host");
}

// A name that does not exist, a server that answers with a failure and a server that cannot be
// reached read as three different conditions.
TEST_F(HostLookup, FailuresAreWordedForClassification) {
  dns_->Fail("servfail.test", DnsResponder::Reply::kServFail);
  dns_->Fail("refused.test", DnsResponder::Reply::kRefused);
  const std::string unreachable = DnsResponder::UnusedLoopbackAddress();
  const struct {
    std::string name;
    std::string server;  // empty: the responder
    std::string text;
  } cases[] = {
      {"gone.test", "", "lookup gone.test on " + dns_->server() + ": no such host"},
      {"servfail.test", "", "lookup servfail.test on " + dns_->server() + ": server misbehaving"},
      {"refused.test", "", "lookup refused.test on " + dns_->server() + ": server misbehaving"},
      {"any.test", unreachable, "lookup any.test on " + unreachable + ":53: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, because the setting stays until changed. The responder's text
    // carries its port; the unreachable address has none, hence ":53" in the expected text.
    ASSERT_TRUE(SetHostResolverServer(c.server.empty() ? dns_->server() : c.server));
    EXPECT_EQ(Text(RunTask(LookupHost(Context::Background(), c.name))), c.text);
  }
}

TEST_F(HostLookup, OwnLimitAndContext) {
  dns_->SetDefault(DnsResponder::Reply::kSilent);
  // When the lookup's own limit ends it, the text names no server; when the context does, as
  // below, it does.
  EXPECT_EQ(Text(RunTask(LookupHost(Context::Background(), "slow.test", 50ms))),
            "lookup slow.test: i/o timeout");
  auto [ctx, cancel] = runtime::WithTimeout(Context::Background(), 50ms);
  EXPECT_EQ(Text(RunTask(LookupHost(ctx, "slow.test", 10s))),
            "lookup slow.test on " + dns_->server() + ": context deadline exceeded");
  cancel();
}

TEST(HostResolverServer, RejectsTextsThatAreNoAddress) {
  // In turn: a name instead of an address, a port above 65535, and a bracket that is never closed.
  EXPECT_FALSE(SetHostResolverServer("dns.example:53"));
  EXPECT_FALSE(SetHostResolverServer("127.0.0.1:99999"));
  EXPECT_FALSE(SetHostResolverServer("[::1"));
  EXPECT_TRUE(SetHostResolverServer("[::1]:5353"));
  // Comes last so that the server accepted just before does not stay set for later tests.
  EXPECT_TRUE(SetHostResolverServer(std::nullopt));
}

}  // namespace
}  // namespace nimbora::netio

namespace nimbora::netio {
namespace {

TEST(SystemHostLookup, LocalhostNeedsNoServer) {
  // With the machine's own configuration, whatever its hosts file says, the name never reaches
  // a DNS server.
  ASSERT_TRUE(SetHostResolverServer(std::nullopt));
  auto r = testing::RunTask(LookupHost(runtime::Context::Background(), "localhost"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->front(), asio::ip::make_address("127.0.0.1"));
}

}  // namespace
}  // namespace nimbora::netio
