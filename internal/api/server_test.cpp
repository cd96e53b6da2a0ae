/*
 * Exercises the server from routing and the Host and Origin checks through to connection limits
 * and shutdown. RunningServer runs Start on a second thread and reports the bound port, and Client
 * sends raw bytes to that port and parses the replies. Gate holds a request inside the status
 * source, so that a test can look at the server while it is busy. LimitedServer does the same job
 * as RunningServer for a bare HttpServer with small limits. Whatever a status source refers to
 * must be declared before the RunningServer, whose destructor shuts the server down while the
 * source can still be called.
 */
#include "internal/api/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/api/http_server.h"
#include "internal/engine/status.h"

// The API spoken to through real loopback sockets, with raw request bytes where a client library
// would tidy them up (absolute-form targets, odd Host and Origin headers, pipelining).

namespace nimbora::api {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kIoLimit = 5s;  // no exchange in these tests should come anywhere near it

// The two flags differ on purpose of the comparison: swapped fields in the JSON would show up.
// kSampleJSON spells out the same values, so the two must be changed together.
engine::Status SampleStatus() {
  return engine::Status{true, false, "AB12CD34EF", "26.0725", "1h 0m"};
}
// Compared as a whole string, so key order and the absence of blanks are part of what the tests
// fix.
constexpr std::string_view kSampleJSON =
    R"({"isRegistered":true,"isConnected":false,"probeSerialNo":"AB12CD34EF",)"
    R"("probeVersion":"26.0725","uptime":"1h 0m"})";

// A parsed response. A status of 0 means that no complete reply was read, which no real status
// code can be confused with.
struct Reply {
  int status = 0;
  HeaderList headers;
  std::string body;
  // Returns the first header of that name, ignoring case. Absent gives nullopt and present but
  // empty gives an empty string, so a comparison with an expected value fails in both cases.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (EqualsIgnoreCase(k, name)) return v;
    }
    return std::nullopt;
  }
};

// A blocking test client over one TCP connection; every wait is bounded by kIoLimit.
class Client {
 public:
  // A failed connect is stored, not thrown, so that the tests about refused connections can look
  // at the error code.
  explicit Client(std::uint16_t port, const char* ip = "127.0.0.1") {
    asio::error_code ec;
    socket_.connect(tcp::endpoint(asio::ip::make_address(ip), port), ec);
    connect_error_ = ec;
  }
  asio::error_code connect_error() const { return connect_error_; }

  // Throws if the write fails, which ends the test; use TrySend where the server may already have
  // hung up.
  void Send(std::string_view raw) { asio::write(socket_, asio::buffer(raw)); }
  // For a peer that may have closed the connection already.
  bool TrySend(std::string_view raw) {
    asio::error_code ec;
    asio::write(socket_, asio::buffer(raw), ec);
    return !ec;
  }

  // One reply, framed by its Content-Length. status stays 0 if the connection ended first.
  Reply Read(bool head_request = false) {
    Reply reply;
    std::size_t end;
    // One read may bring part of a head or several replies at once, so the search runs over
    // everything buffered and reads more only when the blank line is not there yet.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return reply;
    }
    // Keeps the line break that ends the last header but drops the blank line, so the loop below
    // finds a terminator for that header too.
    const std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    std::size_t pos = head.find("\r\n");
    // In "HTTP/1.1 200 OK" the version and the blank take positions 0 to 8, so the code is the
    // three characters from 9.
    reply.status = std::stoi(head.substr(9, 3));
    // pos rests on the line break before the next header. At the last break pos + 2 equals the
    // size and the loop ends, which also covers a reply without headers.
    while (pos + 2 < head.size()) {
      const auto next = head.find("\r\n", pos + 2);
      const auto line = head.substr(pos + 2, next - pos - 2);
      const auto colon = line.find(':');
      // Skips the colon and the single blank that the server writes after it.
      reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      pos = next;
    }
    // A reply to HEAD announces a length but sends no body; waiting for those bytes would run into
    // the time limit. A missing Content-Length is read as 0.
    const std::size_t length =
        head_request ? 0 : std::stoul(reply.Header("Content-Length").value_or("0"));
    while (buf_.size() < length) {
      // A body cut short yields an empty Reply with status 0, not a half-filled one that might
      // pass a status check.
      if (!Fill()) return Reply{};
    }
    reply.body = buf_.substr(0, length);
    // Bytes after the body belong to the next pipelined reply and stay in the buffer for the next
    // Read.
    buf_.erase(0, length);
    return reply;
  }

  // True when the server has closed the connection (and sent nothing more).
  bool ClosedByServer() { return buf_.empty() && !Fill() && buf_.empty(); }

 private:
  // Appends at least one byte to buf_, or returns false at the end of the connection, on an error
  // or on a timeout. It uses an asynchronous read because a blocking one has no time limit.
  bool Fill() {
    char data[4096];
    asio::error_code ec;
    std::size_t n = 0;
    bool done = false;
    socket_.async_read_some(asio::buffer(data), [&](const asio::error_code& e, std::size_t k) {
      ec = e;
      n = k;
      done = true;
    });
    // An io_context that has run out of work stays stopped, and without a restart the next run
    // would return at once.
    io_.restart();
    io_.run_for(kIoLimit);
    if (!done) {
      // The pending read still points at data, ec, n and done on this stack frame. Cancelling it
      // and running the context until the handler has fired makes sure nothing writes to them
      // after the return.
      socket_.cancel();
      io_.restart();
      io_.run();
      ADD_FAILURE() << "no answer within the test's limit";
      return false;
    }
    // End of stream and a reset both arrive here as errors, so ClosedByServer accepts either as a
    // closed connection.
    if (ec) return false;
    buf_.append(data, n);
    return true;
  }

  asio::io_context io_;
  // Built from io_, so io_ has to be declared before it and is destroyed after it.
  tcp::socket socket_{io_};
  asio::error_code connect_error_;
  // Bytes received but not yet handed out; it outlives a single Read so that pipelined replies are
  // not lost.
  std::string buf_;
};

// One request on a connection of its own. Only the first reply is read, and the client's socket
// closes on return.
Reply Exchange(std::uint16_t port, std::string_view raw, bool head_request = false) {
  Client client(port);
  client.Send(raw);
  return client.Read(head_request);
}

// The optional returned by Header is compared directly, so a missing header fails like a wrong
// one. The text in what tells which table row failed.
void ExpectSecurityHeaders(const Reply& r, const std::string& what) {
  EXPECT_EQ(r.Header("Cache-Control"), "no-store") << what;
  EXPECT_EQ(r.Header("Content-Security-Policy"),
            "default-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'; "
            "object-src 'none'")
      << what;
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r.Header("X-Frame-Options"), "DENY") << what;
}

// Checks the full refusal, including the security headers, which a refused request must carry just
// like an answered one.
void ExpectForbidden(const Reply& r, const std::string& what) {
  EXPECT_EQ(r.status, 403) << what;
  EXPECT_EQ(r.body, R"({"error":"forbidden"})") << what;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << what;
  ExpectSecurityHeaders(r, what);
}

// extra_headers goes in verbatim between two header lines, so a non-empty value has to end with
// its own "\r\n".
std::string StatusRequest(std::string_view extra_headers) {
  return fmt::format("GET /status HTTP/1.1\r\nHost: 127.0.0.1:9898\r\n{}Connection: close\r\n\r\n",
                     extra_headers);
}

// A server on an ephemeral port, served by Start on a thread of its own. The allowed host stays
// 127.0.0.1:9898, so requests name that host whatever port they reach.
class RunningServer {
 public:
  explicit RunningServer(StatusSource source, const std::vector<Option>& options = {})
      : server(New(std::move(source), options, "127.0.0.1:0")) {
    // Start blocks while serving, so it needs its own thread. The lambda holds a plain pointer,
    // which is valid because the destructor waits for this thread before the server is destroyed.
    start = std::async(std::launch::async, [s = server.get()] { return s->Start(); });
    // The wait is needed because the system picks the port only when Start binds. A failed or late
    // start gives 0, which the check below reports.
    port = server->WaitUntilListening(kIoLimit).value_or(0);
    EXPECT_NE(port, 0);
  }
  // Shutdown makes Start return, and only then can the wait on its thread end; in the other order
  // the destructor would hang. A test that has already stopped the server causes a second Shutdown
  // here.
  ~RunningServer() {
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), kIoLimit);
    (void)server->Shutdown(ctx);
    cancel();
    start.wait();
  }

  std::unique_ptr<Server> server;
  std::future<Result<void>> start;
  std::uint16_t port = 0;
};

// Holds a handler inside GetStatus until released (or for kIoLimit at most).
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  // While false, the source answers at once, so a test can make ordinary requests before it closes
  // the gate.
  bool armed = false;
  bool entered = false;
  bool released = false;

  // The returned function captures this, so the Gate must outlive the server that calls it.
  StatusSource Source() {
    return [this] {
      std::unique_lock lock(mutex);
      if (armed) {
        entered = true;
        cv.notify_all();
        // Waiting releases the mutex, which lets WaitEntered and Release take it. The result is
        // ignored: after a timeout the handler still answers, so a failed test cannot leave it
        // stuck.
        cv.wait_for(lock, kIoLimit, [this] { return released; });
      }
      return SampleStatus();
    };
  }
  // Returns false if no request reached the closed gate within kIoLimit. The predicate is checked
  // first, so a handler that entered before this call is not missed.
  bool WaitEntered() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, kIoLimit, [this] { return entered; });
  }
  // released is never reset, so later requests pass straight through even though armed stays set.
  void Release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
};

TEST(Server, StatusAndPing) {
  RunningServer srv(SampleStatus);

  const Reply status = Exchange(srv.port, StatusRequest(""));
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, kSampleJSON);
  EXPECT_EQ(status.Header("Content-Type"), "application/json; charset=utf-8");
  ExpectSecurityHeaders(status, "status");

  const Reply ping =
      Exchange(srv.port, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:9898\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"message":"pong"})");
  EXPECT_EQ(ping.Header("Content-Type"), "application/json; charset=utf-8");
  ExpectSecurityHeaders(ping, "ping");
}

TEST(Server, FreshAgentStatusFromTheEngine) {
  // Nothing has set the registration state in this process.
  RunningServer srv(engine::CurrentStatus);
  const Reply r = Exchange(srv.port, StatusRequest(""));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"isRegistered":false,"isConnected":false,"probeSerialNo":"",)"
                    R"("probeVersion":"26.0725","uptime":"0m"})");
}

// Hosts are matched as text with the port: other names for the same machine, such as localhost,
// are refused. An absolute target takes precedence over the Host header, in both directions. The
// last row gets 403 and not 404, which shows that the security layer answers before routing.
TEST(Server, HostTable) {
  RunningServer srv(SampleStatus);
  const struct {
    const char* name;
    std::string request;
    // HTTP/1.0 may omit Host, so that row is parsed and then forbidden, while the same omission in
    // HTTP/1.1 is a 400 in MalformedRequestsGetBadRequest.
    int want;
  } cases[] = {
      {"allowed", StatusRequest(""), 200},
      {"blanks around the value",
       "GET /status HTTP/1.1\r\nHost:   127.0.0.1:9898  \r\nConnection: close\r\n\r\n", 200},
      {"localhost", "GET /status HTTP/1.1\r\nHost: localhost:9898\r\nConnection: close\r\n\r\n",
       403},
      {"no port", "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 403},
      {"trailing dot", "GET /status HTTP/1.1\r\nHost: 127.0.0.1.:9898\r\nConnection: close\r\n\r\n",
       403},
      {"IPv6 loopback", "GET /status HTTP/1.1\r\nHost: [::1]:9898\r\nConnection: close\r\n\r\n",
       403},
      {"other port", "GET /status HTTP/1.1\r\nHost: 127.0.0.1:80\r\nConnection: close\r\n\r\n",
       403},
      {"empty", "GET /status HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", 403},
      {"HTTP/1.0 without Host", "GET /status HTTP/1.0\r\n\r\n", 403},
      {"absolute target naming another host",
       "GET http://evil.test:9898/status HTTP/1.1\r\nHost: 127.0.0.1:9898\r\n"
       "Connection: close\r\n\r\n",
       403},
      {"absolute target naming the allowed host",
       "GET http://127.0.0.1:9898/status HTTP/1.1\r\nHost: evil.test\r\n"
       "Connection: close\r\n\r\n",
       200},
      {"forbidden host on an unrouted path",
       "POST /nope HTTP/1.1\r\nHost: evil.test\r\nConnection: close\r\n\r\n", 403},
  };
  for (const auto& c : cases) {
    const Reply r = Exchange(srv.port, c.request);
    if (c.want == 403) {
      ExpectForbidden(r, c.name);
    } else {
      EXPECT_EQ(r.status, c.want) << c.name;
      EXPECT_EQ(r.body, kSampleJSON) << c.name;
      ExpectSecurityHeaders(r, c.name);
    }
  }
}

// The null entry in the option list must be passed over without harm. The other adds a host with a
// leading blank and capitals, which normalizeHost has to bring into the form that requests are
// compared in.
TEST(Server, OptionsAndCaseOfHostAndOrigin) {
  RunningServer srv(SampleStatus, {nullptr, [](serverConfig& c) {
                                     c.allowedHosts.insert(normalizeHost(" Probe.Example:9898"));
                                   }});
  const struct {
    const char* host;
    const char* origin;
    int want;
  } cases[] = {
      {"PROBE.example:9898", "", 200},
      {"probe.example:9898", "HTTP://Probe.EXAMPLE:9898", 200},
      {"probe.example:9898", "http://127.0.0.1:9898", 403},  // the origin must be this host
      {"127.0.0.1:9898", "", 200},                           // the default stays
  };
  for (const auto& c : cases) {
    // An empty origin in the table means no Origin header at all; a header with an empty value is
    // tested in OriginTable.
    const std::string origin = *c.origin ? fmt::format("Origin: {}\r\n", c.origin) : "";
    const Reply r = Exchange(srv.port, fmt::format("GET /status HTTP/1.1\r\nHost: {}\r\n{}"
                                                   "Connection: close\r\n\r\n",
                                                   c.host, origin));
    EXPECT_EQ(r.status, c.want) << c.host << " / " << c.origin;
  }
}

// An Origin passes when it is http or https, in any case, followed by exactly the request's host
// and port. A trailing slash, user info, query or fragment is enough for a refusal even though the
// host matches. In the last row the empty first header counts as no origin, and the null after it
// is ignored.
TEST(Server, OriginTable) {
  RunningServer srv(SampleStatus);
  const struct {
    const char* headers;
    int want;
  } cases[] = {
      {"", 200},
      {"Origin: http://127.0.0.1:9898\r\n", 200},
      {"Origin: HTTPS://127.0.0.1:9898\r\n", 200},
      {"Origin: null\r\n", 403},
      {"Origin: http://localhost:9898\r\n", 403},
      {"Origin: http://127.0.0.1:9898/\r\n", 403},
      {"Origin: http://127.0.0.1\r\n", 403},
      {"Origin: http://user@127.0.0.1:9898\r\n", 403},
      {"Origin: http://127.0.0.1:9898?query\r\n", 403},
      {"Origin: http://127.0.0.1:9898#frag\r\n", 403},
      {"origin: null\r\n", 403},  // header names are case-insensitive
      {"Origin:\r\n", 200},       // present but empty counts as absent
      {"Origin:   \r\n", 200},
      {"Origin: http://127.0.0.1:9898\r\nOrigin: null\r\n", 200},  // only the first counts
      {"Origin: null\r\nOrigin: http://127.0.0.1:9898\r\n", 403},
      {"Origin:\r\nOrigin: null\r\n", 200},
  };
  for (const auto& c : cases) {
    const Reply r = Exchange(srv.port, StatusRequest(c.headers));
    if (c.want == 403) {
      ExpectForbidden(r, c.headers);
    } else {
      EXPECT_EQ(r.status, 200) << c.headers;
      EXPECT_EQ(r.body, kSampleJSON) << c.headers;
    }
  }
}

// The requests name the allowed host, so they get past the security layer and fail in the router.
// They cover a wrong method, an unknown path, a trailing slash, a method in lower case and the "*"
// target.
TEST(Server, UnroutedRequestsGetPlainTextNotFound) {
  RunningServer srv(SampleStatus);
  const char* requests[] = {
      "POST /status HTTP/1.1\r\nHost: 127.0.0.1:9898\r\nConnection: close\r\n\r\n",
      "GET /nope HTTP/1.1\r\nHost: 127.0.0.1:9898\r\nConnection: close\r\n\r\n",
      "GET /status/ HTTP/1.1\r\nHost: 127.0.0.1:9898\r\nConnection: close\r\n\r\n",
      "get /status HTTP/1.1\r\nHost: 127.0.0.1:9898\r\nConnection: close\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1:9898\r\nConnection: close\r\n\r\n",
  };
  for (const char* request : requests) {
    const Reply r = Exchange(srv.port, request);
    EXPECT_EQ(r.status, 404) << request;
    EXPECT_EQ(r.body, "404 page not found") << request;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain") << request;
    ExpectSecurityHeaders(r, request);
  }
  // Only GET is routed: HEAD finds no route either, and its reply has no body.
  const Reply head = Exchange(
      srv.port, "HEAD /status HTTP/1.1\r\nHost: 127.0.0.1:9898\r\nConnection: close\r\n\r\n", true);
  EXPECT_EQ(head.status, 404);
  // The length of "404 page not found", 3 + 1 + 4 + 1 + 3 + 1 + 5 = 18, is announced as it would
  // be for GET.
  EXPECT_EQ(head.Header("Content-Length"), "18");
  ExpectSecurityHeaders(head, "HEAD");

  // Escapes in the path are decoded before routing, the query is not part of it.
  EXPECT_EQ(Exchange(srv.port,
                     "GET /st%61tus?x=1 HTTP/1.1\r\nHost: 127.0.0.1:9898\r\n"
                     "Connection: close\r\n\r\n")
                .status,
            200);
}

TEST(Server, KeepAlivePipeliningAndBodies) {
  RunningServer srv(SampleStatus);
  Client client(srv.port);
  // A POST with a body, then two pipelined GETs, on one connection.
  client.Send(
      "POST /status HTTP/1.1\r\nHost: 127.0.0.1:9898\r\nContent-Length: 5\r\n\r\nhello"
      "GET /status HTTP/1.1\r\nHost: 127.0.0.1:9898\r\n\r\n"
      "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:9898\r\n\r\n");
  // Replies come in request order. The five body bytes must be consumed even though the route does
  // not exist, or "hello" would be taken for the start of the next request.
  EXPECT_EQ(client.Read().status, 404);
  const Reply second = client.Read();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, kSampleJSON);
  // Staying open is the default in HTTP/1.1, so the reply does not mention it; the HTTP/1.0 reply
  // further down has to.
  EXPECT_FALSE(second.Header("Connection"));
  EXPECT_EQ(client.Read().body, R"({"message":"pong"})");

  // A body the server will not read ends the connection after the reply.
  client.Send(
      "POST /status HTTP/1.1\r\nHost: 127.0.0.1:9898\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\n");
  const Reply chunked = client.Read();
  EXPECT_EQ(chunked.status, 404);
  // Without decoding the chunks the server cannot tell where the next request starts, so closing
  // is the only way to stay in step.
  EXPECT_EQ(chunked.Header("Connection"), "close");
  EXPECT_TRUE(client.ClosedByServer());

  // HTTP/1.0 keeps the connection only when asked to.
  Client old(srv.port);
  old.Send("GET /ping HTTP/1.0\r\nConnection: keep-alive\r\nHost: 127.0.0.1:9898\r\n\r\n");
  const Reply kept = old.Read();
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.Header("Connection"), "keep-alive");
  // The keep-alive granted to the first request does not carry over: this one does not ask for it,
  // so the server closes after the reply.
  old.Send("GET /ping HTTP/1.0\r\nHost: 127.0.0.1:9898\r\n\r\n");
  EXPECT_EQ(old.Read().status, 200);
  EXPECT_TRUE(old.ClosedByServer());
}

// Two equal Host headers are refused like two different ones, and so is a blank before the colon.
// An HTTP version that is not supported gets 505 instead of 400.
TEST(Server, MalformedRequestsGetBadRequest) {
  RunningServer srv(SampleStatus);
  const struct {
    const char* request;
    int want;
  } cases[] = {
      {"GET /status HTTP/1.1\r\nConnection: close\r\n\r\n", 400},  // no Host
      {"GET /status HTTP/1.1\r\nHost: 127.0.0.1:9898\r\nHost: 127.0.0.1:9898\r\n\r\n", 400},
      {"GET /st%zz HTTP/1.1\r\nHost: 127.0.0.1:9898\r\n\r\n", 400},
      {"GET /status HTTP/1.1\r\nHost : 127.0.0.1:9898\r\n\r\n", 400},
      {"GET /status HTTP/2.0\r\nHost: 127.0.0.1:9898\r\n\r\n", 505},
  };
  for (const auto& c : cases) {
    Client client(srv.port);
    client.Send(c.request);
    const Reply r = client.Read();
    EXPECT_EQ(r.status, c.want) << c.request;
    // Only the first row asks for the close. In the others the server decides on it, because after
    // a request it could not parse it does not know where the next one begins.
    EXPECT_EQ(r.Header("Connection"), "close") << c.request;
    ExpectSecurityHeaders(r, c.request);
    EXPECT_TRUE(client.ClosedByServer()) << c.request;
  }

  // A head that never ends is cut off at the size limit.
  Client client(srv.port);
  client.Send("GET /status HTTP/1.1\r\nHost: 127.0.0.1:9898\r\nX-Long: ");
  // 1,048,576 + 8,192 = 1,056,768 bytes of one header value with no line end, so only the size
  // limit can end the request.
  client.Send(std::string((1 << 20) + 8192, 'a'));
  EXPECT_EQ(client.Read().status, 431);
}

// Bytes handed over without a socket meet the same parsing, layers and routes, and end where the
// connection would wait or close.
TEST(Server, AnswerBytesRepliesAsTheConnectionWould) {
  // Never started: AnswerBytes needs no listener, so the default address is not bound here.
  const auto server = New(SampleStatus);
  const std::string replies = server->AnswerBytes(
      "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:9898\r\n\r\n"
      "GET /status HTTP/1.1\r\nHost: evil.test\r\n\r\n"
      "GET /status HTTP/2.0\r\nHost: 127.0.0.1:9898\r\n\r\n"
      "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:9898\r\n\r\n");
  std::vector<std::string> status_lines;
  // Splits the output by searching for the start of a status line. This works because neither the
  // headers nor the bodies expected here contain "HTTP/1.1 ", and the reason phrase of the 505 has
  // no version number in it.
  for (std::size_t at = replies.find("HTTP/1.1 "); at != std::string::npos;
       at = replies.find("HTTP/1.1 ", at + 1)) {
    status_lines.push_back(replies.substr(at, replies.find("\r\n", at) - at));
  }
  // Four requests give three replies. The 403 leaves the connection usable, but the 505 ends it,
  // so the last ping is never answered.
  EXPECT_EQ(status_lines, (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 403 Forbidden",
                                                    "HTTP/1.1 505 HTTP Version Not Supported"}));
  // The blank line that ends the head is missing; a connection would wait for more, so there is
  // nothing to reply yet.
  EXPECT_EQ(server->AnswerBytes("GET /ping HTTP/1.1\r\nHost: 127.0.0.1:9898\r\n"), "");
}

TEST(Server, RecoveryAnswers500AndKeepsServing) {
  // Atomic because the test changes it while the server may read it on another thread, and
  // declared before srv because the source refers to it.
  std::atomic<bool> fail{true};
  RunningServer srv([&fail] {
    if (fail.load()) throw std::runtime_error("status source broke");
    return SampleStatus();
  });

  // Capturing starts before the request and ends once the reply is in, so the report has to be
  // written before the reply goes out.
  testing::internal::CaptureStderr();
  const Reply broken = Exchange(srv.port, StatusRequest(""));
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "");
  EXPECT_EQ(broken.Header("Content-Length"), "0");
  // The exception passes through the security layer on its way to Recovery, and the 500 must still
  // carry that layer's headers.
  ExpectSecurityHeaders(broken, "500");
  EXPECT_NE(report.find("panic recovered"), std::string::npos) << report;
  EXPECT_NE(report.find("status source broke"), std::string::npos) << report;

  fail.store(false);
  const Reply fine = Exchange(srv.port, StatusRequest(""));
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(fine.body, kSampleJSON);
}

TEST(Server, StartFailsAtOnceWhenThePortIsTaken) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, and the acceptor holds it until the test ends.
  // Address reuse is off so that the second bind is refused.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                      /*reuse_addr=*/false);
  const auto port = taken.local_endpoint().port();

  auto server = New(SampleStatus, {}, fmt::format("127.0.0.1:{}", port));
  const auto started = server->Start();  // returns instead of blocking
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", port));
  // Stopping a server that never listened succeeds at once.
  EXPECT_TRUE(server->Stop());
}

TEST(Server, ListensOnIPv4LoopbackOnly) {
  RunningServer srv(SampleStatus);
  EXPECT_FALSE(Client(srv.port, "127.0.0.1").connect_error());
  // The rest of 127.0.0.0/8 reaches this host too, but nothing listens there.
  EXPECT_EQ(Client(srv.port, "127.0.0.2").connect_error(), asio::error::connection_refused);
  // Only some error is required, not a certain one, because a machine without IPv6 fails
  // differently from one that refuses the connection.
  EXPECT_TRUE(Client(srv.port, "::1").connect_error());
}

TEST(Server, StopLetsARequestInProgressFinish) {
  Gate gate;
  RunningServer srv(gate.Source());

  // An idle keep-alive connection, and one whose request is being answered.
  Client idle(srv.port);
  idle.Send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1:9898\r\n\r\n");
  // Reading the reply makes sure that this connection is idle, and not still being answered, when
  // Stop begins.
  EXPECT_EQ(idle.Read().status, 200);
  {
    std::lock_guard lock(gate.mutex);
    // Set only now and under the mutex, as the source reads it on a server thread.
    gate.armed = true;
  }
  Client busy(srv.port);
  busy.Send("GET /status HTTP/1.1\r\nHost: 127.0.0.1:9898\r\n\r\n");
  // Without this wait Stop could run before the request reached the handler, and there would be
  // nothing in progress to wait for.
  ASSERT_TRUE(gate.WaitEntered());

  // Stop blocks until the held request is done, and this thread has to open the gate, so Stop
  // needs a thread of its own.
  auto stopped = std::async(std::launch::async, [&] { return srv.server->Stop(); });
  // Start gives up at once with the closed error, while the request is still running.
  ASSERT_EQ(srv.start.wait_for(kIoLimit), std::future_status::ready);
  const auto start_result = srv.start.get();
  ASSERT_FALSE(start_result);
  EXPECT_EQ(start_result.error().message(), "http: Server closed");
  // get left the future without a state, and waiting on such a future is undefined. The deferred
  // task gives the destructor of RunningServer something valid to wait for.
  srv.start = std::async(std::launch::deferred, [] { return Result<void>{}; });
  // A timeout is the expected outcome here: Stop must still be waiting while the gate is closed.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);

  gate.Release();
  const Reply finished = busy.Read();
  EXPECT_EQ(finished.status, 200);
  EXPECT_EQ(finished.body, kSampleJSON);
  // The client never asked for a close; the server announces it because it is shutting down.
  EXPECT_EQ(finished.Header("Connection"), "close");
  EXPECT_TRUE(busy.ClosedByServer());
  EXPECT_TRUE(stopped.get());  // within the 5 seconds

  EXPECT_TRUE(idle.ClosedByServer());
  // The listener is gone, so a new connection is refused and not left waiting.
  EXPECT_EQ(Client(srv.port).connect_error(), asio::error::connection_refused);
}

TEST(Server, ShutdownReportsTheContextsEndWhileRequestsRun) {
  Gate gate;
  RunningServer srv(gate.Source());
  {
    std::lock_guard lock(gate.mutex);
    gate.armed = true;
  }
  Client busy(srv.port);
  busy.Send("GET /status HTTP/1.1\r\nHost: 127.0.0.1:9898\r\n\r\n");
  ASSERT_TRUE(gate.WaitEntered());

  // 100 ms is far below the time the gate holds the request (kIoLimit, 5 s), so the context ends
  // first.
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), 100ms);
  const auto result = srv.server->Shutdown(ctx);
  cancel();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context deadline exceeded");

  // The request is not cut off: it still gets its answer.
  gate.Release();
  // Once released, the request completes, which also leaves the destructor's second Shutdown
  // nothing to wait for.
  EXPECT_EQ(busy.Read().status, 200);
}

// The bare HTTP server with limits small enough to reach in a test.
class LimitedServer {
 public:
  // No router and no security layer: the handler gives 200 to any request that parses, so the
  // tests see only the effect of the limits.
  explicit LimitedServer(HttpServerLimits limits)
      : server(
            "127.0.0.1:0", [](const Request&, Response& res) { res.status = 200; }, {}, limits) {
    serving = std::async(std::launch::async, [this] { return server.ListenAndServe(); });
    port = server.WaitUntilListening(kIoLimit).value_or(0);
    EXPECT_NE(port, 0);
  }
  // The same order as in RunningServer: Shutdown ends ListenAndServe, then the wait joins its
  // thread before server is destroyed.
  ~LimitedServer() {
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), kIoLimit);
    (void)server.Shutdown(ctx);
    cancel();
    serving.wait();
  }

  HttpServer server;
  std::future<Result<void>> serving;
  std::uint16_t port = 0;
};

// Has no Connection header, so in HTTP/1.1 the connection stays open and idle after the reply.
constexpr std::string_view kPing = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:9898\r\n\r\n";

TEST(Server, ConnectionsBeyondTheCapCloseTheOldestIdleOnes) {
  LimitedServer srv({.max_connections = 3, .request_read_limit = kIoLimit});
  // Connections are accepted in the order they were made.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<Client>(srv.port));
  Client fourth(srv.port);
  fourth.Send(kPing);
  EXPECT_EQ(fourth.Read().status, 200);
  // With a cap of 3 the fourth connection pushes out the first. The three had sent nothing, so a
  // connection counts as idle before its first request too.
  EXPECT_TRUE(idle[0]->ClosedByServer());
  // The others were kept; a fifth connection now makes the second the oldest idle one.
  idle[2]->Send(kPing);
  EXPECT_EQ(idle[2]->Read().status, 200);
  Client fifth(srv.port);
  fifth.Send(kPing);
  EXPECT_EQ(fifth.Read().status, 200);
  // Open before the fifth were idle[1], idle[2] and fourth. idle[1] was the oldest of them by
  // connection time and by last activity, so the test holds under either measure.
  EXPECT_TRUE(idle[1]->ClosedByServer());
  fourth.Send(kPing);
  // Shows that the fifth connection cost exactly one other: fourth and idle[2] were not the ones
  // chosen.
  EXPECT_EQ(fourth.Read().status, 200);
}

TEST(Server, ARequestThatArrivesTooSlowlyIsCutOff) {
  LimitedServer srv({.max_connections = 8, .request_read_limit = 300ms});
  // A byte at a time: more bytes do not buy more time.
  Client dripping(srv.port);
  const std::string_view request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:9898\r\n";
  // The 42 bytes at 50 ms apart take about 2.1 s against a limit of 300 ms. A timer restarted by
  // each byte would never run out, as the gaps are shorter than the limit.
  for (const char c : request) {
    // Writing fails some time after the server has closed, so a failure here is the expected way
    // out of the loop.
    if (!dripping.TrySend(std::string_view(&c, 1))) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(dripping.ClosedByServer());
  // A head that stops halfway, and a body that never comes.
  Client stalled(srv.port);
  stalled.Send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1:9898\r\n");
  // ClosedByServer also requires that no bytes arrived, so a request that runs out of time is
  // dropped without a reply.
  EXPECT_TRUE(stalled.ClosedByServer());
  Client short_body(srv.port);
  // The head is complete but only 2 of the 10 announced body bytes follow, so the limit must cover
  // the body as well.
  short_body.Send("POST /ping HTTP/1.1\r\nHost: 127.0.0.1:9898\r\nContent-Length: 10\r\n\r\nab");
  EXPECT_TRUE(short_body.ClosedByServer());
  // Waiting between requests is not reading one: an idle connection stays.
  Client idle(srv.port);
  // Twice the read limit, first before any request and then between two of them; the clock may
  // start only when a request does.
  std::this_thread::sleep_for(600ms);
  idle.Send(kPing);
  EXPECT_EQ(idle.Read().status, 200);
  std::this_thread::sleep_for(600ms);
  idle.Send(kPing);
  EXPECT_EQ(idle.Read().status, 200);
}

// Stopping is final even for a server that never ran. Start is called on this thread because it
// has to return at once instead of serving.
TEST(Server, StopBeforeStart) {
  auto server = New(SampleStatus, {}, "127.0.0.1:0");
  EXPECT_TRUE(server->Stop());
  const auto started = server->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "http: Server closed");
}

}  // namespace
}  // namespace nimbora::api
