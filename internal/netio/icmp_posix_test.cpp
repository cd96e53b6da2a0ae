#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <cstdint>
#include <thread>
#include <vector>

#include "internal/netio/icmp.h"
#include "internal/netio/icmp_socket.h"
#include "internal/netio/testing/netio_testing.h"
#include "internal/netio/testing/netns_testing_posix.h"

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

detail::EchoMessage Slot(asio::mutable_buffer buffer) {
  detail::EchoMessage message;
  message.buffer = buffer;
  return message;
}

// The kernel stamps arriving packets only once some socket asked for stamps, and it turns
// stamping on a moment later from a work queue: a reply that arrives before then is stamped
// when it is read. Sends itself datagrams through a stamping socket, read 20 ms after they
// arrived, until one is dated back to its arrival; the socket is held so stamping stays on.
// The socket, a datagram socket in the clothes of an ICMP one, then serves to send itself more.
class KernelStampingOn {
 public:
  KernelStampingOn() : socket_(io_) {}

  bool Wait() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    self_.sin_family = AF_INET;
    self_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(self_);
    asio::error_code ec;
    if (fd < 0) return false;
    socket_.assign(asio::ip::icmp::v4(), fd, ec);
    if (ec || ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&self_), sizeof(self_)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&self_), &length) != 0) {
      return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      SendToSelf(1);
      std::this_thread::sleep_for(20ms);
      char byte;
      std::array<detail::EchoMessage, 1> one{Slot(asio::buffer(&byte, 1))};
      if (detail::ReceiveEchoes(socket_, one, ec) != 1) return false;
      if (runtime::Clock::now() - one[0].received >= 10ms) return true;
    }
    return false;
  }

  void SendToSelf(std::size_t size) {
    const std::vector<char> bytes(size, 'x');
    ::sendto(socket_.native_handle(), bytes.data(), bytes.size(), 0,
             reinterpret_cast<sockaddr*>(&self_), sizeof(self_));
  }

  asio::ip::icmp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  asio::ip::icmp::socket socket_;
  sockaddr_in self_{};
};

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
    KernelStampingOn stamping;
    if (!stamping.Wait()) return std::string("the kernel never stamped an arriving datagram");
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

// An echo request to the loopback address of its family, with the given identifier; the
// kernel fills in the ICMPv6 checksum.
std::vector<std::uint8_t> EchoRequest(bool v6, std::uint16_t identifier) {
  std::vector<std::uint8_t> p(16, 0);
  p[0] = v6 ? 128 : 8;
  p[4] = static_cast<std::uint8_t>(identifier >> 8);
  p[5] = static_cast<std::uint8_t>(identifier & 0xFF);
  if (!v6) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < p.size(); i += 2) sum += (p[i] << 8) | p[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    p[2] = static_cast<std::uint8_t>(~sum >> 8);
    p[3] = static_cast<std::uint8_t>(~sum & 0xFF);
  }
  return p;
}

// The identifiers of the echo replies waiting on a raw socket, read until none is left.
std::vector<std::uint16_t> WaitingReplyIdentifiers(asio::ip::icmp::socket& socket, bool v6) {
  std::vector<std::uint16_t> identifiers;
  pollfd ready{socket.native_handle(), POLLIN, 0};
  if (::poll(&ready, 1, 2000) != 1) return identifiers;
  std::array<std::uint8_t, 2048> buffer;
  std::array<detail::EchoMessage, 1> one{Slot(asio::buffer(buffer))};
  for (;;) {
    asio::error_code ec;
    if (detail::ReceiveEchoes(socket, one, ec) == 0) return identifiers;
    const std::size_t header = v6 ? 0 : (buffer[0] & 0x0F) * 4;
    if (one[0].size >= header + 6) {
      identifiers.push_back((buffer[header + 4] << 8) | buffer[header + 5]);
    }
  }
}

TEST(EchoSocketIsolated, RawSocketReadsOnlyTheRepliesToItsOwnIdentifier) {
  auto outcome = InPrivateNetwork({}, [] {
    std::string problems;
    for (const bool v6 : {false, true}) {
      asio::io_context io;
      auto mine = detail::OpenEchoSocket(io.get_executor(), v6, true, 0x1234);
      auto other = detail::OpenEchoSocket(io.get_executor(), v6, true, 0x4321);
      if (!mine || !other) return std::string("no raw socket");
      const asio::ip::icmp::endpoint loopback(asio::ip::make_address(v6 ? "::1" : "127.0.0.1"), 0);
      for (const std::uint16_t identifier : {0x4321, 0x1234, 0x5555}) {
        other->send_to(asio::buffer(EchoRequest(v6, identifier)), loopback);
      }
      const auto got = WaitingReplyIdentifiers(*mine, v6);
      if (got != std::vector<std::uint16_t>{0x1234}) {
        problems +=
            std::string(v6 ? "v6" : "v4") + ": " + std::to_string(got.size()) + " replies read; ";
      }
    }
    return problems;
  });
  if (!outcome) GTEST_SKIP() << "no private network namespace";
  EXPECT_EQ(*outcome, "");
}

// Messages read together in one batch each keep the time they arrived.
TEST(EchoSocketIsolated, MessagesReadTogetherKeepTheirOwnArrivals) {
  auto outcome = InPrivateNetwork({}, [] {
    KernelStampingOn stamping;
    if (!stamping.Wait()) return std::string("the kernel never stamped an arriving datagram");
    constexpr std::size_t kSent = 3;
    for (std::size_t i = 0; i < kSent; ++i) {
      stamping.SendToSelf(1);
      std::this_thread::sleep_for(20ms);
    }
    std::array<std::array<char, 8>, kSent> slots;
    std::array<detail::EchoMessage, kSent> messages;
    for (std::size_t i = 0; i < kSent; ++i) messages[i] = Slot(asio::buffer(slots[i]));
    asio::error_code ec;
    const std::size_t n = detail::ReceiveEchoes(stamping.socket(), messages, ec);
    if (n != kSent) return "read " + std::to_string(n) + " at once: " + ec.message();
    std::string problems;
    for (std::size_t i = 1; i < n; ++i) {
      if (messages[i].received - messages[i - 1].received < 15ms) problems += "not apart; ";
    }
    return problems;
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
