/*
 * Exercises echo runs against the loopback addresses, the batched read beneath them and the choice
 * of a target's address. The run tests drive RunEcho on an io_context of their own and skip when
 * the socket cannot be opened, since raw sockets take privilege. The read test needs none, as it
 * feeds plain datagrams to ReceiveEchoes. The target test takes its names from a scripted local
 * resolver.
 */
#include "internal/netio/icmp.h"

#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/netio/dns.h"
#include "internal/netio/icmp_socket.h"
#include "internal/netio/testing/dns_responder_testing.h"
#include "internal/netio/testing/netio_testing.h"

namespace nimbora::netio {
namespace {

using namespace std::chrono_literals;
using testing::DnsResponder;
using testing::RunTask;

// The 2 s limit lies well above the 1 s bound the loopback test checks, so a run that sat out its
// limit instead of ending with the last reply would fail there.
EchoSettings Quick(EchoMode mode, int count = 3) {
  EchoSettings s;
  s.count = count;
  s.interval = 20ms;
  s.limit = 2s;
  s.mode = mode;
  return s;
}

// OpenEchoSocket starts its errors with "socket: ", and rfind from position 0 matches only at the
// start of the text. Any failure to open therefore counts, not only a refused permission.
bool Forbidden(const Result<EchoStats>& r) {
  return !r && r.error().message().rfind("socket: ", 0) == 0;
}

TEST(EchoRun, PrivilegedLoopbackAnswersEveryRequest) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    const auto started = runtime::Clock::now();
    auto r = RunTask(RunEcho(asio::ip::make_address(address), Quick(EchoMode::kPrivileged)));
    if (Forbidden(r)) GTEST_SKIP() << r.error().message();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->sent, 3);
    EXPECT_EQ(r->received, 3);
    EXPECT_EQ(r->loss_percent, 0);
    EXPECT_GT(r->average_rtt.count(), 0);
    // The run ends with the last reply, not at its limit.
    EXPECT_LT(runtime::Clock::now() - started, 1s);
  }
}

TEST(EchoRun, ConcurrentRunsShareOneSocketAndGetTheirOwnReplies) {
  constexpr int kRuns = 300;
  asio::io_context io;
  // Sized up front, so that each handler writes its own slot by index. The handlers run on this
  // thread inside io.run(), which is why no lock is needed.
  std::vector<std::optional<Result<EchoStats>>> results(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    asio::co_spawn(io,
                   RunEcho(asio::ip::make_address("127.0.0.1"), Quick(EchoMode::kPrivileged, 2)),
                   [&, i](std::exception_ptr, Result<EchoStats> r) { results[i] = std::move(r); });
  }
  io.run();
  // The runs ask for the same kind of socket, so the first result speaks for the rest. It can be
  // read here because run() returns only once no work is left.
  if (Forbidden(*results[0])) GTEST_SKIP() << results[0]->error().message();
  for (const auto& r : results) {
    ASSERT_TRUE(r && *r) << (*r).error().message();
    EXPECT_EQ((*r)->sent, 2);
    EXPECT_EQ((*r)->received, 2);
  }
}

// Both runs share one io_context, and the second starts only after the first was awaited. RunTask
// would not do here: it makes a fresh loop per call, so nothing would be opened twice on the same
// one.
TEST(EchoRun, SocketsOpenAgainAfterTheLastRunEnds) {
  asio::io_context io;
  std::vector<Result<EchoStats>> results;
  // The lambda is passed uncalled, so that co_spawn keeps the closure, and with it the captured
  // references, alive while the coroutine is suspended.
  asio::co_spawn(
      io,
      [&]() -> runtime::Task<void> {
        for (int i = 0; i < 2; ++i) {
          results.push_back(co_await RunEcho(asio::ip::make_address("127.0.0.1"),
                                             Quick(EchoMode::kPrivileged, 1)));
        }
      },
      asio::detached);
  io.run();
  // Detached drops an exception, so the count is what shows that both runs finished; it also
  // guards the access to results[0].
  ASSERT_EQ(results.size(), 2u);
  if (Forbidden(results[0])) GTEST_SKIP() << results[0].error().message();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->received, 1);
  }
}

TEST(EchoRun, LoopThatEndsDuringRunsTakesThemDownCleanly) {
  // Declared outside the block, since the handlers refer to it and must not outlive it.
  std::optional<Result<EchoStats>> answered;
  {
    asio::io_context io;
    for (int i = 0; i < 3; ++i) {
      EchoSettings slow = Quick(EchoMode::kPrivileged);
      // With 10 s between requests and a 30 s limit, the runs are still waiting when the loop
      // stops after 100 ms. Leaving the block then destroys them suspended, without calling their
      // handlers.
      slow.interval = 10s;
      slow.limit = 30s;
      asio::co_spawn(io, RunEcho(asio::ip::make_address("127.0.0.1"), slow),
                     [&](std::exception_ptr, Result<EchoStats> r) { answered = std::move(r); });
    }
    io.run_for(100ms);
  }
  // A refused socket ends a run at once, so its handler does get called within the 100 ms.
  if (answered && Forbidden(*answered)) GTEST_SKIP() << (*answered).error().message();
  // The runs went with the loop, their sockets and timers with them, and nobody was answered.
  EXPECT_FALSE(answered);
}

// Waiting messages are read as many at a time as there are slots, each with its size, until
// none is left. A datagram socket stands in for an ICMP one: the read takes any datagram.
TEST(EchoSocket, WaitingMessagesAreReadAsManyAtATimeAsThereAreSlots) {
  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  asio::ip::icmp::socket reader(io);
  reader.assign(asio::ip::icmp::v4(), ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  // Port 0 lets the kernel choose a free port, which the sender reads back from local_endpoint().
  reader.bind(asio::ip::icmp::endpoint(loopback, 0));
  reader.non_blocking(true);
  asio::ip::udp::socket sender(io, asio::ip::udp::v4());
  // The sizes differ, so they also show the order in which the messages are read.
  for (const std::size_t size : {1, 2, 3, 4, 5}) {
    sender.send_to(asio::buffer(std::string(size, 'x')),
                   asio::ip::udp::endpoint(loopback, reader.local_endpoint().port()));
  }
  // The datagrams must be queued before the first read; otherwise a read could find fewer than two
  // and the batches would come out differently.
  std::this_thread::sleep_for(100ms);

  // Slots of 8 bytes hold the longest datagram, 5 bytes, so no size is cut short.
  std::array<std::array<char, 8>, 2> slots;
  std::array<detail::EchoMessage, 2> messages;
  for (std::size_t i = 0; i < slots.size(); ++i) messages[i].buffer = asio::buffer(slots[i]);
  std::vector<std::size_t> reads, sizes;
  asio::error_code ec;
  // Five messages and two slots give reads of 2, 2 and 1, and the 0 after them ends the loop. The
  // sizes are copied out before the next read overwrites the slots.
  while (const std::size_t n = detail::ReceiveEchoes(reader, messages, ec)) {
    reads.push_back(n);
    for (std::size_t i = 0; i < n; ++i) sizes.push_back(messages[i].size);
  }
  // The error comes from the last call and tells an emptied queue from a broken socket.
  EXPECT_EQ(ec, asio::error::would_block) << ec.message();
  EXPECT_EQ(reads, (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 3, 4, 5}));
}

TEST(EchoTarget, ResolvesToOneAddressPreferringIPv4) {
  auto resolver = testing::ScopedHostResolver::Start();
  ASSERT_TRUE(resolver);
  auto* dns = &resolver->dns();
  dns->Answer("both.test", {"::1", "127.0.0.7"});
  dns->Answer("six.test", {"::1"});

  // Turns an address or an error into text, so that both outcomes compare alike.
  auto text = [](const Result<asio::ip::address>& r) {
    return r ? r->to_string() : r.error().message();
  };
  EXPECT_EQ(text(RunTask(ResolveEchoTarget("192.0.2.1"))), "192.0.2.1");
  EXPECT_EQ(text(RunTask(ResolveEchoTarget("localhost"))), "127.0.0.1");
  // The IPv6 address was answered first, so the order of the answers does not decide.
  EXPECT_EQ(text(RunTask(ResolveEchoTarget("both.test"))), "127.0.0.7");
  EXPECT_EQ(text(RunTask(ResolveEchoTarget("six.test"))), "::1");
  EXPECT_EQ(text(RunTask(ResolveEchoTarget("gone.test"))),
            "lookup gone.test on " + dns->server() + ": no such host");
}

}  // namespace
}  // namespace nimbora::netio
