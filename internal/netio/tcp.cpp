#include "internal/netio/tcp.h"

// GCC 12 mistakes the coroutine frame's sized operator delete for a mismatch with its operator
// new once the frames below are inlined; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "internal/netio/dns.h"
#include "internal/netio/errors.h"

namespace nimbora::netio {
namespace {

using asio::ip::tcp;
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

// What is wrong with the request before any traffic: an ended context or a malformed address.
std::optional<Error> DialPrecheck(const runtime::Context& ctx, std::string_view host,
                                  std::string_view port) {
  if (auto err = ctx.Err()) return Wrap(fmt::format("dial tcp {}", JoinHostPort(host, port)), *err);
  return CheckAddress(host, port);
}

// How one connect attempt ended: the socket, or the error as the dial reports it. `by_context`
// when the context ended it: no further address is worth a try then.
struct Connected {
  Result<tcp::socket> socket;
  bool by_context = false;
};

// One connect attempt, cut by its own limit or the context's end, whichever comes first: the
// state its operations share until the last of them has run. It refers to the context, which
// the caller keeps until it is told the end.
template <typename Done>
struct Connect {
  Connect(const asio::any_io_executor& executor, const runtime::Context& ctx,
          const tcp::endpoint& endpoint, Done done)
      : socket(executor), timer(executor), ctx(ctx), endpoint(endpoint), done(std::move(done)) {}

  Connected Outcome(const asio::error_code& ec) {
    if (!ec) return {std::move(socket)};
    const auto address = FormatEndpoint(endpoint);
    if (ec != asio::error::operation_aborted) return {Fail(DialError(address, "connect", ec))};
    if (cut_by_context || ctx.Done()) {
      return {Fail(Wrap(fmt::format("dial tcp {}", address),
                        ctx.Err().value_or(runtime::CanceledError()))),
              true};
    }
    return {Fail(DialError(address, "", kTimeoutText))};
  }

  tcp::socket socket;
  asio::steady_timer timer;
  const runtime::Context& ctx;
  tcp::endpoint endpoint;
  runtime::Registration watch;
  bool cut_by_context = false;
  Done done;
};

// A connect driven by callbacks, so that thousands can wait at once without a coroutine frame
// each: `done(Connected)` is called on the executor's thread, never before this returns.
template <typename Done>
void ConnectOnce(const asio::any_io_executor& executor, const runtime::Context& ctx,
                 const tcp::endpoint& endpoint, Clock::duration limit, Done done) {
  auto state = std::make_shared<Connect<Done>>(executor, ctx, endpoint, std::move(done));
  asio::error_code ec;
  state->socket.open(endpoint.protocol(), ec);
  if (ec) {
    asio::post(executor, [state, ec] {
      std::move(state->done)(
          Connected{Fail(DialError(FormatEndpoint(state->endpoint), "socket", ec))});
    });
    return;
  }
  const auto own_end = Clock::now() + limit;
  const auto deadline = ctx.Deadline();
  const bool context_first = deadline && *deadline <= own_end;
  state->timer.expires_at(context_first ? *deadline : own_end);
  state->timer.async_wait([state, context_first](const asio::error_code& ec) {
    if (ec) return;  // the connect ended first
    state->cut_by_context = context_first;
    asio::error_code ignored;
    state->socket.cancel(ignored);
  });
  // The cancel may come from any thread; the socket belongs to the loop's thread.
  state->watch = ctx.OnCancel([weak = std::weak_ptr<Connect<Done>>(state)](const Error&) {
    auto shared = weak.lock();
    if (!shared) return;
    asio::post(shared->timer.get_executor(), [shared] {
      shared->cut_by_context = true;
      asio::error_code ignored;
      shared->socket.cancel(ignored);
    });
  });
  state->socket.async_connect(endpoint, [state](const asio::error_code& ec) {
    state->timer.cancel();
    state->watch.Reset();
    std::move(state->done)(state->Outcome(ec));
  });
}

std::uint16_t PortNumber(const std::string& port) {
  return static_cast<std::uint16_t>(std::stoi(port));
}

// A dial by name, as a task of its own, telling its end through the callback whatever happens.
runtime::Task<void> DialThenTell(runtime::Context ctx, std::string host, std::string port,
                                 Clock::duration limit, DialDone done) {
  std::optional<Result<tcp::socket>> connection;
  try {
    connection.emplace(co_await DialTCP(ctx, host, port, limit));
  } catch (const std::exception& e) {
    connection.emplace(Fail(DialError(JoinHostPort(host, port), "", e.what())));
  }
  done(std::move(*connection));
}

}  // namespace

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  return JoinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
}

runtime::Task<Result<tcp::socket>> DialTCP(runtime::Context ctx, std::string host, std::string port,
                                           Clock::duration limit) {
  if (auto err = DialPrecheck(ctx, host, port)) co_return Fail(*err);
  const auto port_number = PortNumber(port);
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
    const tcp::endpoint endpoint(addresses[i], port_number);
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) {
      last_error = DialError(FormatEndpoint(endpoint), "", kTimeoutText);
      break;
    }
    const auto share = remaining / static_cast<long>(addresses.size() - i);
    const auto attempt =
        std::min<Clock::duration>(remaining, std::max<Clock::duration>(share, kMinAttempt));
    auto connected = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Connected)>(
        [&](auto handler) { ConnectOnce(executor, ctx, endpoint, attempt, std::move(handler)); },
        asio::use_awaitable);
    if (connected.socket || connected.by_context) co_return std::move(connected.socket);
    last_error = std::move(connected.socket.error());
  }
  co_return Fail(last_error ? *last_error
                            : DialError(JoinHostPort(host, port), "", "no suitable address"));
}

void StartDial(const asio::any_io_executor& executor, const runtime::Context& ctx,
               const std::string& host, const std::string& port, Clock::duration limit,
               DialDone done) {
  if (auto err = DialPrecheck(ctx, host, port)) {
    asio::post(executor, [done = std::move(done), err = std::move(*err)] { done(Fail(err)); });
    return;
  }
  asio::error_code not_literal;
  const auto literal = asio::ip::make_address(host, not_literal);
  if (!not_literal) {
    ConnectOnce(
        executor, ctx, tcp::endpoint(literal, PortNumber(port)), limit,
        [done = std::move(done)](Connected connected) { done(std::move(connected.socket)); });
    return;
  }
  asio::co_spawn(executor, DialThenTell(ctx, host, port, limit, std::move(done)), asio::detached);
}

}  // namespace nimbora::netio
