/*
 * Runs PortCheck against listeners on loopback and against ports and names that fail in known
 * ways. Names are resolved by a scripted DNS responder that the fixture starts for each test.
 * RunAttempt waits for the sink to be called and returns what it got.
 */
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <thread>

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
using runtime::Context;
using testing::RunAttempt;

Target PortTarget(std::string host, std::string port) {
  return Target{"target-1", "port", std::move(host), std::move(port), ""};
}

// Port 0 lets the system choose a port. The acceptor closes on return, which leaves a number that
// nobody listens on.
std::string FreePort(const std::string& address) {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address(address), 0});
  return std::to_string(a.local_endpoint().port());
}

// Accepts connections on a thread of its own and closes each at once.
class ClosingListener {
 public:
  explicit ClosingListener(const std::string& address)
      : acceptor_(io_, {asio::ip::make_address(address), 0}) {
    // The first accept must be pending before the thread starts, since run() returns at once when
    // the context has no work.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ClosingListener() {
    // Stopping the loop makes run() return, so the join can finish before the acceptor and the
    // context are destroyed.
    io_.stop();
    thread_.join();
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  int accepted() const { return accepted_; }

 private:
  // Each accepted connection queues the next accept, which keeps the loop busy; an error ends the
  // chain.
  void Accept() {
    acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket s) {
      if (ec) return;
      ++accepted_;
      s.close();
      Accept();
    });
  }
  // Declared first because the acceptor is built on it and must be destroyed before it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> accepted_{0};
};

class PortCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver_ = netio::testing::ScopedHostResolver::Start();
    ASSERT_TRUE(resolver_);
    dns_ = &resolver_->dns();
  }
  std::unique_ptr<netio::testing::ScopedHostResolver> resolver_;
  // Points into resolver_, which owns the responder.
  DnsResponder* dns_ = nullptr;
};

// The connection counts once the handshake is done, so a server that hangs up right after it is
// still up. The three hosts cover an address, a name from the responder and localhost.
TEST_F(PortCheckTest, OpenPortIsUpEvenWhenTheServerClosesAtOnce) {
  ClosingListener listener("127.0.0.1");
  dns_->Answer("svc.test", {"127.0.0.1"});
  for (const std::string host : {"127.0.0.1", "svc.test", "localhost"}) {
    SCOPED_TRACE(host);
    const Target target = PortTarget(host, listener.port());
    ExpectUp(RunAttempt(&PortCheck, target, Context::Background()), 5000ms);
  }
}

// An IPv6 address contains colons itself, so it needs brackets when joined with a port, as in
// [::1]:80.
TEST_F(PortCheckTest, IPv6LiteralIsBracketed) {
  asio::io_context io;
  asio::error_code ec;
  // Opening a socket shows whether the system has IPv6; the listener's constructor would throw
  // without it.
  asio::ip::tcp::acceptor probe(io);
  probe.open(asio::ip::tcp::v6(), ec);
  if (ec) GTEST_SKIP() << "no IPv6";
  ClosingListener listener("::1");
  EXPECT_EQ(
      RunAttempt(&PortCheck, PortTarget("::1", listener.port()), Context::Background()).status, 1);
}

TEST_F(PortCheckTest, FailuresAreClassified) {
  dns_->Fail("slow.test", DnsResponder::Reply::kSilent);
  dns_->Fail("servfail.test", DnsResponder::Reply::kServFail);
  dns_->Fail("refused.test", DnsResponder::Reply::kRefused);
  const std::string unreachable = DnsResponder::UnusedLoopbackAddress();
  const struct {
    std::string host;
    std::string port;
    std::string code;
    std::string message;
    std::string resolver;  // empty: the responder
    // With 300 ms the context ends the silent lookup of slow.test, giving "Request timed out". The
    // last case overrides it with 20 s so that the lookup's own "Connection timed out" comes
    // first.
    std::chrono::milliseconds budget = 300ms;
  } cases[] = {
      {"127.0.0.1", FreePort("127.0.0.1"), "CONNECTION_REFUSED", "Connection refused", ""},
      {"127.0.0.1", "http", "UNKNOWN_ERROR", "Unknown error", ""},
      {"missing.test", "80", "DNS_FAILURE", "DNS resolution failed", ""},
      {"servfail.test", "80", "DNS_FAILURE", "DNS server error", ""},
      {"refused.test", "80", "DNS_FAILURE", "DNS server error", ""},
      {"slow.test", "80", "TIMEOUT", "Request timed out", ""},
      // Time for the lookup to give up on its own where nothing tells the sender that the
      // server's port is closed (Wine's sockets do not).
      {"any.test", "80", "TIMEOUT", "Connection timed out", unreachable, 20s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + ":" + c.port);
    // Replaces whatever server the previous case set.
    ASSERT_TRUE(netio::SetHostResolverServer(c.resolver.empty() ? dns_->server() : c.resolver));
    auto [ctx, cancel] = runtime::WithTimeout(Context::Background(), c.budget);
    const CheckResult r = RunAttempt(&PortCheck, PortTarget(c.host, c.port), ctx);
    cancel();
    ExpectFailed(r, c.code, c.message);
  }
}

}  // namespace
}  // namespace nimbora::engine
