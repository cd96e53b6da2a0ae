/*
 * Runs the benchmark's targets inside the calling process, on 127.x addresses: ports that accept,
 * ports that refuse, small HTTP servers and DNS responders. Start binds every socket, records its
 * address and port for the caller, queues one coroutine per serving socket and only then launches
 * the single thread that runs them all. The coroutines share the io_context and the atomic
 * counters in Impl; other threads read the counters directly, but have to post work to the
 * io_context to measure the serving thread. The destructor stops the context and joins the thread
 * before the sockets go away.
 */
#include "bench/loopback_servers.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <future>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/shared/ascii.h"
#include "tools/collector/dns_responder.h"

namespace nimbora::bench {

namespace {

using asio::ip::tcp;
using asio::ip::udp;
// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so the loops below can decide whether to go on.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Requests are a line and a few headers; anything bigger is not one of ours.
constexpr std::size_t kMaxRequestHead = 8 * 1024;
// A larger Content-Length is answered with 400 and the connection is closed.
constexpr std::size_t kMaxRequestBody = 64 * 1024;
// Replies to thousands of simultaneous lookups arrive in one burst.
constexpr int kDnsReceiveBuffer = 8 * 1024 * 1024;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // A carriage return is stripped only at the end, where a line break may leave one.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// What ServeHttpConnection needs to finish one exchange: the bytes to send, how many body bytes to
// discard first, and whether to read another request afterwards. A bad request closes the
// connection whatever keep_alive says.
struct Reply {
  std::string bytes;
  bool keep_alive = false;
  std::size_t body_to_skip = 0;
  bool bad = false;
};

// Answers one request head (request line and headers, up to the blank line).
Reply Answer(std::string_view head) {
  Reply reply;
  // The head includes its closing blank line, which the header loop sees as an empty field without
  // a colon and skips.
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) {
    reply.bad = true;
    reply.bytes = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return reply;
  }
  const std::string_view method = request_line.substr(0, first_space);
  std::string_view target = request_line.substr(first_space + 1, second_space - first_space - 1);
  const std::string_view version = request_line.substr(second_space + 1);
  // The query string plays no part in the choice of reply: /a?b=1 is looked up as /a.
  if (const auto query = target.find('?'); query != std::string_view::npos) {
    target = target.substr(0, query);
  }

  // HTTP/1.1 keeps the connection by default and any other version closes it; a Connection header
  // below overrides either default.
  bool close = version != "HTTP/1.1";
  std::size_t rest = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (rest < head.size()) {
    const auto end = head.find("\r\n", rest);
    const std::string_view field =
        head.substr(rest, end == std::string_view::npos ? std::string_view::npos : end - rest);
    rest = end == std::string_view::npos ? head.size() : end + 2;
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = shared::AsciiLower(Trim(field.substr(0, colon)));
    const std::string value = shared::AsciiLower(Trim(field.substr(colon + 1)));
    if (name == "connection") {
      if (value.find("close") != std::string::npos) close = true;
      if (value.find("keep-alive") != std::string::npos) close = false;
    } else if (name == "content-length") {
      std::size_t length = 0;
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // A value that does not start with a number, or one that overflows, lands here as well as
      // one over the limit. The loop still runs on; the 400 is built after it.
      if (ec != std::errc() || length > kMaxRequestBody) {
        reply.bad = true;
      } else {
        reply.body_to_skip = length;
      }
    }
  }
  if (reply.bad) {
    reply.bytes = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return reply;
  }

  const bool head_request = method == "HEAD";
  const bool get_request = method == "GET";
  std::string_view status = "404 Not Found";
  std::string_view body = "not found\n";
  std::string_view extra;
  if (!head_request && !get_request) {
    status = "405 Method Not Allowed";
    body = "";
    extra = "Allow: GET, HEAD\r\n";
  } else if (target == kHttpOkPath) {
    status = "200 OK";
    body = "ok\n";
  } else if (target == kHttpNoHeadPath) {
    if (head_request) {
      status = "405 Method Not Allowed";
      body = "";
      extra = "Allow: GET\r\n";
    } else {
      status = "200 OK";
      body = "ok\n";
    }
  }
  reply.keep_alive = !close;
  reply.bytes.reserve(160);
  reply.bytes.append("HTTP/1.1 ").append(status).append("\r\n");
  // The length is that of the GET body even for HEAD, which gets the same headers without the
  // body: a HEAD for an unknown path announces 10 bytes and sends none.
  reply.bytes.append("Content-Type: text/plain\r\nContent-Length: ")
      .append(std::to_string(body.size()))
      .append("\r\n");
  reply.bytes.append(extra);
  if (close) reply.bytes.append("Connection: close\r\n");
  reply.bytes.append("\r\n");
  if (!head_request) reply.bytes.append(body);
  return reply;
}

}  // namespace

struct LoopbackServers::Impl {
  // The hint of 1 tells asio that a single thread runs this context. Declared first, it is
  // destroyed last, after the sockets and acceptors built on it.
  asio::io_context io{1};
  // Keeps the thread serving (and answering ThreadCpuTime) even with no socket to watch.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  // Held by pointer so that the references given to the coroutines stay valid however the vector
  // grows.
  std::vector<std::unique_ptr<tcp::acceptor>> open_acceptors;
  std::vector<std::unique_ptr<tcp::socket>> refused_sockets;
  std::vector<std::unique_ptr<tcp::acceptor>> http_acceptors;
  std::vector<std::unique_ptr<udp::socket>> dns_sockets;
  std::thread thread;

  // Written by the serving thread and read by others through counters(). Relaxed increments are
  // enough because no other data is published through them.
  std::atomic<std::uint64_t> tcp_accepted{0};
  std::atomic<std::uint64_t> http_connections{0};
  std::atomic<std::uint64_t> http_requests{0};
  std::atomic<std::uint64_t> dns_queries{0};
  const std::string dns_zone = std::string(kDnsKnownZone) + ".";
  std::atomic<std::uint64_t> accept_errors{0};

  // An accept that fails for lack of descriptors is retried after a pause instead of spinning.
  asio::awaitable<bool> AfterAcceptError(const std::error_code& ec) {
    // Cancelled means the acceptor is being shut down, so false ends the caller's loop; any other
    // error counts and waits 10 ms, which caps one acceptor at about 100 failures a second.
    if (ec == asio::error::operation_aborted) co_return false;
    accept_errors.fetch_add(1, std::memory_order_relaxed);
    asio::steady_timer pause(io, std::chrono::milliseconds(10));
    co_await pause.async_wait(kTuple);
    co_return true;
  }

  // A connection that is established counts as an open port; closing it at once is enough.
  asio::awaitable<void> AcceptAndClose(tcp::acceptor& acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) {
        if (!co_await AfterAcceptError(ec)) co_return;
        continue;
      }
      // The accepted socket is local to the loop body, so it closes as this iteration ends.
      tcp_accepted.fetch_add(1, std::memory_order_relaxed);
    }
  }

  asio::awaitable<void> ServeHttpConnection(tcp::socket socket) {
    // Outlives each request, because a read may bring in bytes beyond the current head: part of
    // its body, or the next request.
    std::string buffer;
    for (;;) {
      auto [ec, head_size] = co_await asio::async_read_until(
          socket, asio::dynamic_buffer(buffer, kMaxRequestHead), "\r\n\r\n", kTuple);
      // Covers the client closing as well as a head that exceeds kMaxRequestHead; neither gets a
      // reply.
      if (ec) co_return;
      Reply reply = Answer(std::string_view(buffer.data(), head_size));
      // Only after Answer has returned, since its argument points into this buffer; the reply owns
      // its own bytes.
      buffer.erase(0, head_size);
      // Reads just the missing part of the body: with 100 bytes announced and 30 already buffered,
      // 70 more.
      if (reply.body_to_skip > buffer.size()) {
        auto [body_ec, n] = co_await asio::async_read(
            socket, asio::dynamic_buffer(buffer, kMaxRequestHead + kMaxRequestBody),
            asio::transfer_exactly(reply.body_to_skip - buffer.size()), kTuple);
        if (body_ec) co_return;
      }
      // The buffer may hold more than the body; what is left over is the start of the next request
      // and must stay.
      buffer.erase(0, std::min(reply.body_to_skip, buffer.size()));
      // Counted before the write, so it includes bad requests and replies the client never
      // received.
      http_requests.fetch_add(1, std::memory_order_relaxed);
      auto [write_ec, written] =
          co_await asio::async_write(socket, asio::buffer(reply.bytes), kTuple);
      if (write_ec || !reply.keep_alive || reply.bad) co_return;
    }
  }

  asio::awaitable<void> AcceptHttp(tcp::acceptor& acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) {
        if (!co_await AfterAcceptError(ec)) co_return;
        continue;
      }
      http_connections.fetch_add(1, std::memory_order_relaxed);
      // Without the option replies may only come later, so a failure here does not matter.
      std::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // Each connection gets its own coroutine, so a slow client does not hold up the accept loop.
      asio::co_spawn(io, ServeHttpConnection(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> ServeDns(udp::socket& socket) {
    std::array<std::uint8_t, 1500> packet{};
    // One packet buffer and one peer per socket are enough: the reply is sent before the next
    // receive overwrites them.
    udp::endpoint peer;
    for (;;) {
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(packet), peer, kTuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      // Counts each datagram received, including those that get no reply.
      dns_queries.fetch_add(1, std::memory_order_relaxed);
      const auto reply = collector::AnswerDnsQuery(
          std::string_view(reinterpret_cast<const char*>(packet.data()), n), dns_zone);
      if (!reply) continue;
      std::error_code send_ec;
      // A failed send is dropped like a lost datagram; the client has to ask again.
      socket.send_to(asio::buffer(*reply), peer, 0, send_ec);
    }
  }
};

LoopbackServers::LoopbackServers() : impl_(std::make_unique<Impl>()) {}

LoopbackServers::~LoopbackServers() {
  // The work guard keeps run() from returning by itself, so the join would hang without this stop.
  // The thread is not joinable when Start failed before launching it.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

namespace {

std::string Address(int second, int third, int fourth) {
  return "127." + std::to_string(second) + "." + std::to_string(third) + "." +
         std::to_string(fourth);
}

// The i-th address (from 0) of a block 127.second.x.y, skipping .0 and .255 endings.
std::string BlockAddress(int second, int i) { return Address(second, i / 254, i % 254 + 1); }

Error SocketError(std::string_view what, const std::string& address, const std::error_code& ec) {
  return Error(std::string(what) + " " + address + ": " + ec.message());
}

// Port 0 lets the kernel choose a free port, which the caller reads back from local_endpoint().
// Each step runs only if the ones before it succeeded, so ec keeps the first failure.
Result<std::unique_ptr<tcp::acceptor>> Listen(asio::io_context& io, const std::string& address) {
  auto acceptor = std::make_unique<tcp::acceptor>(io);
  std::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address(address, ec), 0);
  if (!ec) acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(SocketError("listen on", address, ec));
  return acceptor;
}

}  // namespace

// Past the 65,024 addresses of 127.4 the list goes on in 127.5, 127.6, ...
std::string PingAddress(int i) {
  constexpr int kPerBlock = 256 * 254;
  return BlockAddress(4 + i / kPerBlock, i % kPerBlock);
}

// Every early return destroys the half-built object, which closes the sockets bound so far; no
// thread is running yet at that point.
Result<std::unique_ptr<LoopbackServers>> LoopbackServers::Start(const LoopbackOptions& options) {
  std::unique_ptr<LoopbackServers> servers(new LoopbackServers());
  Impl& impl = *servers->impl_;

  for (int i = 0; i < options.open_ports; ++i) {
    auto acceptor = Listen(impl.io, BlockAddress(1, i));
    if (!acceptor) return Fail(acceptor.error());
    servers->open_.push_back({BlockAddress(1, i), (*acceptor)->local_endpoint().port()});
    impl.open_acceptors.push_back(std::move(*acceptor));
  }

  for (int i = 0; i < options.refused_ports; ++i) {
    // Bound but never listening: the port stays ours, and a connect to it is refused.
    const std::string address = BlockAddress(2, i);
    auto socket = std::make_unique<tcp::socket>(impl.io);
    std::error_code ec;
    socket->open(tcp::v4(), ec);
    if (!ec) socket->bind({asio::ip::make_address(address), 0}, ec);
    if (ec) return Fail(SocketError("bind", address, ec));
    servers->refused_.push_back({address, socket->local_endpoint().port()});
    // Kept for the life of the servers, because closing it would free the port for someone else.
    impl.refused_sockets.push_back(std::move(socket));
  }

  for (int i = 0; i < options.http_servers; ++i) {
    auto acceptor = Listen(impl.io, BlockAddress(3, i));
    if (!acceptor) return Fail(acceptor.error());
    servers->http_.push_back({BlockAddress(3, i), (*acceptor)->local_endpoint().port()});
    impl.http_acceptors.push_back(std::move(*acceptor));
  }

  // Another process may hold port 53 of an address; take the next free one.
  int next_dns = 150;
  for (int i = 0; i < options.dns_servers; ++i) {
    std::error_code ec;
    for (; next_dns < 255; ++next_dns) {
      const std::string address = Address(0, 0, next_dns);
      auto socket = std::make_unique<udp::socket>(impl.io);
      socket->open(udp::v4(), ec);
      if (!ec) socket->bind({asio::ip::make_address(address), options.dns_port}, ec);
      if (ec == asio::error::address_in_use) continue;
      if (ec)
        return Fail(SocketError("bind UDP", address + ":" + std::to_string(options.dns_port), ec));
      const int size = kDnsReceiveBuffer;
      // Beyond net.core.rmem_max only with CAP_NET_ADMIN; the plain option is the fall-back.
      if (setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) !=
          0) {
        socket->set_option(asio::socket_base::receive_buffer_size(size), ec);
      }
      // The port is read back from the socket, so it is right even when dns_port is 0.
      servers->dns_.push_back({address, socket->local_endpoint().port()});
      impl.dns_sockets.push_back(std::move(socket));
      ++next_dns;
      break;
    }
    // Reaching 255 is not a failure by itself: the last responder may just have taken 127.0.0.254.
    // Only a list that did not grow in this round means that the addresses ran out.
    if (next_dns >= 255 && static_cast<int>(servers->dns_.size()) <= i) {
      return Fail("no free 127.0.0.x address for a DNS responder");
    }
  }

  // co_spawn only queues the coroutines here; they first run once the thread below calls run(), so
  // setup needs no locking.
  for (auto& acceptor : impl.open_acceptors) {
    asio::co_spawn(impl.io, impl.AcceptAndClose(*acceptor), asio::detached);
  }
  for (auto& acceptor : impl.http_acceptors) {
    asio::co_spawn(impl.io, impl.AcceptHttp(*acceptor), asio::detached);
  }
  for (auto& socket : impl.dns_sockets) {
    asio::co_spawn(impl.io, impl.ServeDns(*socket), asio::detached);
  }
  // The reference stays valid after the return, because Impl lives on the heap and only the
  // pointer to its owner moves.
  impl.thread = std::thread([&impl] { impl.io.run(); });
  return servers;
}

// Each counter is loaded separately, so while clients are active the values may belong to slightly
// different moments.
LoopbackCounters LoopbackServers::counters() const {
  LoopbackCounters c;
  c.tcp_accepted = impl_->tcp_accepted.load();
  c.http_connections = impl_->http_connections.load();
  c.http_requests = impl_->http_requests.load();
  c.dns_queries = impl_->dns_queries.load();
  c.accept_errors = impl_->accept_errors.load();
  return c;
}

// RUSAGE_THREAD reports on the thread that asks, so the measurement is posted to the serving
// thread and its result awaited here. Calling this from that thread would block forever, as would
// calling it once the context has stopped. The lambda can hold the promise by reference because
// get() waits for it.
std::chrono::microseconds LoopbackServers::ThreadCpuTime() {
  std::promise<std::chrono::microseconds> result;
  auto future = result.get_future();
  asio::post(impl_->io, [&result] {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const auto micros = [](const timeval& tv) {
      return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    };
    // User plus system time: 1.25 s and 0.5 s give 1,750,000 microseconds.
    result.set_value(micros(usage.ru_utime) + micros(usage.ru_stime));
  });
  return future.get();
}

}  // namespace nimbora::bench
