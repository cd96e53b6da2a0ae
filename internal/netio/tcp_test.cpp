/*
 * Checks dialling over real loopback sockets by comparing the exact text of each outcome. Every
 * test runs once awaiting DialTCP and once through StartDial's callback; Dial reduces both to one
 * string, so a single expectation holds for the two. Listeners only listen and never accept,
 * because the kernel completes handshakes from the backlog, so no server thread is needed. Tests
 * that dial names also install a DNS responder through their fixture, which lasts for one test.
 */
#include "internal/netio/tcp.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/netio/dns.h"
#include "internal/netio/testing/dns_responder_testing.h"
#include "internal/netio/testing/netio_testing.h"
#include "internal/runtime/testing/lean_testing.h"

namespace nimbora::netio {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;
using runtime::Context;
using testing::DnsResponder;
using testing::RunTask;

// The dial as a task awaits it, and as a callback reports it: both must read the same.
enum class Form { kTask, kCallback };
constexpr Form kForms[] = {Form::kTask, Form::kCallback};

// Only the outcome is kept: a connected socket closes when its Result is destroyed.
std::string Text(const Result<asio::ip::tcp::socket>& r) {
  return r ? std::string("connected") : r.error().message();
}

// The coroutine holds references to its arguments, so they must outlive the task. Dial guarantees
// that by running it to the end before returning.
runtime::LeanTask<std::string> DialByCallback(const Context& ctx, const std::string& host,
                                              const std::string& port, Clock::duration limit) {
  auto r = co_await runtime::testing::AwaitCallback<Result<asio::ip::tcp::socket>>(
      [&](const asio::any_io_executor& loop, auto done) {
        StartDial(loop, ctx, host, port, limit, std::move(done));
      });
  co_return Text(r);
}

// ctx is taken by value so that it lives for the whole call, as StartDial requires of its context.
std::string Dial(Form form, const std::string& host, const std::string& port,
                 Context ctx = Context::Background(), Clock::duration limit = kDialTimeout) {
  if (form == Form::kCallback) return RunTask(DialByCallback(ctx, host, port, limit));
  // The coroutine reaches its captures through the lambda object, a temporary that lasts until the
  // end of this statement. Storing the task and running it later would leave those references
  // dangling.
  return RunTask([&]() -> runtime::Task<std::string> {
    co_return Text(co_await DialTCP(ctx, host, port, limit));
  }());
}

// A port on the address where nothing listens.
std::string ClosedPort(const std::string& address) {
  // The kernel picks a free port for port 0. It closes again when the acceptor is destroyed on
  // return, so a later connect is refused.
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address(address), 0});
  return std::to_string(a.local_endpoint().port());
}

struct Listener {
  explicit Listener(const std::string& address, int backlog = 16)
      : acceptor(io, {asio::ip::make_address(address), 0}) {
    // The acceptor's constructor already listens with the default queue length; listening again
    // replaces it with backlog.
    acceptor.listen(backlog);
  }
  std::string port() const { return std::to_string(acceptor.local_endpoint().port()); }
  // Must stay declared before acceptor, which is constructed from it and has to be destroyed
  // first.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
};

// Becomes the test name's suffix, so it must be alphanumeric and different for each form.
const char* Name(Form form) { return form == Form::kTask ? "Task" : "Callback"; }
void PrintTo(Form form, std::ostream* out) { *out << Name(form); }
std::string FormName(const ::testing::TestParamInfo<Form>& info) { return Name(info.param); }

class TcpDial : public ::testing::TestWithParam<Form> {};
INSTANTIATE_TEST_SUITE_P(Forms, TcpDial, ::testing::ValuesIn(kForms), FormName);

TEST_P(TcpDial, ConnectsToLiteralsAndWordsRefusals) {
  Listener v4("127.0.0.1");
  EXPECT_EQ(Dial(GetParam(), "127.0.0.1", v4.port()), "connected");
  const std::string closed = ClosedPort("127.0.0.1");
  EXPECT_EQ(Dial(GetParam(), "127.0.0.1", closed),
            "dial tcp 127.0.0.1:" + closed + ": connect: connection refused");

  asio::error_code ec;
  asio::ip::tcp::acceptor probe(v4.io);
  probe.open(asio::ip::tcp::v6(), ec);
  // The probe comes after the IPv4 checks, so those still count on a machine without IPv6.
  if (ec) GTEST_SKIP() << "no IPv6";
  Listener v6("::1");
  EXPECT_EQ(Dial(GetParam(), "::1", v6.port()), "connected");
  const std::string closed6 = ClosedPort("::1");
  EXPECT_EQ(Dial(GetParam(), "::1", closed6),
            "dial tcp [::1]:" + closed6 + ": connect: connection refused");
}

// Non-digits, the minus sign included, give "unknown port"; digits beyond 65535 give "invalid
// port", even when too long for 32 bits. A host containing colons is bracketed in the message,
// hence the doubled brackets for "[::1]".
TEST_P(TcpDial, MalformedAddressesFailBeforeAnyTraffic) {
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
    EXPECT_EQ(Dial(GetParam(), c.host, c.port), c.text);
  }
}

// The listener is live, so a dial that ignored the cancelled context would connect and fail the
// test.
TEST_P(TcpDial, EndedContextIsReportedAsSuch) {
  Listener l("127.0.0.1");
  auto [ctx, cancel] = runtime::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(Dial(GetParam(), "127.0.0.1", l.port(), ctx),
            "dial tcp 127.0.0.1:" + l.port() + ": context canceled");
}

TEST_P(TcpDial, ConnectLimitsOnAFullBacklog) {
  // A listener that never accepts, with its queue full: further handshakes go unanswered.
  Listener l("127.0.0.1", 0);
  // Holds the sockets open, since closing one would abandon its handshake. Their io_context is
  // never run, so the connect handlers are not called.
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers;
  for (int i = 0; i < 4; ++i) {
    // Started, never waited for: the handshake is sent when the operation begins.
    auto s = std::make_unique<asio::ip::tcp::socket>(l.io);
    s->async_connect(l.acceptor.local_endpoint(), [](const asio::error_code&) {});
    fillers.push_back(std::move(s));
  }
  const auto started = Clock::now();
  const std::string text = Dial(GetParam(), "127.0.0.1", l.port(), Context::Background(), 300ms);
  if (text == "connected") GTEST_SKIP() << "this kernel accepts past the backlog";
  EXPECT_EQ(text, "dial tcp 127.0.0.1:" + l.port() + ": i/o timeout");
  // Lies between the 300ms limit and the 5s default, so a dial that fell back to the default would
  // fail here.
  EXPECT_LT(Clock::now() - started, 3s);

  // The context's 200ms ends before the default 5s limit, which selects the context's wording over
  // "i/o timeout".
  auto [ctx, cancel] = runtime::WithTimeout(Context::Background(), 200ms);
  EXPECT_EQ(Dial(GetParam(), "127.0.0.1", l.port(), ctx),
            "dial tcp 127.0.0.1:" + l.port() + ": context deadline exceeded");
  cancel();

  // A stop from another thread while the handshake waits ends it at once.
  auto [stopped, stop] = runtime::WithCancel(Context::Background());
  std::thread stopper([stop = stop] {
    std::this_thread::sleep_for(100ms);
    stop();
  });
  const auto waited_from = Clock::now();
  EXPECT_EQ(Dial(GetParam(), "127.0.0.1", l.port(), stopped, 60s),
            "dial tcp 127.0.0.1:" + l.port() + ": context canceled");
  // Far above the 100ms stop yet well below the 60s limit, so only the cancellation can meet it.
  EXPECT_LT(Clock::now() - waited_from, 10s);
  stopper.join();
}

class DialByName : public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    resolver_ = testing::ScopedHostResolver::Start();
    // A fatal failure in SetUp skips the test body, so dns_ is never used while null.
    ASSERT_TRUE(resolver_);
    dns_ = &resolver_->dns();
  }
  std::unique_ptr<testing::ScopedHostResolver> resolver_;
  DnsResponder* dns_ = nullptr;
};
INSTANTIATE_TEST_SUITE_P(Forms, DialByName, ::testing::ValuesIn(kForms), FormName);

TEST_P(DialByName, ResolvesThenConnects) {
  Listener l("127.0.0.1");
  dns_->Answer("svc.test", {"127.0.0.1"});
  EXPECT_EQ(Dial(GetParam(), "svc.test", l.port()), "connected");
  EXPECT_EQ(Dial(GetParam(), "localhost", l.port()), "connected");
  // localhost connected above without a question reaching the DNS server.
  EXPECT_EQ(dns_->queries_for("localhost"), 0);
  EXPECT_EQ(Dial(GetParam(), "missing.test", l.port()),
            "dial tcp: lookup missing.test on " + dns_->server() + ": no such host");
}

TEST_P(DialByName, LaterAddressesAreTriedWhenTheFirstRefuses) {
  Listener l("127.0.0.1");
  dns_->Answer("two.test", {"127.0.0.2", "127.0.0.1"});
  EXPECT_EQ(Dial(GetParam(), "two.test", l.port()), "connected");
  dns_->Answer("none.test", {"127.0.0.2", "127.0.0.3"});
  const std::string closed = ClosedPort("127.0.0.1");
  EXPECT_EQ(Dial(GetParam(), "none.test", closed),
            "dial tcp 127.0.0.3:" + closed + ": connect: connection refused");
}

TEST_P(DialByName, SilentServerRunsIntoTheLimits) {
  // The responder reads each question but sends nothing back, leaving only the time limits to end
  // the lookup.
  dns_->SetDefault(DnsResponder::Reply::kSilent);
  EXPECT_EQ(Dial(GetParam(), "slow.test", "80", Context::Background(), 100ms),
            "dial tcp: lookup slow.test: i/o timeout");
  auto [ctx, cancel] = runtime::WithTimeout(Context::Background(), 100ms);
  EXPECT_EQ(Dial(GetParam(), "slow.test", "80", ctx),
            "dial tcp: lookup slow.test on " + dns_->server() + ": context deadline exceeded");
  cancel();
}

}  // namespace
}  // namespace nimbora::netio
