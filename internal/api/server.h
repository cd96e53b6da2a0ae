#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/message.h"
#include "internal/api/router.h"
#include "internal/api/security.h"
#include "internal/engine/status.h"
#include "internal/runtime/context.h"
#include "internal/shared/error.h"

namespace nimbora::api {

class HttpServer;

// Where the API gets the agent's status; the agent passes its engine's GetStatus.
using StatusSource = std::function<engine::Status()>;

inline constexpr std::string_view kListenAddress = "127.0.0.1:9898";

// The local, read-only status API: GET /status and GET /ping behind the recovery and security
// layers, listening on the IPv4 loopback address only.
class Server {
 public:
  // Use New. listen_address is for tests (an ephemeral port); the allowed Host stays as
  // configured whatever the address.
  Server(StatusSource engine, const std::vector<Option>& options, std::string listen_address);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves, blocking the calling thread. Returns the listen error at once, or
  // "http: Server closed" once Stop or Shutdown has begun.
  [[nodiscard]] Result<void> Start();

  // Graceful shutdown within 5 seconds: the listener and idle connections close at once,
  // requests in progress may finish. Fails with "context deadline exceeded" if some were still
  // running after 5 seconds.
  [[nodiscard]] Result<void> Stop();

  // The same shutdown, bounded by ctx instead, and without a log line.
  [[nodiscard]] Result<void> Shutdown(const runtime::Context& ctx);

  // Handler of GET /status.
  void GetStatus(const Request& req, Response& res) const;

  // For tests and fuzzing: the replies to request bytes received at once on one connection,
  // through the same parsing, security layer and routes as on a socket.
  std::string AnswerBytes(std::string_view input) const;

  // For tests: the bound port once Start listens; nullopt if it failed or the wait ran out.
  std::optional<std::uint16_t> WaitUntilListening(std::chrono::milliseconds timeout) const;

 private:
  void registerRoutes();

  StatusSource engine_;
  Router router_;
  std::unique_ptr<HttpServer> http_server_;
};

// Builds the server; nothing listens until Start. Options change the security configuration
// (the agent passes none).
std::unique_ptr<Server> New(StatusSource engine, const std::vector<Option>& options = {},
                            std::string listen_address = std::string(kListenAddress));

}  // namespace nimbora::api
