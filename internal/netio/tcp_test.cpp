#include "internal/netio/tcp.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/netio/dns.h"
#include "internal/netio/testing/dns_responder_testing.h"
#include "internal/netio/testing/netio_testing.h"

namespace nimbora::netio {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;
using runtime::Context;
using testing::DnsResponder;
using testing::RunTask;

std::string Dial(const std::string& host, const std::string& port,
                 Context ctx = Context::Background(), Clock::duration limit = kDialTimeout) {
  return RunTask([&]() -> runtime::Task<std::string> {
    auto r = co_await DialTCP(ctx, host, port, limit);
    co_return r ? std::string("connected") : r.error().message();
  }());
}

// A port on the address where nothing listens.
std::string ClosedPort(const std::string& address) {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address(address), 0});
  return std::to_string(a.local_endpoint().port());
}

struct Listener {
  explicit Listener(const std::string& address, int backlog = 16)
      : acceptor(io, {asio::ip::make_address(address), 0}) {
    acceptor.listen(backlog);
  }
  std::string port() const { return std::to_string(acceptor.local_endpoint().port()); }
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
};

TEST(DialTCP, ConnectsToLiteralsAndWordsRefusals) {
  Listener v4("127.0.0.1");
  EXPECT_EQ(Dial("127.0.0.1", v4.port()), "connected");
  const std::string closed = ClosedPort("127.0.0.1");
  EXPECT_EQ(Dial("127.0.0.1", closed),
            "dial tcp 127.0.0.1:" + closed + ": connect: connection refused");

  asio::error_code ec;
  asio::ip::tcp::acceptor probe(v4.io);
  probe.open(asio::ip::tcp::v6(), ec);
  if (ec) GTEST_SKIP() << "no IPv6";
  Listener v6("::1");
  EXPECT_EQ(Dial("::1", v6.port()), "connected");
  const std::string closed6 = ClosedPort("::1");
  EXPECT_EQ(Dial("::1", closed6), "dial tcp [::1]:" + closed6 + ": connect: connection refused");
}

TEST(DialTCP, MalformedAddressesFailBeforeAnyTraffic) {
  const struct {
    std::string host, port, text;
  } cases[] = {
      {"127.0.0.1", "abc", "dial tcp: address 127.0.0.1:abc: unknown port"},
      {"127.0.0.1", "-1", "dial tcp: address 127.0.0.1:-1: unknown port"},
      {"127.0.0.1", "", "dial tcp: address 127.0.0.1:: missing port"},
      {"127.0.0.1", "65536", "dial tcp: address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1", "123456789012", "dial tcp: address 127.0.0.1:123456789012: invalid port"},
      {"[::1]", "80", "dial tcp: address [[::1]]:80: unexpected bracket in address"},
      {"", "80", "dial tcp: address :80: missing host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dial(c.host, c.port), c.text);
  }
}

TEST(DialTCP, EndedContextIsReportedAsSuch) {
  Listener l("127.0.0.1");
  auto [ctx, cancel] = runtime::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(Dial("127.0.0.1", l.port(), ctx),
            "dial tcp 127.0.0.1:" + l.port() + ": context canceled");
}

TEST(DialTCP, ConnectLimitOnAFullBacklog) {
  // A listener that never accepts, with its queue full: further handshakes go unanswered.
  Listener l("127.0.0.1", 0);
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers;
  for (int i = 0; i < 4; ++i) {
    // Started, never waited for: the handshake is sent when the operation begins.
    auto s = std::make_unique<asio::ip::tcp::socket>(l.io);
    s->async_connect(l.acceptor.local_endpoint(), [](const asio::error_code&) {});
    fillers.push_back(std::move(s));
  }
  const auto started = Clock::now();
  const std::string text = Dial("127.0.0.1", l.port(), Context::Background(), 300ms);
  if (text == "connected") GTEST_SKIP() << "this kernel accepts past the backlog";
  EXPECT_EQ(text, "dial tcp 127.0.0.1:" + l.port() + ": i/o timeout");
  EXPECT_LT(Clock::now() - started, 3s);

  auto [ctx, cancel] = runtime::WithTimeout(Context::Background(), 200ms);
  EXPECT_EQ(Dial("127.0.0.1", l.port(), ctx),
            "dial tcp 127.0.0.1:" + l.port() + ": context deadline exceeded");
  cancel();
}

class DialByName : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver_ = testing::ScopedHostResolver::Start();
    ASSERT_TRUE(resolver_);
    dns_ = &resolver_->dns();
  }
  std::unique_ptr<testing::ScopedHostResolver> resolver_;
  DnsResponder* dns_ = nullptr;
};

TEST_F(DialByName, ResolvesThenConnects) {
  Listener l("127.0.0.1");
  dns_->Answer("svc.test", {"127.0.0.1"});
  EXPECT_EQ(Dial("svc.test", l.port()), "connected");
  EXPECT_EQ(Dial("localhost", l.port()), "connected");
  EXPECT_EQ(dns_->queries_for("localhost"), 0);
  EXPECT_EQ(Dial("missing.test", l.port()),
            "dial tcp: lookup missing.test on " + dns_->server() + ": no such host");
}

TEST_F(DialByName, LaterAddressesAreTriedWhenTheFirstRefuses) {
  Listener l("127.0.0.1");
  dns_->Answer("two.test", {"127.0.0.2", "127.0.0.1"});
  EXPECT_EQ(Dial("two.test", l.port()), "connected");
  dns_->Answer("none.test", {"127.0.0.2", "127.0.0.3"});
  const std::string closed = ClosedPort("127.0.0.1");
  EXPECT_EQ(Dial("none.test", closed), "dial tcp 127.0.0.3:" + closed + ": connect: connection refused");
}

TEST_F(DialByName, SilentServerRunsIntoTheLimits) {
  dns_->SetDefault(DnsResponder::Reply::kSilent);
  EXPECT_EQ(Dial("slow.test", "80", Context::Background(), 100ms),
            "dial tcp: lookup slow.test: i/o timeout");
  auto [ctx, cancel] = runtime::WithTimeout(Context::Background(), 100ms);
  EXPECT_EQ(Dial("slow.test", "80", ctx),
            "dial tcp: lookup slow.test on " + dns_->server() + ": context deadline exceeded");
  cancel();
}

}  // namespace
}  // namespace nimbora::netio
