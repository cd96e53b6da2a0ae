#pragma once

// The platform part of the echo facility: opening an ICMP socket. Internal to netio.

#include <asio/any_io_executor.hpp>
#include <asio/ip/icmp.hpp>

#include "internal/shared/error.h"

namespace nimbora::netio::detail {

// A non-blocking ICMP (IPv4) or ICMPv6 socket with TTL 64 and a receive buffer of several MB:
// raw when privileged (filtered down to echo replies where the system allows it), datagram
// otherwise. IPv4 raw sockets deliver the IP header in front of the ICMP message; datagram
// sockets and IPv6 sockets deliver the ICMP message alone.
Result<asio::ip::icmp::socket> OpenEchoSocket(const asio::any_io_executor& executor, bool v6,
                                              bool privileged);

}  // namespace nimbora::netio::detail
