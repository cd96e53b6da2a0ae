#include "internal/netio/tcp.h"

// GCC 12 mistakes the coroutine frame's sized operator delete for a mismatch with its operator
// new once the frames below are inlined; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/this_coro.hpp>
#include <optional>

#include "internal/netio/dns.h"
#include "internal/netio/errors.h"

namespace nimbora::netio {
namespace {

using runtime::CancelScope;
using runtime::Clock;

// No address attempt gets less than this while there is time left for it (a slow first
// address must not starve the others, nor a long list leave each too little).
constexpr auto kMinAttempt = std::chrono::seconds(2);

// The address text is only needed for an error, so it is built only then.
std::optional<Error> CheckAddress(std::string_view host, std::string_view port) {
  const auto fail = [&](std::string_view what) {
    return DialError("", "", fmt::format("address {}: {}", JoinHostPort(host, port), what));
  };
  if (host.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected bracket in address");
  }
  if (host.empty()) return fail("missing host");
  if (port.empty()) return fail("missing port");
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("unknown port");
  }
  const auto digits = port.find_first_not_of('0');
  if (digits != std::string_view::npos &&
      (port.size() - digits > 5 || std::stoi(std::string(port.substr(digits))) > 65535)) {
    return fail("invalid port");
  }
  return std::nullopt;
}

}  // namespace

std::string FormatEndpoint(const asio::ip::tcp::endpoint& endpoint) {
  return JoinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
}

runtime::Task<Result<asio::ip::tcp::socket>> DialTCP(runtime::Context ctx, std::string host,
                                                     std::string port, Clock::duration limit) {
  if (auto err = ctx.Err()) {
    co_return Fail(Wrap(fmt::format("dial tcp {}", JoinHostPort(host, port)), *err));
  }
  if (auto err = CheckAddress(host, port)) co_return Fail(*err);
  const auto port_number = static_cast<std::uint16_t>(std::stoi(port));
  const auto deadline = Clock::now() + limit;
  auto executor = co_await asio::this_coro::executor;

  Addresses addresses;
  asio::error_code parse_error;
  const auto literal = asio::ip::make_address(host, parse_error);
  if (!parse_error) {
    addresses.push_back(literal);
  } else {
    auto found = co_await LookupHost(ctx, host, deadline - Clock::now());
    if (!found) co_return Fail(Wrap("dial tcp", found.error()));
    addresses = std::move(*found);
  }

  // The last address's error is the one reported, as the HTTP client's library reports it: one
  // condition then reads the same in a port check and an HTTP check of the same name.
  std::optional<Error> last_error;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const asio::ip::tcp::endpoint endpoint(addresses[i], port_number);
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) {
      last_error = DialError(FormatEndpoint(endpoint), "", kTimeoutText);
      break;
    }
    const auto share = remaining / static_cast<long>(addresses.size() - i);
    const auto attempt =
        std::min<Clock::duration>(remaining, std::max<Clock::duration>(share, kMinAttempt));

    asio::ip::tcp::socket socket(executor);
    asio::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (ec) {
      last_error = DialError(FormatEndpoint(endpoint), "socket", ec);
      continue;
    }
    CancelScope scope(executor, ctx, attempt);
    std::tie(ec) = co_await socket.async_connect(
        endpoint, asio::bind_cancellation_slot(scope.slot(), runtime::kUseTuple));
    if (!ec) co_return std::move(socket);
    if (ec == asio::error::operation_aborted) {
      if (scope.reason() == CancelScope::Reason::kContext || ctx.Done()) {
        const auto cause = scope.ContextError() ? *scope.ContextError()
                                                : ctx.Err().value_or(runtime::CanceledError());
        co_return Fail(Wrap(fmt::format("dial tcp {}", FormatEndpoint(endpoint)), cause));
      }
      last_error = DialError(FormatEndpoint(endpoint), "", kTimeoutText);
      continue;
    }
    last_error = DialError(FormatEndpoint(endpoint), "connect", ec);
  }
  co_return Fail(last_error ? *last_error
                            : DialError(JoinHostPort(host, port), "", "no suitable address"));
}

}  // namespace nimbora::netio
