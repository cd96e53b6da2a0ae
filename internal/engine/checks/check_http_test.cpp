/*
 * Runs HTTPCheck against loopback servers and a scripted DNS responder, then checks three things:
 * the result, the requests that reached the server, and the method now stored for the target. The
 * fixture's handlers count requests under method and path, which is how a test tells a HEAD from
 * the GET that may follow it. Handlers run on the server's threads while the test thread reads the
 * counts, so both sides take the same mutex. Most tests drive single attempts through Check; the
 * retry test goes through performCheckWithRetry instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/engine/checks/check.h"
#include "internal/engine/checks/checks.h"
#include "internal/engine/checks/testing/check_result_testing.h"
#include "internal/netio/testing/dns_responder_testing.h"
#include "internal/netio/testing/http_client_testing.h"

namespace nimbora::engine {
namespace {

using netio::testing::ClosedPort;
using netio::testing::DnsResponder;
using netio::testing::LoopbackServer;
using netio::testing::MakeCert;
using netio::testing::RawServer;
using netio::testing::RunTask;

// Target IDs are process-wide keys of the method table: every check below uses fresh ones.
std::string NewID() {
  // One counter serves the whole process, so IDs stay distinct between tests as well as within
  // one, and no test inherits a method that another has switched to GET.
  static std::atomic<int> next{0};
  return "http-target-" + std::to_string(next++);
}

// GoogleTest builds a new fixture for each test, so the request counts start at zero every time,
// unlike the method table, which outlives the fixture.
class HTTPCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each handler gets its own copy of this lambda, which holds only the fixture's pointer; the
    // fixture owns the servers, so the pointer stays valid for as long as they run.
    auto count = [this](const httplib::Request& req) {
      std::lock_guard lock(mu_);
      ++requests_[req.method + " " + req.path];
    };
    // httplib sends HEAD requests to the handlers registered with Get, so one registration serves
    // both methods and req.method tells them apart.
    server_->Get("/ok", [count](const httplib::Request& req, httplib::Response& res) {
      count(req);
      res.set_content("fine", "text/plain");
    });
    server_->Get("/moved", [count](const httplib::Request& req, httplib::Response& res) {
      count(req);
      res.set_redirect("/ok", 301);
    });
    // Status N for any method, or, for /head/N/M, N to HEAD and M to GET.
    server_->Get("/status/(\\d+)", [count](const httplib::Request& req, httplib::Response& res) {
      count(req);
      // matches[0] is the whole path and matches[1] the digits, so /status/404 answers 404.
      res.status = std::stoi(req.matches[1]);
    });
    // Status N with a Location that would fail the check if it were followed.
    server_->Get("/located/(\\d+)", [count](const httplib::Request& req, httplib::Response& res) {
      count(req);
      res.status = std::stoi(req.matches[1]);
      res.set_header("Location", "/status/500");
    });
    server_->Get("/head/(\\d+)/(\\d+)",
                 [count](const httplib::Request& req, httplib::Response& res) {
                   count(req);
                   // For /head/405/200 a HEAD takes the first group and gets 405, while a GET
                   // takes the second and gets 200.
                   res.status = std::stoi(req.matches[req.method == "HEAD" ? 1 : 2]);
                   res.set_content("page", "text/html");
                 });
    // The routes go in before the start because httplib reads its handler tables without a lock
    // while serving.
    server_.Start();
  }

  // Makes a single attempt with no retries. The coroutine holds the target by reference, which
  // also works for a temporary because RunTask returns only once the result is there.
  CheckResult Check(const Target& target, runtime::Context ctx = runtime::Context::Background()) {
    return RunTask(io_, HTTPCheck(target, ctx));
  }
  // The default argument is evaluated at each call, so two targets made without an ID never share
  // a method table entry.
  Target HttpTarget(const std::string& url, std::string id = NewID()) {
    return Target{std::move(id), "http", url, "", ""};
  }
  // A key that was never counted is inserted with zero, so asking for a request that did not
  // happen gives 0.
  int Requests(const std::string& method_and_path) {
    std::lock_guard lock(mu_);
    return requests_[method_and_path];
  }

  // Guards requests_. Both are declared ahead of the servers and so are destroyed after them, when
  // no handler can touch them any more.
  std::mutex mu_;
  std::map<std::string, int> requests_;
  // Servers stop after the loop, whose end closes the pooled connections they wait on.
  std::vector<std::unique_ptr<LoopbackServer>> tls_servers_;
  LoopbackServer server_;
  asio::io_context io_;
};

// Any final status from 1 to 399 counts as up. Of the statuses sent with a Location, 300, 304 and
// 305 are taken as the answer, while 307 is followed to /status/500 and fails with that status.
TEST_F(HTTPCheckTest, StatusDecidesTheResult) {
  struct Case {
    std::string path;
    std::int8_t status;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/ok", 1, "", ""},
      {"/moved", 1, "", ""},
      {"/status/304", 1, "", ""},
      {"/located/300", 1, "", ""},
      {"/located/304", 1, "", ""},
      {"/located/305", 1, "", ""},
      {"/located/307", 0, "HTTP_5XX", "HTTP 500 Server Error"},
      {"/status/399", 1, "", ""},
      {"/status/404", 0, "HTTP_4XX", "HTTP 404 Client Error"},
      {"/status/403", 0, "HTTP_4XX", "HTTP 403 Client Error"},
      {"/status/500", 0, "HTTP_5XX", "HTTP 500 Server Error"},
      {"/status/503", 0, "HTTP_5XX", "HTTP 503 Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Target target = HttpTarget(server_.Url(c.path));
    // Taken before the check starts, so the result's own timestamp can't be earlier.
    const auto before = shared::UTCNow();
    const CheckResult r = Check(target);
    if (c.status == 1) {
      ExpectUp(r, std::chrono::seconds(5));  // within one exchange's limit
    } else {
      ExpectFailed(r, c.code, c.message);
    }
    EXPECT_GE(r.timestamp.time, before.time);
    // None of these statuses changes how the target is asked.
    EXPECT_EQ(GetMethod(target.ID), "HEAD");
    EXPECT_EQ(Requests("GET " + c.path), 0);
  }
}

// A check is tried up to three times, a pause apart, until it succeeds or fails for good; a
// context that ends during a pause leaves the last attempt's result.
TEST_F(HTTPCheckTest, OnlyPassingFailuresAreTriedAgain) {
  // The pause is a parameter so that the table can use 10 ms, while the two cases that must end
  // inside a pause use 60 s.
  const auto retried = [this](const Target& target, const runtime::Context& ctx,
                              std::chrono::milliseconds pause) {
    return RunTask(io_, runtime::testing::LeanOf(performCheckWithRetry(ctx, target, pause)));
  };
  struct Case {
    std::string path;
    int attempts;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"/ok", 1, ""},
      {"/status/404", 1, "HTTP_4XX"},
      {"/status/500", 3, "HTTP_5XX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const CheckResult r = retried(HttpTarget(server_.Url(c.path)), runtime::Context::Background(),
                                  std::chrono::milliseconds(10));
    EXPECT_EQ(r.error_code, c.code);
    // Neither 404 nor 500 makes the check switch to GET, so each attempt sends exactly one HEAD.
    // For /status/500 that gives three requests with two pauses between them.
    EXPECT_EQ(Requests("HEAD " + c.path), c.attempts);
  }

  // The budget ends during the first pause, long after the first answer came.
  auto [ctx, cancel] =
      runtime::WithTimeout(runtime::Context::Background(), std::chrono::seconds(1));
  const CheckResult r =
      retried(HttpTarget(server_.Url("/status/503")), ctx, std::chrono::seconds(60));
  cancel();
  ExpectFailed(r, "HTTP_5XX", "HTTP 503 Server Error");
  // A second request would mean that an attempt was started after the context had ended.
  EXPECT_EQ(Requests("HEAD /status/503"), 1);

  // A stop, the context cancelled from another thread, ends a pause at once.
  auto stopping = runtime::WithCancel(runtime::Context::Background());
  // The 300 ms leave time for the first answer to arrive, so the stop falls into the pause and the
  // 502 is the result that remains.
  std::thread stopper([stop = stopping.second] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop();
  });
  const auto started = std::chrono::steady_clock::now();
  const CheckResult stopped =
      retried(HttpTarget(server_.Url("/status/502")), stopping.first, std::chrono::seconds(60));
  stopper.join();
  // Ten seconds leave room for a slow machine yet stay far below the 60 s pause, so passing means
  // that the pause was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ExpectFailed(stopped, "HTTP_5XX", "HTTP 502 Server Error");
  EXPECT_EQ(Requests("HEAD /status/502"), 1);
}

// The first check sends both requests: HEAD gets 405, the table entry becomes GET, and the GET
// that follows gets 200, which decides the result.
TEST_F(HTTPCheckTest, HeadRejectedSwitchesToGetForGood) {
  const std::string url = server_.Url("/head/405/200");
  const Target target = HttpTarget(url);
  // Same URL but a new ID, to show that the method is remembered by ID and not by address.
  const Target same_url_other_id = HttpTarget(url);

  const CheckResult first = Check(target);
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.error_code, "");
  EXPECT_EQ(GetMethod(target.ID), "GET");
  EXPECT_EQ(Requests("HEAD /head/405/200"), 1);
  EXPECT_EQ(Requests("GET /head/405/200"), 1);

  // Later checks of the target ask with GET only; another target with the same URL still
  // starts with HEAD.
  EXPECT_EQ(Check(target).status, 1);
  EXPECT_EQ(Requests("HEAD /head/405/200"), 1);
  EXPECT_EQ(Requests("GET /head/405/200"), 2);
  EXPECT_EQ(GetMethod(same_url_other_id.ID), "HEAD");
  EXPECT_EQ(Check(same_url_other_id).status, 1);
  // The second target sends a HEAD of its own, gets 405 and switches too, which takes the HEAD
  // count from 1 to 2.
  EXPECT_EQ(Requests("HEAD /head/405/200"), 2);
}

// The method is stored before the GET is sent, so the switch stays even though the GET fails. The
// result reports the GET's 500, not the 501 that led to it.
TEST_F(HTTPCheckTest, HeadNotImplementedThenGetFails) {
  const Target target = HttpTarget(server_.Url("/head/501/500"));
  ExpectFailed(Check(target), "HTTP_5XX", "HTTP 500 Server Error");
  EXPECT_EQ(GetMethod(target.ID), "GET");
  EXPECT_EQ(Requests("HEAD /head/501/500"), 1);
  EXPECT_EQ(Requests("GET /head/501/500"), 1);
}

// An ID that was never set reads as HEAD, and setting one ID leaves the others alone.
TEST_F(HTTPCheckTest, MethodTableEntriesAreIndependent) {
  const std::string a = NewID(), b = NewID();
  EXPECT_EQ(GetMethod(a), "HEAD");
  SetMethod(a, "GET");
  EXPECT_EQ(GetMethod(a), "GET");
  EXPECT_EQ(GetMethod(b), "HEAD");

  // Concurrent readers and writers on distinct keys see only their own entries.
  std::vector<std::thread> threads;
  // The threads only count mismatches, out of 4 x 500 x 2 = 4000 comparisons, and the total is
  // checked once they have all been joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 500; ++i) {
        // The thread number is part of the key, as in "concurrent-2-17", so no two threads use the
        // same entry and the first read must give the default.
        const std::string id = "concurrent-" + std::to_string(t) + "-" + std::to_string(i);
        if (GetMethod(id) != "HEAD") ++wrong;
        SetMethod(id, "GET");
        if (GetMethod(id) != "GET") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// libcurl keeps a trailing dot in the names it looks up; the address found for such a name
// must reach it under the same name.
TEST_F(HTTPCheckTest, NamesWithATrailingDotAreCheckedAsWritten) {
  // The entries are written without a trailing dot, so the dotted names below have to match them
  // all the same.
  auto resolver = netio::testing::ScopedHostResolver::Start("127.0.0.1 localhost web.localhost\n");
  ASSERT_TRUE(resolver);
  const std::string port = std::to_string(server_.port());
  for (const std::string host : {"localhost", "localhost.", "web.localhost."}) {
    SCOPED_TRACE(host);
    const CheckResult r = Check(HttpTarget("http://" + host + ":" + port + "/ok"));
    EXPECT_EQ(r.status, 1) << r.error_code << " " << r.error_msg;
  }
}

// Every case fails before a complete response arrives. Only a 405 or 501 answer switches the
// method, so each target must still be asked with HEAD afterwards.
TEST_F(HTTPCheckTest, TransportFailuresAreClassified) {
  RawServer silent(RawServer::Mode::kSilent);
  // The reply stops in the middle of a header name, so the client has seen a status line but never
  // the end of the headers.
  RawServer cut_in_headers(RawServer::Mode::kReply, "HTTP/1.1 200 OK\r\nContent-Le");
  const int closed = ClosedPort();
  // The server's certificate is signed by a CA made just for this test, so nothing on the machine
  // vouches for it and the https case must end in TLS_ERROR.
  const auto ca = MakeCert("Nimbora Test CA", nullptr, true);
  const auto leaf = MakeCert("127.0.0.1", &ca, false);
  // Kept in the fixture rather than in a local variable, so that the server outlives io_ and the
  // pooled connections it holds.
  tls_servers_.push_back(std::make_unique<LoopbackServer>(
      std::make_unique<httplib::SSLServer>(leaf.cert.get(), leaf.key.get())));
  LoopbackServer& tls = *tls_servers_.back();
  tls->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  tls.Start();
  auto resolver = netio::testing::ScopedHostResolver::Start();
  ASSERT_TRUE(resolver);
  auto& dns = resolver->dns();
  dns.Fail("servfail.test", DnsResponder::Reply::kServFail);
  dns.Fail("refused.test", DnsResponder::Reply::kRefused);
  dns.Fail("slow.test", DnsResponder::Reply::kSilent);
  const std::string unreachable = DnsResponder::UnusedLoopbackAddress();

  struct Case {
    std::string url;
    std::string code;
    std::string message;
    std::chrono::milliseconds budget;
    std::string resolver;  // empty: the responder
  };
  // Longer than the 5 s that HTTPCheck gives an exchange, so in these cases the failure itself or
  // the check's own limits decide the outcome, not the context.
  const std::chrono::milliseconds kLong{20000};
  const std::string port = std::to_string(server_.port());
  // The two 200 ms budgets run out while a server stays silent, which reads "Request timed out"; a
  // DNS server that can't be reached reads "Connection timed out" instead. The last two URLs are
  // malformed: one has a bad percent escape, the other no scheme.
  const std::vector<Case> cases = {
      {"http://missing.test:" + port + "/ok", "DNS_FAILURE", "DNS resolution failed", kLong, ""},
      {"http://servfail.test:" + port + "/ok", "DNS_FAILURE", "DNS server error", kLong, ""},
      {"http://refused.test:" + port + "/ok", "DNS_FAILURE", "DNS server error", kLong, ""},
      {"http://slow.test:" + port + "/ok", "TIMEOUT", "Request timed out",
       std::chrono::milliseconds(200), ""},
      {"http://any.test:" + port + "/ok", "TIMEOUT", "Connection timed out", kLong, unreachable},
      {"http://127.0.0.1:" + std::to_string(closed) + "/", "CONNECTION_REFUSED",
       "Connection refused", kLong, ""},
      {tls.Url("/", "https"), "TLS_ERROR", "TLS/SSL error", kLong, ""},
      {silent.Url(), "TIMEOUT", "Request timed out", std::chrono::milliseconds(200), ""},
      {cut_in_headers.Url(), "SERVICE_DOWN", "Connection closed unexpectedly", kLong, ""},
      {"http://127.0.0.1/%zz", "UNKNOWN_ERROR", "Unknown error", kLong, ""},
      {"127.0.0.1/status", "UNKNOWN_ERROR", "Unknown error", kLong, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Set anew for each case, since the setting would otherwise carry over and the cases after
    // any.test would ask the unreachable address.
    ASSERT_TRUE(netio::SetHostResolverServer(c.resolver.empty() ? dns.server() : c.resolver));
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), c.budget);
    const Target target = HttpTarget(c.url);
    const CheckResult r = Check(target, ctx);
    cancel();
    ExpectFailed(r, c.code, c.message);
    EXPECT_EQ(GetMethod(target.ID), "HEAD");
  }
}

}  // namespace
}  // namespace nimbora::engine
