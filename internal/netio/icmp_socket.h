#pragma once

// The platform part of the echo facility: opening an ICMP socket. Internal to netio.

#include <asio/any_io_executor.hpp>
#include <asio/ip/icmp.hpp>
#include <cstdint>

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

// Reads one waiting message of a socket from OpenEchoSocket without blocking. `received` is when
// the message reached this host: the kernel's receive time where the platform keeps one, so
// that the time a busy loop takes to come round to the socket is not counted as round trip;
// else the time of the read.
std::size_t ReceiveEcho(asio::ip::icmp::socket& socket, asio::mutable_buffer buffer,
                        runtime::Clock::time_point& received, asio::error_code& ec);

}  // namespace nimbora::netio::detail
