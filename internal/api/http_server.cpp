#include "internal/api/http_server.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "internal/native/native.h"
#include "internal/netio/errors.h"
#include "internal/runtime/loop.h"
#include "internal/shared/log.h"

namespace nimbora::api {
namespace {

using asio::ip::tcp;
using runtime::kUseTuple;

// The most one request head may take; the number of connections bounds the sum.
constexpr std::size_t kMaxHeadBytes = (1 << 20) + 4096;
// A request body up to this size is read and dropped so the connection stays usable; a larger
// one (or one the client sends only after "100 Continue") ends the connection after the reply.
constexpr std::size_t kMaxDiscardBytes = 256 << 10;
// After a reply that leaves request bytes unread, keep reading for a while before closing, so
// the kernel does not answer the unread data with a reset that could destroy the reply.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr auto kShutdownPollInterval = std::chrono::milliseconds(20);

void ReportToStderr(std::string_view what) {
  std::fputs(fmt::format("{}\n", what).c_str(), stderr);
  std::fflush(stderr);
}

std::string DescribeException(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(tcp::socket s) : socket(std::move(s)), read_deadline(socket.get_executor()) {}
  tcp::socket socket;
  // Ends the connection when a request takes too long to arrive.
  asio::steady_timer read_deadline;
  bool reading_request = false;
  // Waiting for the first byte of a request (or lingering before close): a shutdown may close
  // it at once without losing anything.
  bool idle = true;
  // Its place in the server's connections, oldest first.
  std::list<std::shared_ptr<Conn>>::iterator place;

  void Close() {
    asio::error_code ignored;
    socket.close(ignored);
    read_deadline.cancel();
  }

  // Called as each request's bytes start to arrive, and once they are all in.
  void StartReadingRequest(std::chrono::milliseconds limit) {
    if (reading_request) return;
    reading_request = true;
    read_deadline.expires_after(limit);
    read_deadline.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
      if (auto self = weak.lock(); self && !ec) self->Close();
    });
  }
  void RequestRead() {
    reading_request = false;
    read_deadline.cancel();
  }
};

// What a connection makes of the bytes it has received, apart from the socket: the server's
// coroutine feeds it, and AnswerBytes runs it over bytes given at once.
class Exchange {
 public:
  struct Turn {
    std::string reply;
    bool close = false;
    // Request bytes may still be on their way: read and drop them for a while before closing.
    bool linger = false;
  };

  Exchange(const HttpServer::Handler& handler, const HeaderList& error_headers)
      : handler_(handler), error_headers_(error_headers) {}

  void Append(std::string_view bytes) { buf_.append(bytes); }

  // No request has begun: closing now loses nothing.
  bool Idle() const { return !head_ && buf_.empty(); }

  // The next reply, or nothing while more bytes are needed. closing: the server is shutting
  // down, so the connection closes after this reply; read after the handler, which may take a
  // while.
  std::optional<Turn> Next(const std::atomic<bool>& closing) {
    if (!head_) {
      // Blank lines ahead of a request line are skipped, as RFC 9112 allows.
      if (const auto start = buf_.find_first_not_of("\r\n"); start != 0) {
        buf_.erase(0, start == std::string::npos ? buf_.size() : start);
        scan_from_ = 0;
      }
      const std::size_t head_end = FindHeadEnd(buf_, &scan_from_);
      if (head_end == std::string::npos && buf_.size() <= kMaxHeadBytes) return std::nullopt;
      if (head_end == std::string::npos || head_end > kMaxHeadBytes) {
        return ErrorTurn(431, "431 Request Header Fields Too Large");
      }
      auto [head, bad] = ParseRequestHead(std::string_view(buf_).substr(0, head_end));
      if (bad) {
        return ErrorTurn(bad->status, fmt::format("{} {}: {}", bad->status,
                                                  ReasonPhrase(bad->status), bad->reason));
      }
      buf_.erase(0, head_end);
      scan_from_ = 0;
      head_ = std::move(head);
    }

    // No route reads a body: drop a small one, close after the reply otherwise.
    const bool unread_body = head_->has_transfer_encoding ||
                             (head_->content_length > 0 &&
                              (head_->expect_continue || head_->content_length > kMaxDiscardBytes));
    if (!unread_body && head_->content_length > 0) {
      if (buf_.size() < head_->content_length) return std::nullopt;
      buf_.erase(0, head_->content_length);
    }
    const RequestHead head = std::move(*head_);
    head_.reset();

    Response res;
    try {
      handler_(head.request, res);
    } catch (...) {
      ReportToStderr("http: handler failed: " + DescribeException(std::current_exception()));
      if (!res.written) {
        res.status = 500;
        res.body.clear();
      }
    }
    Turn turn;
    turn.close = !head.keep_alive || unread_body || closing;
    turn.linger = turn.close && (unread_body || !buf_.empty());
    const bool http10_keep_alive = !turn.close && head.request.minor_version == 0;
    turn.reply =
        SerializeResponse(res, head.request.method == "HEAD", turn.close, http10_keep_alive);
    return turn;
  }

 private:
  Turn ErrorTurn(int status, std::string text) const {
    Response res;
    res.headers = error_headers_;
    WriteText(res, status, "text/plain; charset=utf-8", std::move(text));
    return Turn{SerializeResponse(res, false, true, false), true, true};
  }

  const HttpServer::Handler& handler_;
  const HeaderList& error_headers_;
  std::string buf_;
  std::size_t scan_from_ = 0;
  std::optional<RequestHead> head_;  // taken, its body still to come
};

}  // namespace

Error ServerClosedError() { return Error("http: Server closed"); }

struct HttpServer::Impl {
  Impl(std::string a, Handler h, HeaderList e, HttpServerLimits l)
      : address(std::move(a)), handler(std::move(h)), error_headers(std::move(e)), limits(l) {}

  const std::string address;
  const Handler handler;
  const HeaderList error_headers;
  const HttpServerLimits limits;

  // Shared between the callers' threads and the server's thread.
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  bool started = false;
  bool listening = false;
  bool shutting_down = false;
  bool shutdown_posted = false;
  bool acceptor_open = false;
  bool serve_ended = false;  // the accept loop gave up on its own
  std::optional<Error> serve_error;
  std::size_t live_connections = 0;
  std::uint16_t port = 0;

  // Used by the server's thread only, once it runs (declared so that io is destroyed last).
  std::unique_ptr<asio::io_context> io;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_backoff;
  std::list<std::shared_ptr<Conn>> conns;  // oldest first
  std::thread thread;
  // Set by Shutdown on the caller's thread at once, so that a reply finished while the shutdown
  // is still queued behind it already announces the close.
  std::atomic<bool> closing{false};

  Result<void> Listen();
  runtime::Task<void> AcceptLoop();
  runtime::Task<void> Serve(std::shared_ptr<Conn> conn);
  runtime::Task<void> Linger(std::shared_ptr<Conn> conn);
  runtime::Task<bool> Reply(Conn& conn, const std::string& bytes);
  void BeginShutdown(bool force);
  void MakeRoom();
  void ConnectionEnded(const std::shared_ptr<Conn>& conn);

  Error ListenError(std::string_view op, const asio::error_code& ec) const {
    return Error(fmt::format("listen tcp {}: {}: {}", address, op, netio::SocketErrorText(ec)));
  }
};

Result<void> HttpServer::Impl::Listen() {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Fail(fmt::format("listen tcp {}: missing port in address", address));
  }
  std::string host = address.substr(0, colon);
  const std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  asio::error_code ec;
  // Numeric only: a name here would mean a resolver lookup, and the API listens on loopback.
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) return Fail(fmt::format("listen tcp {}: invalid IP address \"{}\"", address, host));
  unsigned long port_number = 0;
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos ||
      (port_number = std::stoul(port_text)) > 65535) {
    return Fail(fmt::format("listen tcp {}: invalid port \"{}\"", address, port_text));
  }
  const tcp::endpoint endpoint(ip, static_cast<std::uint16_t>(port_number));

  io = std::make_unique<asio::io_context>(1);
  acceptor.emplace(*io);
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return Fail(ListenError("socket", ec));
#if !defined(_WIN32)
  // Lets a restarted agent bind while old connections sit in TIME_WAIT. On Windows the same
  // option would let a second process take a port that is in use, so it is left off there.
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  acceptor->bind(endpoint, ec);
  if (ec) {
    acceptor.reset();
    return Fail(ListenError("bind", ec));
  }
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.reset();
    return Fail(ListenError("listen", ec));
  }
  port = acceptor->local_endpoint(ec).port();
  return {};
}

runtime::Task<void> HttpServer::Impl::AcceptLoop() {
  auto delay = std::chrono::milliseconds(5);
  while (true) {
    auto [ec, socket] = co_await acceptor->async_accept(kUseTuple);
    if (closing) co_return;
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      std::lock_guard lock(mutex);
      serve_ended = true;
      serve_error = Error(fmt::format("accept tcp {}: {}", address, netio::SocketErrorText(ec)));
      acceptor_open = false;
      cv.notify_all();
      co_return;
    }
    if (ec) {
      // Running out of descriptors and the like pass; wait a little and try again.
      NB_LOG("http: Accept error: {}; retrying in {}", native::ErrorText(ec), delay);
      accept_backoff.emplace(*io, delay);
      co_await accept_backoff->async_wait(kUseTuple);
      delay = std::min(delay * 2, std::chrono::milliseconds(1000));
      continue;
    }
    delay = std::chrono::milliseconds(5);
    MakeRoom();
    auto conn = std::make_shared<Conn>(std::move(socket));
    conn->place = conns.insert(conns.end(), conn);
    {
      std::lock_guard lock(mutex);
      ++live_connections;
    }
    asio::co_spawn(*io, Serve(conn), [this, conn](std::exception_ptr e) {
      if (e) ReportToStderr("http: connection failed: " + DescribeException(e));
      ConnectionEnded(conn);
    });
  }
}

// Closing a connection ends its task at its next step; the list entry goes when the task ends,
// so a closed connection is not counted again.
void HttpServer::Impl::MakeRoom() {
  std::size_t open = 0;
  std::shared_ptr<Conn> oldest_idle;
  std::shared_ptr<Conn> oldest;
  for (const auto& conn : conns) {
    if (!conn->socket.is_open()) continue;
    ++open;
    if (!oldest) oldest = conn;
    if (!oldest_idle && conn->idle) oldest_idle = conn;
  }
  if (open < limits.max_connections) return;
  (oldest_idle ? oldest_idle : oldest)->Close();
}

void HttpServer::Impl::ConnectionEnded(const std::shared_ptr<Conn>& conn) {
  conn->Close();
  conns.erase(conn->place);
  std::lock_guard lock(mutex);
  --live_connections;
  cv.notify_all();
}

runtime::Task<bool> HttpServer::Impl::Reply(Conn& conn, const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(bytes), kUseTuple);
  co_return !ec;
}

runtime::Task<void> HttpServer::Impl::Linger(std::shared_ptr<Conn> conn) {
  conn->idle = true;
  asio::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(*io, kLingerTime);
  timer.async_wait([conn](const asio::error_code& ec) {
    if (!ec) conn->Close();
  });
  std::array<char, 4096> sink;
  while (true) {
    auto [ec, n] = co_await conn->socket.async_read_some(asio::buffer(sink), kUseTuple);
    if (ec) break;
  }
  timer.cancel();
}

runtime::Task<void> HttpServer::Impl::Serve(std::shared_ptr<Conn> conn) {
  Exchange exchange(handler, error_headers);
  std::array<char, 8192> chunk;
  while (true) {
    conn->idle = true;
    if (closing) co_return;
    std::optional<Exchange::Turn> turn;
    while (!(turn = exchange.Next(closing))) {
      conn->idle = exchange.Idle();
      if (!conn->idle) conn->StartReadingRequest(limits.request_read_limit);
      auto [ec, n] = co_await conn->socket.async_read_some(asio::buffer(chunk), kUseTuple);
      // A shutdown may have closed the socket while a read with data was already on its way.
      if (ec || !conn->socket.is_open()) co_return;
      exchange.Append(std::string_view(chunk.data(), n));
    }
    conn->RequestRead();
    if (!co_await Reply(*conn, turn->reply)) co_return;
    if (turn->close) {
      if (turn->linger) co_await Linger(conn);
      co_return;
    }
  }
}

void HttpServer::Impl::BeginShutdown(bool force) {
  closing = true;
  asio::error_code ignored;
  if (acceptor) acceptor->close(ignored);
  if (accept_backoff) accept_backoff->cancel();
  {
    std::lock_guard lock(mutex);
    acceptor_open = false;
    cv.notify_all();
  }
  for (const auto& conn : conns) {
    if (force || conn->idle) conn->Close();
  }
}

HttpServer::HttpServer(std::string address, Handler handler, HeaderList error_headers,
                       HttpServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(handler), std::move(error_headers),
                                   limits)) {}

HttpServer::~HttpServer() {
  auto& d = *impl_;
  {
    std::lock_guard lock(d.mutex);
    d.shutting_down = true;
    d.cv.notify_all();
  }
  if (d.thread.joinable()) {
    asio::post(*d.io, [&d] { d.BeginShutdown(true); });
    d.thread.join();
  }
}

const std::string& HttpServer::address() const { return impl_->address; }

std::string HttpServer::AnswerBytes(std::string_view input) const {
  Exchange exchange(impl_->handler, impl_->error_headers);
  exchange.Append(input);
  const std::atomic<bool> closing{false};
  std::string replies;
  while (auto turn = exchange.Next(closing)) {
    replies += turn->reply;
    if (turn->close) break;
  }
  return replies;
}

Result<void> HttpServer::ListenAndServe() {
  auto& d = *impl_;
  {
    std::lock_guard lock(d.mutex);
    if (d.shutting_down) return Fail(ServerClosedError());
    if (d.started) return Fail("http: server already started");
    d.started = true;
  }
  if (auto listened = d.Listen(); !listened) {
    std::lock_guard lock(d.mutex);
    d.serve_ended = true;
    d.cv.notify_all();
    return listened;
  }
  {
    std::lock_guard lock(d.mutex);
    if (d.shutting_down) {
      d.acceptor.reset();
      return Fail(ServerClosedError());
    }
    d.listening = true;
    d.acceptor_open = true;
    d.cv.notify_all();
  }
  asio::co_spawn(*d.io, d.AcceptLoop(), [](std::exception_ptr e) {
    if (e) ReportToStderr("http: accept loop failed: " + DescribeException(e));
  });
  d.thread = std::thread([&d] {
    try {
      d.io->run();
    } catch (const std::exception& e) {
      ReportToStderr(std::string("http: server loop failed: ") + e.what());
    }
  });

  std::unique_lock lock(d.mutex);
  d.cv.wait(lock, [&] { return d.shutting_down || d.serve_ended; });
  if (d.shutting_down) return Fail(ServerClosedError());
  return Fail(d.serve_error.value_or(Error("http: server stopped")));
}

Result<void> HttpServer::Shutdown(const runtime::Context& ctx) {
  auto& d = *impl_;
  bool post = false;
  d.closing = true;
  {
    std::lock_guard lock(d.mutex);
    d.shutting_down = true;
    d.cv.notify_all();
    if (d.listening && !d.shutdown_posted) {
      d.shutdown_posted = true;
      post = true;
    }
  }
  if (post) asio::post(*d.io, [&d] { d.BeginShutdown(false); });

  // Polling keeps the context's callbacks out of this wait; a few milliseconds of delay do not
  // matter for a shutdown.
  const auto deadline = ctx.Deadline();
  std::unique_lock lock(d.mutex);
  while (d.acceptor_open || d.live_connections > 0) {
    if (ctx.Done()) return Fail(ctx.Err().value_or(runtime::DeadlineExceededError()));
    auto wake = runtime::Clock::now() + kShutdownPollInterval;
    if (deadline && *deadline < wake) wake = *deadline;
    d.cv.wait_until(lock, wake);
  }
  return {};
}

std::optional<std::uint16_t> HttpServer::WaitUntilListening(
    std::chrono::milliseconds timeout) const {
  auto& d = *impl_;
  std::unique_lock lock(d.mutex);
  d.cv.wait_for(lock, timeout, [&] { return d.listening || d.serve_ended || d.shutting_down; });
  if (!d.listening) return std::nullopt;
  return d.port;
}

}  // namespace nimbora::api
