#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

#include "internal/netio/http.h"
#include "internal/runtime/context.h"
#include "internal/runtime/loop.h"
#include "internal/shared/error.h"

namespace asio {
class io_context;
}

namespace nimbora::netio {

// The HTTP client of one event loop. Every exchange made on that loop shares its connection
// pool (those that go out at most once share another), so idle connections are reused by later
// requests to the same origin. Redirects are
// followed (at most 10), server certificates are verified against the system's roots, proxy
// settings come from the environment, and neither cookies nor a user agent of our own are sent.
//
// Not thread-safe: use it only from coroutines running on its loop's thread.
class HttpClient {
 public:
  // The client of the io_context behind executor, made on first use; it lives as long as that
  // io_context.
  static HttpClient& ForExecutor(const asio::any_io_executor& executor);

  explicit HttpClient(asio::io_context& io);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange: the request is sent and the response's status and headers (and, when
  // opts.read_body, its body) are returned. The exchange ends with an error when opts.timeout
  // passes ("... (Client.Timeout exceeded ...)") or when ctx ends (the context's own text).
  // Errors read like `Get "URL": dial tcp 127.0.0.1:1: connect: connection refused`; a request
  // that cannot be made (bad method, header or URL, unsupported scheme) fails before any I/O.
  runtime::Task<Result<HttpResponse>> Send(const runtime::Context& ctx, const HttpRequest& req,
                                           const HttpOptions& opts);

  // Ends every exchange in flight and closes every connection; later sends fail. Called when
  // the io_context shuts down.
  void Shutdown();

  struct Impl;

 private:
  Impl& PoolFor(const HttpOptions& opts);

  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Impl> once_impl_;  // made on the first request that goes out at most once
};

}  // namespace nimbora::netio
