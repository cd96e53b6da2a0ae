/*
 * Wires the status API together: the constructor puts the recovery and security layers on the
 * router, registers the two GET routes and gives the HTTP server a callback that feeds requests to
 * that router. Starting, stopping and the test helpers then forward to the HTTP server. The
 * callback and the status route capture this, so the object has to outlive the requests being
 * served.
 */
#include "internal/api/server.h"

#include <chrono>

#include "internal/api/http_server.h"
#include "internal/shared/log.h"

namespace nimbora::api {
namespace {

constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr std::string_view kPongBody = R"({"message":"pong"})";

}  // namespace

Server::Server(StatusSource engine, const std::vector<Option>& options, std::string listen_address)
    : engine_(std::move(engine)) {
  // The options are applied once, here; the result is const afterwards, so it can be shared
  // without locking.
  auto config = std::make_shared<const serverConfig>(newServerConfig(options));
  // Recovery first, so that it also catches a failure inside the security layer.
  router_.Use(Recovery());
  router_.Use(securityMiddleware(std::move(config)));
  registerRoutes();
  // Replies to requests too broken to reach the router still carry the security headers.
  Response error_reply;
  setSecurityHeaders(error_reply);
  http_server_ = std::make_unique<HttpServer>(
      std::move(listen_address),
      [this](const Request& req, Response& res) { router_.ServeHTTP(req, res); },
      std::move(error_reply.headers));
}

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// HttpServer type, which the header only declares.
Server::~Server() = default;

void Server::registerRoutes() {
  router_.GET("/status", [this](const Request& req, Response& res) { GetStatus(req, res); });
  router_.GET("/ping",
              [](const Request&, Response& res) { WriteJSON(res, 200, std::string(kPongBody)); });
}

Result<void> Server::Start() {
  NB_LOG("Starting local API on {}", http_server_->address());
  return http_server_->ListenAndServe();
}

Result<void> Server::Stop() {
  NB_LOG("Stopping Nimbora Agent Service");
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), kStopTimeout);
  auto result = http_server_->Shutdown(ctx);
  // Cancelled only after Shutdown has returned, since an earlier cancel would end its wait for
  // running requests.
  cancel();
  return result;
}

Result<void> Server::Shutdown(const runtime::Context& ctx) { return http_server_->Shutdown(ctx); }

std::string Server::AnswerBytes(std::string_view input) const {
  return http_server_->AnswerBytes(input);
}

std::optional<std::uint16_t> Server::WaitUntilListening(std::chrono::milliseconds timeout) const {
  return http_server_->WaitUntilListening(timeout);
}

std::unique_ptr<Server> New(StatusSource engine, const std::vector<Option>& options,
                            std::string listen_address) {
  return std::make_unique<Server>(std::move(engine), options, std::move(listen_address));
}

}  // namespace nimbora::api
