#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "internal/netio/icmp.h"
#include "internal/netio/netio_testing.h"
#include "internal/netio/netns_testing_posix.h"

namespace nimbora::netio {
namespace {

using namespace std::chrono_literals;
using testing::InPrivateNetwork;
using testing::RunTask;

EchoSettings Quick(EchoMode mode, std::chrono::nanoseconds limit = 2s) {
  EchoSettings s;
  s.count = 3;
  s.interval = 20ms;
  s.limit = limit;
  s.mode = mode;
  return s;
}

std::string Describe(const Result<EchoStats>& r) {
  if (!r) return r.error().message();
  return "sent=" + std::to_string(r->sent) + " received=" + std::to_string(r->received) +
         " loss=" + std::to_string(static_cast<int>(r->loss_percent));
}

// These run in a private network namespace, where datagram ICMP sockets can be allowed and
// echo requests ignored without changing the machine's settings.

TEST(EchoRunIsolated, UnprivilegedLoopback) {
  auto outcome = InPrivateNetwork({testing::kAllowDatagramPing}, [] {
    std::string problems;
    for (const char* address : {"127.0.0.1", "::1"}) {
      auto r = RunTask(RunEcho(asio::ip::make_address(address), Quick(EchoMode::kUnprivileged)));
      if (Describe(r) != "sent=3 received=3 loss=0" || r->average_rtt.count() <= 0) {
        problems += std::string(address) + ": " + Describe(r) + "; ";
      }
    }
    return problems;
  });
  if (!outcome) GTEST_SKIP() << "no private network namespace";
  EXPECT_EQ(*outcome, "");
}

TEST(EchoRunIsolated, LoopBusyWhenTheReplyArrivesAddsNothingToTheRoundTrip) {
  auto outcome = InPrivateNetwork({testing::kAllowDatagramPing}, [] {
    std::string problems;
    for (const EchoMode mode : {EchoMode::kPrivileged, EchoMode::kUnprivileged}) {
      asio::io_context io;
      EchoSettings one = Quick(mode);
      one.count = 1;
      auto run =
          asio::co_spawn(io, RunEcho(asio::ip::make_address("127.0.0.1"), one), asio::use_future);
      // Queued behind the run's start, so it holds the loop between the send and the read.
      asio::post(io, [] { std::this_thread::sleep_for(300ms); });
      io.run();
      auto r = run.get();
      if (Describe(r) != "sent=1 received=1 loss=0" || r->average_rtt >= 100ms) {
        problems += (mode == EchoMode::kPrivileged ? "privileged: " : "unprivileged: ") +
                    Describe(r) + " rtt " + std::to_string(r ? r->average_rtt.count() : -1) +
                    " ns; ";
      }
    }
    return problems;
  });
  if (!outcome) GTEST_SKIP() << "no private network namespace";
  EXPECT_EQ(*outcome, "");
}

TEST(EchoRunIsolated, UnprivilegedSocketForbidden) {
  // The usual default: no group may open ICMP datagram sockets.
  auto outcome = InPrivateNetwork({{"/proc/sys/net/ipv4/ping_group_range", "1 0"}}, [] {
    auto r = RunTask(RunEcho(asio::ip::make_address("127.0.0.1"), Quick(EchoMode::kUnprivileged)));
    return Describe(r) == "socket: permission denied" ? "" : Describe(r);
  });
  if (!outcome) GTEST_SKIP() << "no private network namespace";
  EXPECT_EQ(*outcome, "");
}

TEST(EchoRunIsolated, UnansweredRequestsEndAtTheLimit) {
  auto outcome = InPrivateNetwork({testing::kIgnoreEchoV4}, [] {
    const auto started = runtime::Clock::now();
    auto r =
        RunTask(RunEcho(asio::ip::make_address("127.0.0.1"), Quick(EchoMode::kPrivileged, 300ms)));
    const auto took = runtime::Clock::now() - started;
    if (Describe(r) != "sent=3 received=0 loss=100") return Describe(r);
    if (r->average_rtt.count() != 0) return std::string("rtt without replies");
    if (took < 300ms || took > 2s) return std::string("run did not end at its limit");
    return std::string();
  });
  if (!outcome) GTEST_SKIP() << "no private network namespace";
  EXPECT_EQ(*outcome, "");
}

TEST(EchoRunIsolated, FirstRequestThatCannotBeSentFailsTheRun) {
  // Only loopback exists in the namespace: there is no route to any other address.
  auto outcome = InPrivateNetwork({}, [] {
    auto r = RunTask(RunEcho(asio::ip::make_address("192.0.2.1"), Quick(EchoMode::kPrivileged)));
    return Describe(r) == "sendto: network is unreachable" ? "" : Describe(r);
  });
  if (!outcome) GTEST_SKIP() << "no private network namespace";
  EXPECT_EQ(*outcome, "");
}

}  // namespace
}  // namespace nimbora::netio
