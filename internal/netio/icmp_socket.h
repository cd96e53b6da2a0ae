#pragma once

// The platform part of the echo facility: opening an ICMP socket. Internal to netio.

#include <asio/any_io_executor.hpp>
#include <asio/ip/icmp.hpp>
#include <cstdint>
#include <span>

#include "internal/runtime/context.h"
#include "internal/shared/error.h"

namespace nimbora::netio::detail {

// A non-blocking ICMP (IPv4) or ICMPv6 socket with TTL 64 and a receive buffer of several MB:
// raw when privileged (filtered down to echo replies that carry `identifier`, where the system
// allows it), datagram otherwise (the kernel picks its identifier). IPv4 raw sockets deliver
// the IP header in front of the ICMP message; datagram sockets and IPv6 sockets deliver the
// ICMP message alone.
Result<asio::ip::icmp::socket> OpenEchoSocket(const asio::any_io_executor& executor, bool v6,
                                              bool privileged, std::uint16_t identifier);

// A message read by ReceiveEchoes into `buffer`: its `size` (what did not fit is dropped) and
// `received`, when it reached this host. That is the kernel's receive time where the platform
// keeps one, so that the time a busy loop takes to come round to the socket is not counted as
// round trip; else the time of the read.
struct EchoMessage {
  asio::mutable_buffer buffer;
  std::size_t size = 0;
  runtime::Clock::time_point received;
};

// Reads the messages waiting on a socket from OpenEchoSocket without blocking, as many as
// `messages` holds, in one system call where the platform has one; returns how many it read.
// When it read none, `ec` says why: would_block once none is waiting.
std::size_t ReceiveEchoes(asio::ip::icmp::socket& socket, std::span<EchoMessage> messages,
                          asio::error_code& ec);

}  // namespace nimbora::netio::detail
