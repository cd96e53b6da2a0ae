#include "internal/netio/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <system_error>

#include "internal/netio/testing/dns_responder_testing.h"
#include "internal/netio/http_client_errors.h"
#include "internal/netio/testing/http_client_testing.h"
#include "internal/netio/tcp.h"
#include "internal/platform/testing/wine_testing.h"
#include "internal/shared/testing/scoped_env_testing.h"

namespace nimbora::netio {
namespace {

using testing::ClosedPort;
using ::testing::HasSubstr;
using testing::LoopbackServer;
using testing::MakeCert;
using testing::RawServer;
using testing::RunTask;
using ::testing::StartsWith;
using testing::TempFile;

class HttpClientTest : public ::testing::Test {
 protected:
  // Names are answered by the test alone: the hosts file lists "listed.test", the responder
  // whatever a test tells it.
  void SetUp() override {
    resolver_ = testing::ScopedHostResolver::Start("127.0.0.1 listed.test\n");
    ASSERT_TRUE(resolver_);
  }
  testing::DnsResponder& dns() { return resolver_->dns(); }

  Result<HttpResponse> Send(HttpRequest req, HttpOptions opts = {},
                            runtime::Context ctx = runtime::Context::Background()) {
    return RunTask(io_, client_.Send(ctx, req, opts));
  }
  Result<HttpResponse> Get(const std::string& url, HttpOptions opts = {}) {
    return Send(HttpRequest{"GET", url, {}, {}}, opts);
  }

  LoopbackServer& NewServer(std::unique_ptr<httplib::Server> server = nullptr) {
    servers_.push_back(std::make_unique<LoopbackServer>(std::move(server)));
    return *servers_.back();
  }

  std::unique_ptr<testing::ScopedHostResolver> resolver_;
  // Declared before the loop so that they stop after it: the loop's end closes the pooled
  // connections, which lets the servers' keep-alive waits end at once.
  std::vector<std::unique_ptr<LoopbackServer>> servers_;
  asio::io_context io_;
  HttpClient& client_ = HttpClient::ForExecutor(io_.get_executor());
};

TEST_F(HttpClientTest, OneClientPerLoop) {
  asio::io_context other;
  EXPECT_EQ(&HttpClient::ForExecutor(io_.get_executor()), &client_);
  EXPECT_NE(&HttpClient::ForExecutor(other.get_executor()), &client_);
  EXPECT_EQ(&HttpClient::ForExecutor(asio::make_strand(io_)), &client_);
}

// Names are looked up as every check looks them up, and the exchange goes to what was found;
// so are the names that redirects lead to.
TEST_F(HttpClientTest, ResolvesHostNames) {
  auto& server = NewServer();
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Method", req.method);
    res.set_content("by name:" + req.body, "text/plain");
  };
  // /away/CODE/NAME redirects with CODE to /echo on NAME.
  auto away = [&server](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(
        "http://" + std::string(req.matches[2]) + ":" + std::to_string(server.port()) + "/echo",
        std::stoi(req.matches[1]));
  };
  server->Get("/echo", echo);
  server->Post("/echo", echo);
  server->Get("/away/(\\d+)/(.+)", away);
  server->Post("/away/(\\d+)/(.+)", away);
  server.Start();
  const std::string port = std::to_string(server.port());
  dns().Answer("web.test", {"127.0.0.1"});

  HttpOptions read;
  read.read_body = true;
  for (const std::string name : {"web.test", "listed.test", "localhost"}) {
    SCOPED_TRACE(name);
    auto res = Get("http://" + name + ":" + port + "/echo", read);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->body, "by name:");
  }
  EXPECT_EQ(dns().queries_for("listed.test"), 0);

  struct Case {
    std::string method;
    std::string code;
    std::string final_method;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"HEAD", "302", "HEAD", ""},
      {"GET", "301", "GET", "by name:"},
      {"POST", "307", "POST", "by name:sent"},
      {"POST", "302", "GET", "by name:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.code);
    // A name of its own, so that the redirect finds it in no cache of earlier exchanges.
    const std::string next = c.method + "-" + c.code + ".test";
    dns().Answer(next, {"127.0.0.1"});
    HttpRequest req{c.method,
                    "http://web.test:" + port + "/away/" + c.code + "/" + next,
                    {},
                    c.method == "POST" ? "sent" : ""};
    auto res = Send(req, read);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    ASSERT_NE(res->Header("X-Method"), nullptr);
    EXPECT_EQ(*res->Header("X-Method"), c.final_method);
    EXPECT_EQ(res->body, c.body);
    EXPECT_GT(dns().queries_for(next), 0);
  }

  // A failed lookup on the way is the failure of the URL being fetched.
  auto gone = Get("http://web.test:" + port + "/away/302/gone.test");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "Get \"http://gone.test:" + port +
                                        "/echo\": dial tcp: lookup gone.test on " + dns().server() +
                                        ": no such host");
}

TEST_F(HttpClientTest, ProxyFromTheEnvironmentExceptForLoopback) {
  RawServer proxy(RawServer::Mode::kReply, "HTTP/1.1 204 No Content\r\n\r\n");
  shared::testing::ScopedEnv env;
  env.Set("http_proxy", proxy.Url());
  env.Set("no_proxy", "");
  env.Set("NO_PROXY", "");
  // The proxy resolves the name; nothing here looks it up.
  auto proxied = Get("http://collector.invalid/v1/agent/targets");
  ASSERT_TRUE(proxied.has_value()) << proxied.error().message();
  EXPECT_EQ(proxied->status, 204);
  EXPECT_EQ(proxy.accepted(), 1);
  EXPECT_EQ(dns().queries(), 0);

  const std::string direct = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  auto res = Get(direct);
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().message(), HasSubstr("connection refused"));
  EXPECT_EQ(proxy.accepted(), 1);
}

// libcurl is handed our own decision, and what a proxy answered reads as the proxy's answer:
// a refused tunnel is no cut-off reply of the target, a proxy that is down names itself.
TEST_F(HttpClientTest, ProxyFailuresNameTheProxy) {
  RawServer refusing(RawServer::Mode::kReply,
                     "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  const std::string down = "http://127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    std::string proxy;
    std::string want;
  };
  const std::vector<Case> cases = {
      {refusing.Url(""), "Get \"https://far.test/\": proxyconnect tcp: proxy " + refusing.Url("") +
                             " answered the tunnel request with status 403"},
      {down, "Get \"https://far.test/\": proxyconnect tcp: dial tcp " + down.substr(7) +
                 ": connect: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    shared::testing::ScopedEnv env;
    env.Set("https_proxy", c.proxy);
    env.Set("no_proxy", "");
    env.Set("NO_PROXY", "");
    auto res = Get("https://far.test/");
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), c.want);
  }
}

// A redirect that leads from the proxy's side to a host reached directly (the machine itself,
// here) is followed directly, not through the proxy again.
TEST_F(HttpClientTest, RedirectHopsAreRoutedByTheirOwnHost) {
  auto& server = NewServer();
  server->Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  server.Start();
  RawServer proxy(RawServer::Mode::kReply, "HTTP/1.1 302 Found\r\nLocation: " +
                                               server.Url("/ok") +
                                               "\r\nContent-Length: 0\r\n\r\n");
  shared::testing::ScopedEnv env;
  env.Set("http_proxy", proxy.Url(""));
  env.Set("no_proxy", "");
  env.Set("NO_PROXY", "");
  HttpOptions read;
  read.read_body = true;
  auto res = Get("http://far.test/start", read);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->body, "direct");
  EXPECT_EQ(proxy.HeaderValues("Host").size(), 1u) << "the hop went to the proxy too";
}

TEST_F(HttpClientTest, StatusHeadersAndBody) {
  auto& server = NewServer();
  server->Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Answer", "42");
    res.set_content("hello", "text/plain");
  });
  server->Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    if (res.status != 304) res.set_content("body of " + std::string(req.matches[1]), "text/plain");
  });
  server.Start();

  struct Case {
    std::string method;
    std::string path;
    bool read_body;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/ok", true, 200, "hello"},
      {"GET", "/ok", false, 200, ""},
      {"HEAD", "/ok", false, 200, ""},
      {"HEAD", "/status/404", false, 404, ""},
      {"GET", "/status/500", true, 500, "body of 500"},
      {"GET", "/status/304", false, 304, ""},
      {"GET", "/status/204", false, 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpOptions opts;
    opts.read_body = c.read_body;
    auto res = Send(HttpRequest{c.method, server.Url(c.path), {}, {}}, opts);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    if (c.path == "/ok") {
      ASSERT_NE(res->Header("x-answer"), nullptr);
      EXPECT_EQ(*res->Header("x-answer"), "42");
    }
  }
}

TEST_F(HttpClientTest, Redirects) {
  auto& server = NewServer();
  server->Get("/final", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("final", "text/plain");
  });
  server->Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/final", 301);
    res.set_content("moved body", "text/plain");
  });
  // /chain/N redirects N more times before reaching /final.
  server->Get("/chain/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    const int left = std::stoi(req.matches[1]);
    res.set_redirect(left == 0 ? "/final" : "/chain/" + std::to_string(left - 1), 302);
  });
  server->Get("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/loop", 302);
  });
  // /status/N answers N with a Location pointing at /final.
  server->Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_header("Location", "/final");
    if (res.status != 304) res.set_content("choose", "text/plain");
  });
  server.Start();

  // Only these statuses redirect; any other answer with a Location is the response itself.
  for (const int status : {301, 302, 303, 307, 308, 300, 304, 305}) {
    const bool redirects = status != 300 && status != 304 && status != 305;
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(fmt::format("{} {}", method, status));
      auto res = Send(HttpRequest{method, server.Url(fmt::format("/status/{}", status)), {}, {}});
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(res->status, redirects ? 200 : status);
    }
  }

  HttpOptions read;
  read.read_body = true;
  auto moved = Get(server.Url("/moved"), read);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->body, "final");

  // Ten redirects are followed; the eleventh fails the exchange.
  auto ten = Get(server.Url("/chain/9"));
  ASSERT_TRUE(ten.has_value()) << ten.error().message();
  EXPECT_EQ(ten->status, 200);
  auto eleven = Get(server.Url("/chain/10"));
  ASSERT_FALSE(eleven.has_value());
  // Named by the Location that was not followed any more, as the server wrote it.
  EXPECT_EQ(eleven.error().message(), "Get \"/final\": stopped after 10 redirects");
  auto loop = Send(HttpRequest{"HEAD", server.Url("/loop"), {}, {}});
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().message(), "Head \"/loop\": stopped after 10 redirects");

  // Without following, and always for a request that may go out only once, the redirect is the
  // answer.
  HttpOptions no_follow;
  no_follow.follow_redirects = false;
  HttpOptions once;
  once.at_most_once = true;
  for (const auto& opts : {no_follow, once}) {
    auto raw = Get(server.Url("/moved"), opts);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->status, 301);
    ASSERT_NE(raw->Header("Location"), nullptr);
  }
}

TEST_F(HttpClientTest, SendsOnlyTheCallersHeadersAndBody) {
  std::mutex mu;
  httplib::Request seen;
  auto& server = NewServer();
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen = req;
    res.set_content("ok", "text/plain");
  };
  server->Post("/upload", record);
  server->Get("/plain", record);
  server.Start();

  // Binary body with a zero byte, larger than the size at which clients start asking for
  // "100-continue".
  std::string body(4096, 'x');
  body[10] = '\0';
  HttpRequest post{"POST", server.Url("/upload"), {}, body};
  post.SetHeader("Content-Type", "application/json");
  post.SetHeader("x-lower-case", "v");
  post.SetHeader("X-Probe-Key-ID", "abc");
  post.SetHeader("SerialNo", "ABCDEFGHJK");
  auto res = Send(post);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, body);
    EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(seen.get_header_value("X-Lower-Case"), "v");
    EXPECT_EQ(seen.get_header_value("X-Probe-Key-Id"), "abc");
    EXPECT_EQ(seen.get_header_value("Serialno"), "ABCDEFGHJK");
    EXPECT_FALSE(seen.has_header("User-Agent"));
    EXPECT_FALSE(seen.has_header("Expect"));
  }

  // A POST without a content type gets none, and a plain GET carries no defaults of ours.
  ASSERT_TRUE(Send(HttpRequest{"POST", server.Url("/upload"), {}, "{}"}).has_value());
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(seen.has_header("Content-Type"));
    EXPECT_EQ(seen.body, "{}");
  }
  ASSERT_TRUE(Get(server.Url("/plain")).has_value());
  std::lock_guard lock(mu);
  EXPECT_FALSE(seen.has_header("User-Agent"));
  EXPECT_FALSE(seen.has_header("Accept"));
  EXPECT_FALSE(seen.has_header("Cookie"));
}

TEST_F(HttpClientTest, BodyLimit) {
  auto& server = NewServer();
  server->Get("/sized", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100, 'a'), "text/plain");
  });
  server->Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      const std::string chunk(40, 'b');
      for (int i = 0; i < 3; ++i) sink.write(chunk.data(), chunk.size());
      sink.done();
      return true;
    });
  });
  server.Start();

  HttpOptions opts;
  opts.read_body = true;
  opts.max_body = 100;
  auto exact = Get(server.Url("/sized"), opts);
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  EXPECT_EQ(exact->body.size(), 100u);

  opts.max_body = 99;
  for (const char* path : {"/sized", "/chunked"}) {
    SCOPED_TRACE(path);
    auto res = Get(server.Url(path), opts);
    ASSERT_FALSE(res.has_value());
    EXPECT_THAT(res.error().message(), HasSubstr("http: response body larger than 99 bytes"));
  }
}

TEST_F(HttpClientTest, ReusesConnectionsToTheSameOrigin) {
  std::mutex mu;
  std::vector<int> ports;
  auto& server = NewServer();
  server->Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ports.push_back(req.remote_port);
    res.set_content("x", "text/plain");
  });
  server.Start();

  HttpOptions read;
  read.read_body = true;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Send(HttpRequest{"HEAD", server.Url("/"), {}, {}}).has_value());
    ASSERT_TRUE(Get(server.Url("/"), read).has_value());
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(ports.size(), 4u);
  for (int port : ports) EXPECT_EQ(port, ports[0]);
}

// A pooled connection is kept only so long: a name whose address moved is then reached at the
// new address, although the old server still keeps the connection open.
TEST_F(HttpClientTest, AnOldPooledConnectionGivesWayToTheNamesNewAddress) {
  auto answer = [](const char* who) {
    return [who](const httplib::Request&, httplib::Response& res) {
      res.set_content(who, "text/plain");
    };
  };
  auto& first = NewServer();
  first->Get("/", answer("first"));
  first.Start();
  httplib::Server second;
  second.Get("/", answer("second"));
  ASSERT_TRUE(second.bind_to_port("127.0.0.2", first.port()));
  std::thread second_thread([&] { second.listen_after_bind(); });
  while (!second.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  resolver_->SetHosts("127.0.0.1 moving.test\n");
  HttpOptions opts;
  opts.read_body = true;
  opts.max_connection_age = std::chrono::seconds(1);
  const std::string url = "http://moving.test:" + std::to_string(first.port()) + "/";
  auto body = [&] {
    auto res = Get(url, opts);
    return res ? res->body : res.error().message();
  };
  EXPECT_EQ(body(), "first");
  resolver_->SetHosts("127.0.0.2 moving.test\n");
  EXPECT_EQ(body(), "first") << "a young connection is reused whatever the name resolves to";
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(body(), "second");

  second.stop();
  second_thread.join();
}

// Wine's socket wait flags a connection the peer has reset as failed instead of readable, so
// libcurl ends with "select/poll returned error" before it reads the reset that Windows and
// Linux report; the cases where a reset may overtake the request are left out there.
bool ResetMayOvertakeTheRequest() {
  if (!platform::testing::UnderWine()) return false;
  std::cout << "[ WINE     ] a reset peer is not checked under Wine\n";
  return true;
}

TEST_F(HttpClientTest, TransportFailures) {
  RawServer closes(RawServer::Mode::kClose);
  RawServer resets(RawServer::Mode::kReset);
  RawServer truncated(RawServer::Mode::kReply,
                      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
  RawServer garbage(RawServer::Mode::kReply, "hello there\r\n\r\n");
  RawServer cut_in_headers(RawServer::Mode::kReply, "HTTP/1.1 200 OK\r\nContent-Le");
  RawServer status_line_only(RawServer::Mode::kReply, "HTTP/1.1 200 OK\r\n");
  auto& plain = NewServer();
  plain->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  plain.Start();
  const int closed = ClosedPort();

  HttpOptions read;
  read.read_body = true;
  struct Case {
    std::string url;
    HttpOptions opts;
    std::string want;
    std::string method = "GET";
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(closed) + "/",
       {},
       "Get \"http://127.0.0.1:" + std::to_string(closed) +
           "/\": dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused"},
      {closes.Url(), {}, "Get \"" + closes.Url() + "\": EOF"},
      {resets.Url(), {}, "connection reset by peer"},
      {truncated.Url(), read, "Get \"" + truncated.Url() + "\": unexpected EOF"},
      {garbage.Url(), {}, "malformed HTTP response"},
      {cut_in_headers.Url(), {}, "Get \"" + cut_in_headers.Url() + "\": unexpected EOF"},
      {cut_in_headers.Url(), read, "unexpected EOF"},
      {cut_in_headers.Url(), {}, "Head \"" + cut_in_headers.Url() + "\": unexpected EOF", "HEAD"},
      {status_line_only.Url(), {}, "unexpected EOF"},
      {plain.Url("/", "https"), {}, "tls: first record does not look like a TLS handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    if (c.url == resets.Url() && ResetMayOvertakeTheRequest()) continue;
    auto res = Send(HttpRequest{c.method, c.url, {}, {}}, c.opts);
    ASSERT_FALSE(res.has_value()) << res->status;
    EXPECT_THAT(res.error().message(), HasSubstr(c.want));
  }

  // A body that is not read is no part of the exchange: cut off, it changes nothing.
  for (const char* method : {"GET", "HEAD"}) {
    auto res = Send(HttpRequest{method, truncated.Url(), {}, {}});
    ASSERT_TRUE(res.has_value()) << method << ": " << res.error().message();
    EXPECT_EQ(res->status, 200);
  }
}

// A peer that keeps the connection after its first answer and drops it as soon as the next
// request arrives on it: libcurl would send that request again on a new connection.
TEST_F(HttpClientTest, AtMostOnceNeverSendsARequestTwice) {
  struct Case {
    RawServer::Mode mode;
    std::string method;
    bool at_most_once;
    std::string want;  // empty: the request was sent again and answered
  };
  const std::vector<Case> cases = {
      {RawServer::Mode::kReplyThenCloseOnReuse, "POST", true,
       "http: server closed idle connection: EOF"},
      {RawServer::Mode::kReplyThenResetOnReuse, "POST", true,
       "http: server closed idle connection: connection reset by peer"},
      {RawServer::Mode::kReplyThenCloseOnReuse, "GET", true,
       "http: server closed idle connection: EOF"},
      {RawServer::Mode::kReplyThenCloseOnReuse, "GET", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("{} mode {} once {}", c.method, static_cast<int>(c.mode), c.at_most_once));
    if (c.mode == RawServer::Mode::kReplyThenResetOnReuse && ResetMayOvertakeTheRequest()) {
      continue;
    }
    RawServer server(c.mode, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    HttpOptions opts;
    opts.read_body = true;
    opts.at_most_once = c.at_most_once;
    auto send = [&](const std::string& id) {
      HttpRequest req{c.method, server.Url("/v1/agent/metrics"), {}, {}};
      if (c.method == "POST") req.body = std::string(3000, 'm');
      req.SetHeader("X-Probe-Request-ID", id);
      return Send(req, opts);
    };
    auto first = send("id-1");
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(first->body, "ok");

    auto second = send("id-2");
    auto ids = [&] { return server.HeaderValues("X-Probe-Request-ID"); };
    if (c.want.empty()) {
      ASSERT_TRUE(second.has_value()) << second.error().message();
      EXPECT_THAT(ids(), ::testing::ElementsAre("id-1", "id-2", "id-2"));
      continue;
    }
    ASSERT_FALSE(second.has_value());
    const std::string op = c.method == "POST" ? "Post" : "Get";
    EXPECT_EQ(second.error().message(),
              op + " \"" + server.Url("/v1/agent/metrics") + "\": " + c.want);
    EXPECT_EQ(second.error().kind(), ErrorKind::kUnansweredOnClosedConnection);
    EXPECT_THAT(ids(), ::testing::ElementsAre("id-1", "id-2"));
    // The next request, made afresh, goes out on a new connection.
    auto third = send("id-3");
    ASSERT_TRUE(third.has_value()) << third.error().message();
    EXPECT_THAT(ids(), ::testing::ElementsAre("id-1", "id-2", "id-3"));
  }
}

TEST_F(HttpClientTest, RequestsThatCannotBeMadeFailBeforeAnyIO) {
  RawServer server(RawServer::Mode::kSilent);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    HttpRequest req;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"GET", "127.0.0.1/x", {}, {}}, "Get \"127.0.0.1/x\": unsupported protocol scheme \"\""},
      {{"GET", "http:///x", {}, {}}, "Get \"http:///x\": http: no Host in request URL"},
      {{"GET", "ftp://" + host + "/", {}, {}}, "unsupported protocol scheme \"ftp\""},
      {{"GET", "http://" + host + "/%zz", {}, {}}, "invalid URL escape \"%zz\""},
      {{"GE T", "http://" + host + "/", {}, {}}, "net/http: invalid method \"GE T\""},
      {{"GET", "http://" + host + "/", {{"X-Bad", "a\r\nInjected: 1"}}, {}},
       "net/http: invalid header field value for \"X-Bad\""},
      {{"GET", "http://" + host + "/", {{"Bad Name", "v"}}, {}},
       "net/http: invalid header field name \"Bad Name\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.url);
    auto res = Send(c.req);
    ASSERT_FALSE(res.has_value());
    EXPECT_THAT(res.error().message(), HasSubstr(c.want));
  }
  EXPECT_EQ(server.accepted(), 0);
}

TEST_F(HttpClientTest, TimeLimits) {
  RawServer silent(RawServer::Mode::kSilent);
  RawServer slow_body(RawServer::Mode::kReplyAndHold,
                      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nstart");

  // Long enough for a loopback connect on a loaded machine under Wine, so that the limit ends
  // the exchange where the test says it does.
  HttpOptions limit;
  limit.timeout = std::chrono::seconds(1);
  auto awaiting = Get(silent.Url(), limit);
  ASSERT_FALSE(awaiting.has_value());
  EXPECT_EQ(awaiting.error().message(),
            "Get \"" + silent.Url() +
                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");

  limit.read_body = true;
  auto reading = Get(slow_body.Url(), limit);
  ASSERT_FALSE(reading.has_value());
  EXPECT_THAT(reading.error().message(),
              HasSubstr("context deadline exceeded (Client.Timeout or context cancellation while "
                        "reading body)"));

  // The caller's deadline ends the exchange with the context's own error.
  HttpOptions long_limit;
  long_limit.timeout = std::chrono::seconds(60);
  auto [ctx, cancel] =
      runtime::WithTimeout(runtime::Context::Background(), std::chrono::milliseconds(200));
  auto res = Send(HttpRequest{"HEAD", silent.Url(), {}, {}}, long_limit, ctx);
  cancel();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "Head \"" + silent.Url() + "\": context deadline exceeded");
  EXPECT_EQ(res.error().kind(), ErrorKind::kDeadlineExceeded);
}

// An exchange that ends early takes its timeouts out of the handle it shared with another; the
// other's time limit must still end that one.
TEST_F(HttpClientTest, TheLimitOfAnExchangeOutlivesAnotherThatEndedEarly) {
  RawServer silent(RawServer::Mode::kSilent);
  RawServer answering(RawServer::Mode::kReply, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  HttpOptions limit;
  limit.timeout = std::chrono::seconds(1);
  HttpOptions long_limit;
  long_limit.timeout = std::chrono::seconds(60);
  // An exchange refers to its request and context until it ends.
  const runtime::Context background = runtime::Context::Background();
  const HttpRequest unanswered{"GET", silent.Url(), {}, {}};
  const HttpRequest answered{"GET", answering.Url(), {}, {}};
  std::optional<Result<HttpResponse>> unanswered_outcome, answered_outcome;
  const auto start = runtime::Clock::now();
  runtime::Clock::duration took{};
  asio::co_spawn(io_, client_.Send(background, unanswered, limit),
                 [&](std::exception_ptr e, Result<HttpResponse> res) {
                   if (e) std::rethrow_exception(e);
                   took = runtime::Clock::now() - start;
                   unanswered_outcome = std::move(res);
                 });
  // Once the first exchange waits for its limit alone, the second comes and goes.
  asio::steady_timer later(io_, std::chrono::milliseconds(300));
  later.async_wait([&](const asio::error_code&) {
    asio::co_spawn(io_, client_.Send(background, answered, long_limit),
                   [&](std::exception_ptr e, Result<HttpResponse> res) {
                     if (e) std::rethrow_exception(e);
                     answered_outcome = std::move(res);
                   });
  });
  io_.run_for(std::chrono::seconds(10));

  ASSERT_TRUE(answered_outcome.has_value());
  ASSERT_TRUE(answered_outcome->has_value()) << answered_outcome->error().message();
  EXPECT_EQ((*answered_outcome)->status, 200);
  ASSERT_TRUE(unanswered_outcome.has_value());
  ASSERT_FALSE(unanswered_outcome->has_value());
  EXPECT_THAT(unanswered_outcome->error().message(), HasSubstr("Client.Timeout exceeded"));
  // At its limit, not whenever something else happens to wake the client.
  EXPECT_LT(took, limit.timeout + std::chrono::seconds(3));
}

// A connect that runs out of the exchange's time reads as the port check's dialer words its own
// connect limit, so that the condition gets one code and message in every check.
TEST_F(HttpClientTest, AConnectThatRunsOutOfTimeReadsAsTheDialersDoes) {
  // A listener that never accepts, with its queue full: further handshakes go unanswered.
  asio::ip::tcp::acceptor full(io_, {asio::ip::make_address("127.0.0.1"), 0});
  full.listen(0);
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(std::make_unique<asio::ip::tcp::socket>(io_));
    fillers.back()->async_connect(full.local_endpoint(), [](const asio::error_code&) {});
  }
  const std::string port = std::to_string(full.local_endpoint().port());
  const auto dialed = RunTask(io_, [&]() -> runtime::Task<std::string> {
    auto r = co_await DialTCP(runtime::Context::Background(), "127.0.0.1", port,
                              std::chrono::milliseconds(300));
    co_return r ? std::string("connected") : r.error().message();
  }());
  if (dialed == "connected") GTEST_SKIP() << "this kernel accepts past the backlog";

  HttpOptions limit;
  limit.timeout = std::chrono::milliseconds(300);
  const std::string url = "http://127.0.0.1:" + port + "/";
  auto res = Get(url, limit);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "Get \"" + url + "\": " + dialed);
}

TEST_F(HttpClientTest, CancelEndsTheExchangeAtOnce) {
  RawServer silent(RawServer::Mode::kSilent);
  HttpOptions long_limit;
  long_limit.timeout = std::chrono::seconds(60);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  asio::steady_timer timer(io_, std::chrono::milliseconds(100));
  timer.async_wait([&cancel = cancel](const asio::error_code&) { cancel(); });
  auto res = Send(HttpRequest{"GET", silent.Url(), {}, {}}, long_limit, ctx);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "Get \"" + silent.Url() + "\": context canceled");
  EXPECT_EQ(res.error().kind(), ErrorKind::kCanceled);
  EXPECT_EQ(silent.accepted(), 1);

  // An ended context makes no connection at all.
  auto again = Send(HttpRequest{"GET", silent.Url(), {}, {}}, long_limit, ctx);
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().message(), HasSubstr("context canceled"));
  EXPECT_EQ(silent.accepted(), 1);
}

// Far more exchanges at once, or origins one after another, than one libcurl handle is given:
// each still ends as it would alone, whether answered, ended by its context or by the client's
// shutdown, and the client serves a quiet exchange after each crowd.
TEST_F(HttpClientTest, CrowdsOfExchangesAndOrigins) {
  constexpr int kCrowd = 300;
  HttpOptions long_limit;
  long_limit.timeout = std::chrono::seconds(60);
  std::vector<std::string> outcomes;
  // An exchange refers to its request and context until it ends.
  std::deque<HttpRequest> requests;
  std::deque<runtime::Context> contexts;
  const auto spawn = [&](const std::string& url, const runtime::Context& ctx) {
    const HttpRequest& req = requests.emplace_back(HttpRequest{"GET", url, {}, {}});
    asio::co_spawn(io_, client_.Send(contexts.emplace_back(ctx), req, long_limit),
                   [&](std::exception_ptr e, Result<HttpResponse> res) {
                     if (e) std::rethrow_exception(e);
                     outcomes.push_back(res ? std::to_string(res->status) : res.error().message());
                   });
  };
  const auto run_until = [&](const auto& done) {
    io_.restart();
    while (!done()) io_.run_for(std::chrono::milliseconds(10));
  };
  const auto all_read = [&](const std::string& outcome) {
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), outcome), kCrowd) << outcomes[0];
    outcomes.clear();
  };
  // This server reads one request per connection, so none is kept for another.
  RawServer answering(RawServer::Mode::kReplyAndHold,
                      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
  const auto quiet_exchange_succeeds = [&] {
    auto res = Send(HttpRequest{"GET", answering.Url(), {}, {}});
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 200);
  };

  for (int i = 0; i < kCrowd; ++i) spawn(answering.Url(), runtime::Context::Background());
  run_until([&] { return outcomes.size() == kCrowd; });
  all_read("200");
  EXPECT_EQ(answering.accepted(), kCrowd);
  quiet_exchange_succeeds();

  std::string hosts;
  for (int i = 0; i < kCrowd; ++i) hosts += fmt::format("127.0.0.1 origin{}.test\n", i);
  resolver_->SetHosts(hosts);
  for (int i = 0; i < kCrowd; ++i) {
    auto res = Get(fmt::format("http://origin{}.test:{}/", i, answering.port()));
    outcomes.push_back(res ? std::to_string(res->status) : res.error().message());
  }
  all_read("200");
  quiet_exchange_succeeds();

  RawServer silent(RawServer::Mode::kSilent);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  for (int i = 0; i < kCrowd; ++i) spawn(silent.Url(), ctx);
  run_until([&] { return silent.accepted() == kCrowd; });
  cancel();
  run_until([&] { return outcomes.size() == kCrowd; });
  all_read("Get \"" + silent.Url() + "\": context canceled");
  quiet_exchange_succeeds();

  for (int i = 0; i < kCrowd; ++i) spawn(silent.Url(), runtime::Context::Background());
  run_until([&] { return silent.accepted() == 2 * kCrowd; });
  client_.Shutdown();
  run_until([&] { return outcomes.size() == kCrowd; });
  all_read("Get \"" + silent.Url() + "\": http: client closed");
}

// A shutdown may come in the same turn of the loop as libcurl's next step, whether that step was
// posted or waits on a timer due at the same time: the step must find nothing to run into.
TEST_F(HttpClientTest, ShutdownInTheTurnOfLibcurlsNextStep) {
  RawServer silent(RawServer::Mode::kSilent);
  HttpOptions limit;
  limit.timeout = std::chrono::seconds(1);
  // An exchange refers to its request and context until it ends.
  const runtime::Context background = runtime::Context::Background();
  const HttpRequest req{"GET", silent.Url(), {}, {}};
  const std::string closed = "Get \"" + silent.Url() + "\": http: client closed";

  // libcurl posts its first step as the exchange starts; the shutdown was posted before it.
  {
    asio::io_context io;
    HttpClient& client = HttpClient::ForExecutor(io.get_executor());
    std::optional<Result<HttpResponse>> outcome;
    asio::post(io, [&] {
      asio::post(io, [&] { client.Shutdown(); });
      asio::co_spawn(io, client.Send(background, req, limit),
                     [&](std::exception_ptr e, Result<HttpResponse> res) {
                       if (e) std::rethrow_exception(e);
                       outcome = std::move(res);
                     });
    });
    io.run();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().message(), closed);
  }

  // Connected, the exchange waits on libcurl's timer, due by its limit at the latest. The loop is
  // held past that while a shutdown timer set before it comes due: both are found in one pass,
  // the shutdown first.
  std::optional<Result<HttpResponse>> outcome;
  asio::co_spawn(io_, client_.Send(background, req, limit),
                 [&](std::exception_ptr e, Result<HttpResponse> res) {
                   if (e) std::rethrow_exception(e);
                   outcome = std::move(res);
                 });
  while (silent.accepted() == 0 && !outcome) io_.run_one_for(std::chrono::milliseconds(10));
  // Long enough for libcurl to see the connection up and send, so that no socket event, which
  // the loop would run before any timer, is left to come.
  io_.run_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(outcome.has_value()) << outcome->error().message();
  asio::steady_timer shutdown(io_);
  asio::post(io_, [&] {
    shutdown.expires_at(asio::steady_timer::clock_type::now());
    shutdown.async_wait([&](const asio::error_code&) { client_.Shutdown(); });
    std::this_thread::sleep_for(limit.timeout + std::chrono::milliseconds(200));
  });
  io_.restart();
  io_.run();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().message(), closed);
}

TEST_F(HttpClientTest, ServerCertificates) {
  const auto ca = MakeCert("Nimbora Test CA", nullptr, true);
  const auto leaf = MakeCert("127.0.0.1", &ca, false);
  const auto wrong_name = MakeCert("other", &ca, false, "DNS:other.test");
  const auto self_signed = MakeCert("127.0.0.1", nullptr, false);
  TempFile ca_file(ca.Pem());
  TempFile not_pem("just text\n");

  auto serve = [&](const testing::TestCert& cert) -> LoopbackServer& {
    auto& server = NewServer(std::make_unique<httplib::SSLServer>(cert.cert.get(), cert.key.get()));
    server->Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secure", "text/plain");
    });
    server.Start();
    return server;
  };
  auto& good = serve(leaf);
  auto& mismatched = serve(wrong_name);
  auto& lonely = serve(self_signed);

  HttpOptions trusting;
  trusting.extra_ca_pem_file = ca_file.path();
  trusting.read_body = true;
  HttpOptions garbage_ca;
  garbage_ca.extra_ca_pem_file = not_pem.path();

  struct Case {
    std::string url;
    HttpOptions opts;
    std::string want;  // empty: success
  };
  const std::string unknown =
      "tls: failed to verify certificate: x509: certificate signed by unknown authority";
  // Reached by address, the name is still the one the certificate must carry.
  dns().Answer("other.test", {"127.0.0.1"});
  dns().Answer("elsewhere.test", {"127.0.0.1"});
  const auto by_name = [](const LoopbackServer& server, const std::string& name) {
    return "https://" + name + ":" + std::to_string(server.port()) + "/";
  };
  // The order matters: a trusted exchange must not make the origin trusted for the next one.
  const std::vector<Case> cases = {
      {good.Url("/", "https"), {}, unknown},
      {good.Url("/", "https"), trusting, ""},
      {good.Url("/", "https"), {}, unknown},
      {mismatched.Url("/", "https"), trusting,
       "tls: failed to verify certificate: x509: certificate is not valid for 127.0.0.1"},
      {by_name(mismatched, "other.test"), trusting, ""},
      {by_name(good, "elsewhere.test"), trusting,
       "tls: failed to verify certificate: x509: certificate is not valid for elsewhere.test"},
      {lonely.Url("/", "https"), trusting, unknown},
      {good.Url("/", "https"), garbage_ca, "tls: load trust anchors: no PEM certificate in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.opts.extra_ca_pem_file);
    auto res = Get(c.url, c.opts);
    if (c.want.empty()) {
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "secure");
    } else {
      ASSERT_FALSE(res.has_value());
      EXPECT_THAT(res.error().message(), HasSubstr(c.want));
    }
  }
}

// Conditions a loopback test cannot produce, worded the way the failure classification reads
// them.
TEST(DescribeCurlFailureTest, Wording) {
  struct Case {
    CurlFailure failure;
    std::string want;
  };
  auto with = [](int code, long err = 0) {
    CurlFailure f;
    f.code = code;
    f.os_errno = err;
    f.host = "target.example";
    f.remote = "10.0.0.1:443";
    f.local = "10.0.0.2:5000";
    return f;
  };
  auto detail = [](CurlFailure f, std::string text) {
    f.detail = std::move(text);
    return f;
  };
  const std::vector<Case> cases = {
      {with(CURLE_COULDNT_RESOLVE_HOST), "dial tcp: lookup target.example: no such host"},
      {with(CURLE_COULDNT_CONNECT, static_cast<long>(std::errc::network_unreachable)),
       "dial tcp 10.0.0.1:443: connect: network is unreachable"},
      {with(CURLE_COULDNT_CONNECT, static_cast<long>(std::errc::host_unreachable)),
       "dial tcp 10.0.0.1:443: connect: destination host unreachable"},
      {with(CURLE_COULDNT_CONNECT, 10065),
       "dial tcp 10.0.0.1:443: connect: destination host unreachable"},
      {with(CURLE_COULDNT_CONNECT, static_cast<long>(std::errc::timed_out)),
       "dial tcp 10.0.0.1:443: i/o timeout"},
      {with(CURLE_COULDNT_CONNECT, 10061), "dial tcp 10.0.0.1:443: connect: connection refused"},
      {with(CURLE_RECV_ERROR, static_cast<long>(std::errc::connection_reset)),
       "read tcp 10.0.0.2:5000->10.0.0.1:443: read: connection reset by peer"},
      {with(CURLE_SEND_ERROR, static_cast<long>(std::errc::broken_pipe)),
       "write tcp 10.0.0.2:5000->10.0.0.1:443: write: broken pipe"},
      {detail(with(CURLE_SSL_CONNECT_ERROR),
              "error:0A000410:SSL routines::sslv3 alert handshake failure"),
       "remote error: tls: handshake failure"},
      {detail(with(CURLE_SSL_CONNECT_ERROR),
              "OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to target.example:443"),
       "EOF"},
      {detail(with(CURLE_COULDNT_RESOLVE_PROXY), "Could not resolve proxy: proxy.corp"),
       "proxyconnect tcp: dial tcp: lookup proxy.corp: no such host"},
      {[&] {
         auto f = with(CURLE_PEER_FAILED_VERIFICATION);
         f.verify_result = X509_V_ERR_CERT_HAS_EXPIRED;
         return f;
       }(),
       "tls: failed to verify certificate: x509: certificate has expired or is not yet valid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DescribeCurlFailure(c.failure), c.want);
  }
}

}  // namespace
}  // namespace nimbora::netio
