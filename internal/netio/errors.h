#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "internal/shared/error.h"

namespace nimbora::netio {

// How the network layer words its failures. Failure classification reads these texts, so every
// condition it tells apart carries its phrase: "connection refused", "connection reset by peer",
// "network is unreachable", "host is down", "destination host unreachable", "i/o timeout",
// "no such host", "server misbehaving", "EOF". Any other condition keeps the system's own words.

// The text of a timed-out socket operation (our own limit, or the kernel's).
inline constexpr std::string_view kTimeoutText = "i/o timeout";

// A socket-level failure: "connection refused", "i/o timeout", ...
std::string SocketErrorText(const std::error_code& ec);

// A c-ares status: "no such host", "server misbehaving", "i/o timeout", ...
std::string AresStatusText(int status);

// "host:port", or "[host]:port" for a host that holds a colon (an IPv6 literal).
std::string JoinHostPort(std::string_view host, std::string_view port);

// "dial tcp ADDRESS: OP: TEXT", or "dial tcp ADDRESS: TEXT" when op is empty, or
// "dial tcp: TEXT" when address is empty (the address was never formed or resolved).
Error DialError(std::string_view address, std::string_view op, std::string_view text,
                ErrorKind kind = ErrorKind::kOther);
Error DialError(std::string_view address, std::string_view op, const std::error_code& ec);

// "lookup NAME on SERVER: TEXT", or "lookup NAME: TEXT" when server is empty.
Error LookupError(std::string_view name, std::string_view server, std::string_view text,
                  ErrorKind kind = ErrorKind::kOther);

}  // namespace nimbora::netio
