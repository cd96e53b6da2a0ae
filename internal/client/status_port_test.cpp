#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <thread>

#include "internal/client/status.h"

namespace nimbora::client {
namespace {

TEST(StatusPortTest, AsksTheLocalAgentsAddress) {
  httplib::Server agent;
  std::string host;
  agent.Get("/status", [&](const httplib::Request& request, httplib::Response& response) {
    host = request.get_header_value("Host");
    response.set_content(R"({"isRegistered":true,"isConnected":false,"probeSerialNo":"AB12CD34EF",)"
                         R"("probeVersion":"26.0725","uptime":"0d 0h 0m"})",
                         "application/json; charset=utf-8");
  });
  // Connections that an agent of an earlier test closed may still linger on the port.
  agent.set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  });
  ASSERT_TRUE(agent.bind_to_port("127.0.0.1", 9898));
  std::thread serving([&] { agent.listen_after_bind(); });
  while (!agent.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const auto result = GetStatus(runtime::Context::Background());
  agent.stop();
  serving.join();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result, (Status{true, false, "AB12CD34EF", "26.0725", "0d 0h 0m"}));
  // The agent answers only requests addressed to exactly this host.
  EXPECT_EQ(host, "127.0.0.1:9898");
}

// A listener that never accepts: the kernel completes the connection, nobody answers.
TEST(StatusPortTest, GivesUpAfterFiveSeconds) {
  asio::io_context io;
  asio::ip::tcp::acceptor stalled(io, {asio::ip::make_address("127.0.0.1"), 9898});
  const auto start = std::chrono::steady_clock::now();
  const auto result = GetStatus(runtime::Context::Background());
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "contact local agent: Get \"http://127.0.0.1:9898/status\": context deadline exceeded");
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

}  // namespace
}  // namespace nimbora::client
