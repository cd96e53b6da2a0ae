#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include "internal/netio/errors.h"
#include "internal/netio/icmp_socket.h"

namespace nimbora::netio::detail {
namespace {

// A burst of replies to thousands of concurrent runs must fit while the loop is busy.
constexpr int kReceiveBufferBytes = 8 * 1024 * 1024;

// raw(7): option ICMP_FILTER at level SOL_RAW takes a 32-bit mask of the ICMP types to drop.
constexpr int kIcmpFilterOption = 1;
constexpr std::uint32_t kIcmpEchoReply = 0;

std::error_code LastError() { return std::error_code(errno, std::system_category()); }

// Replies read with one system call: enough to make a burst cheap, few enough for the stack.
constexpr std::size_t kMaxReadBatch = 64;

// When a message read at `now` reached this host: its kernel stamp, which is wall-clock time,
// moved onto the steady clock by its age. A wall clock set back or far forward meanwhile gives
// a nonsense age, and the read time stands instead.
runtime::Clock::time_point ReceivedAt(msghdr& message, runtime::Clock::time_point now,
                                      std::chrono::nanoseconds wall_now) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec at{};
    std::memcpy(&at, CMSG_DATA(c), sizeof(at));
    const auto age =
        wall_now - (std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec));
    if (age > std::chrono::nanoseconds::zero() && age < std::chrono::seconds(10)) {
      return now - std::chrono::duration_cast<runtime::Clock::duration>(age);
    }
  }
  return now;
}

// Every raw socket of the host gets a copy of every echo reply. A socket filter lets through
// only the replies to this socket's requests, so that the other raw sockets (one per event
// loop, other programs') cost neither a wake-up nor a read. Without it the reader matches the
// identifier itself.
void AcceptOnlyIdentifier(int fd, bool v6, std::uint16_t identifier) {
  // IPv4 raw sockets see the IP header first, whose length is in the low half of its first
  // byte; IPv6 raw sockets see the ICMPv6 header first. The identifier is bytes 4-5.
  const sock_filter skip_v4_header = BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0);
  const sock_filter load_v4 = BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4);
  const sock_filter load_v6 = BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 4);
  const sock_filter match = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, identifier, 0, 1);
  const sock_filter accept = BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF);
  const sock_filter drop = BPF_STMT(BPF_RET | BPF_K, 0);
  sock_filter v4_program[] = {skip_v4_header, load_v4, match, accept, drop};
  sock_filter v6_program[] = {load_v6, match, accept, drop};
  sock_fprog program{};
  program.len = v6 ? std::size(v6_program) : std::size(v4_program);
  program.filter = v6 ? v6_program : v4_program;
  ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program));
}

}  // namespace

Result<asio::ip::icmp::socket> OpenEchoSocket(const asio::any_io_executor& executor, bool v6,
                                              bool privileged, std::uint16_t identifier) {
  const int family = v6 ? AF_INET6 : AF_INET;
  const int protocol = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  const int kind = privileged ? static_cast<int>(SOCK_RAW) : static_cast<int>(SOCK_DGRAM);
  const int type = kind | SOCK_NONBLOCK | SOCK_CLOEXEC;
  const int fd = ::socket(family, type, protocol);
  if (fd < 0) return Fail("socket: " + SocketErrorText(LastError()));

  // Past the system's maximum only with the privilege to force it; otherwise the maximum.
  int size = kReceiveBufferBytes;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  int ttl = 64;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof(ttl));
  } else {
    ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
  }
  // A raw socket sees every ICMP message of the host (our own requests to loopback included);
  // let the kernel drop all but echo replies before they reach the buffer.
  if (privileged && !v6) {
    const std::uint32_t drop = ~(std::uint32_t{1} << kIcmpEchoReply);
    ::setsockopt(fd, SOL_RAW, kIcmpFilterOption, &drop, sizeof(drop));
  }
  if (privileged && v6) {
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
    ::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof(filter));
  }
  if (privileged) AcceptOnlyIdentifier(fd, v6, identifier);

  // Replies read late by a busy loop still get their true arrival time.
  int stamp = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &stamp, sizeof(stamp));

  asio::ip::icmp::socket socket(executor);
  asio::error_code ec;
  socket.assign(v6 ? asio::ip::icmp::v6() : asio::ip::icmp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail("socket: " + SocketErrorText(ec));
  }
  socket.non_blocking(true, ec);
  return socket;
}

std::size_t ReceiveEchoes(asio::ip::icmp::socket& socket, std::span<EchoMessage> messages,
                          asio::error_code& ec) {
  const std::size_t count = std::min(messages.size(), kMaxReadBatch);
  std::array<iovec, kMaxReadBatch> parts;
  std::array<mmsghdr, kMaxReadBatch> headers{};
  struct Control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(timespec))];
  };
  std::array<Control, kMaxReadBatch> controls;
  for (std::size_t i = 0; i < count; ++i) {
    parts[i] = iovec{messages[i].buffer.data(), messages[i].buffer.size()};
    msghdr& header = headers[i].msg_hdr;
    header.msg_iov = &parts[i];
    header.msg_iovlen = 1;
    header.msg_control = controls[i].bytes;
    header.msg_controllen = sizeof(controls[i].bytes);
  }
  const int n = ::recvmmsg(socket.native_handle(), headers.data(), static_cast<unsigned>(count),
                           MSG_DONTWAIT, nullptr);
  // Both clocks read together, so that the time between the two reads is not taken for age.
  const auto now = runtime::Clock::now();
  const auto wall_now = std::chrono::system_clock::now().time_since_epoch();
  if (n < 0) {
    ec = LastError();
    if (ec == std::errc::operation_would_block || ec == std::errc::resource_unavailable_try_again) {
      ec = asio::error::would_block;
    }
    return 0;
  }
  ec.clear();
  for (int i = 0; i < n; ++i) {
    messages[i].size = headers[i].msg_len;
    messages[i].received = ReceivedAt(headers[i].msg_hdr, now, wall_now);
  }
  return static_cast<std::size_t>(n);
}

}  // namespace nimbora::netio::detail
