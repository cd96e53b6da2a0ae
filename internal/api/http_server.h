#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/message.h"
#include "internal/runtime/context.h"
#include "internal/shared/error.h"

namespace nimbora::api {

// What one server holds at most. Any local program can connect, so a client that opens
// connections by the thousand or sends its request a byte at a time must not take the
// descriptors, memory or time of the agent's own work.
struct HttpServerLimits {
  // Open connections; a new one beyond it closes the oldest idle one (or, with none idle, the
  // oldest of all). Each holds at most about 1 MiB of request head.
  std::size_t max_connections = 32;
  // From the first byte of a request until its head (and any small body) has arrived.
  std::chrono::milliseconds request_read_limit{std::chrono::seconds(10)};
};

// A small HTTP/1.1 server on its own Asio thread, made for a loopback API: keep-alive, pipelined
// requests, a bounded number of connections, a time limit on reading a request, and a graceful
// shutdown that closes the listener and idle connections at once and lets requests in progress
// finish.
//
// The handler runs on the server's thread, one request at a time; it must not block.
class HttpServer {
 public:
  using Handler = std::function<void(const Request&, Response&)>;

  // address: "ip:port" with a numeric IP address; port 0 picks a free port. error_headers go on
  // the replies the server makes itself to requests it cannot parse.
  HttpServer(std::string address, Handler handler, HeaderList error_headers = {},
             HttpServerLimits limits = {});
  // Closes every connection at once and waits for the server's thread.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens and serves; blocks. Returns a listen error at once, or "http: Server closed" as soon
  // as Shutdown has begun (also when Shutdown came first).
  [[nodiscard]] Result<void> ListenAndServe();

  // Stops accepting, closes idle connections, waits for the others to finish their request.
  // Returns ctx's error ("context deadline exceeded", "context canceled") if connections are
  // still busy when ctx ends; they are left to finish on their own.
  [[nodiscard]] Result<void> Shutdown(const runtime::Context& ctx);

  // The port once listening; nullopt if serving ended first or the wait ran out.
  std::optional<std::uint16_t> WaitUntilListening(std::chrono::milliseconds timeout) const;

  const std::string& address() const;

  // The replies the server would send on a connection that received `input` at once, up to
  // where it would wait for more bytes or close; no socket involved (tests and fuzzing).
  std::string AnswerBytes(std::string_view input) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The error ListenAndServe returns after Shutdown.
Error ServerClosedError();

}  // namespace nimbora::api
