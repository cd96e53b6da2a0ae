#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "internal/runtime/context.h"
#include "internal/runtime/loop.h"
#include "internal/shared/error.h"

namespace nimbora::netio {

inline constexpr std::chrono::seconds kDialTimeout{5};

// Opens a TCP connection to host:port on the event loop. The host is an IPv4 or IPv6 literal
// or a name, which is resolved (LookupHost) within the same limits; the connect ends when the
// context ends or `limit` passes, whichever comes first. The port must be decimal digits.
// Failures read like "dial tcp 127.0.0.1:9: connect: connection refused",
// "dial tcp 10.0.0.1:80: i/o timeout" (own limit), "dial tcp [::1]:80: context deadline
// exceeded" (context), "dial tcp: lookup db.example on 10.0.0.53:53: no such host",
// "dial tcp: address 127.0.0.1:abc: unknown port". Several addresses are tried in turn, each
// with a fair share of the time left; the last address's error is reported.
runtime::Task<Result<asio::ip::tcp::socket>> DialTCP(runtime::Context ctx, std::string host,
                                                     std::string port,
                                                     runtime::Clock::duration limit = kDialTimeout);

// DialTCP for callers that wait without a coroutine frame: done is called on the executor's
// thread, never before the call returns, with what DialTCP would give. An address literal costs
// no task, only the connect's own state; a name is resolved and dialled by a task. ctx must
// outlive the dial.
using DialDone = std::function<void(Result<asio::ip::tcp::socket>)>;
void StartDial(const asio::any_io_executor& executor, const runtime::Context& ctx,
               const std::string& host, const std::string& port, runtime::Clock::duration limit,
               DialDone done);

// "127.0.0.1:9", "[::1]:9".
std::string FormatEndpoint(const asio::ip::tcp::endpoint& endpoint);

}  // namespace nimbora::netio
