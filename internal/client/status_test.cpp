/*
 * Runs getStatus against small local servers whose raw bytes or silence each test chooses, then
 * compares the decoded record or the error text and kind. A table of canned replies covers
 * decoding and HTTP refusals; the separate tests after it cover connecting, bad addresses, time
 * limits and cancellation. The prefix of an error tells which stage failed: "create status
 * request" before sending, "contact local agent" before the reply's head has arrived, "decode
 * status response" once a 200 head is in. Tests of timing therefore control how far the reply gets
 * before the deadline or the cancellation strikes.
 */
#include "internal/client/status.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/netio/testing/http_client_testing.h"

namespace nimbora::client {
namespace {

using netio::testing::ClosedPort;
using netio::testing::RawServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Short enough for tests that must run into the limit, and still ample for a local server that
// answers at once.
constexpr HttpClient kQuick{std::chrono::milliseconds(500)};
// Long enough that a test passing with it cannot owe its result to the deadline.
constexpr HttpClient kPatient{std::chrono::minutes(1)};

// Builds a complete raw response, with Content-Length taken from the body so that the two agree.
// The head is the code plus any phrase: Reply("503 Busy", "") starts with "HTTP/1.1 503 Busy" and
// declares length 0. Tests that need a body shorter than announced write their bytes by hand
// instead.
std::string Reply(std::string_view head, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", head,
                     body.size(), body);
}

// The innermost error of a chain: what went wrong underneath all the prefixes.
const Error& RootCause(const Error& error) {
  // The result refers into the chain, so the error passed in must outlive it.
  const Error* e = &error;
  while (e->cause() != nullptr) e = e->cause();
  return *e;
}

struct ReplyCase {
  // Becomes part of the test's name, so it must be unique in the table and made of characters that
  // GoogleTest accepts there.
  std::string name;
  // The raw bytes to send, status line and headers included.
  std::string reply;
  std::string message;  // the error text, or its start when it ends in '*'; empty: decodes
  Status status;        // the record when it decodes
};

// GoogleTest finds this by argument lookup and prints the case's name instead of a dump of its
// members.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class StatusReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(StatusReplyTest, GivesTheRecordOrTheError) {
  const auto& c = GetParam();
  RawServer server(RawServer::Mode::kReply, c.reply);
  const auto result = getStatus(runtime::Context::Background(), server.Url("/status"), kQuick);
  // An empty message marks a case that must decode, which also keeps back() below from being
  // called on an empty string.
  if (c.message.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, c.status);
  } else {
    ASSERT_FALSE(result.has_value());
    if (c.message.back() == '*') {
      // The star is a marker and not part of the text, so it is dropped before comparing. Cases
      // use it where the JSON library's wording follows.
      EXPECT_THAT(result.error().message(), StartsWith(c.message.substr(0, c.message.size() - 1)));
    } else {
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
}

const std::string kFullRecord =
    R"({"isRegistered":true,"isConnected":true,"probeSerialNo":"3VGS66T87H",)"
    R"("probeVersion":"26.0725","uptime":"0d 0h 5m"})";
// Must match kFullRecord member for member; several cases and RecordEndsTheRead compare the two.
const Status kFullStatus{true, true, "3VGS66T87H", "26.0725", "0d 0h 5m"};

// Some cases hinge on details. The "}" inside a string of the extra member must not count as a
// closing bracket when the end of the record is sought. "404 Gone Fishing" with a blank body
// yields "Not Found", as the phrase comes from the client's table and not from the status line. In
// the long body, 2 spaces, 4093 x and 1 space fill exactly the 4096 bytes kept, so no y survives
// and trimming leaves the 4093 x. NoContent is written by hand because Reply would add a
// Content-Length.
INSTANTIATE_TEST_SUITE_P(
    Replies, StatusReplyTest,
    ::testing::Values(
        ReplyCase{"Record", Reply("200 OK", kFullRecord), "", kFullStatus},
        ReplyCase{"OtherOrderAndExtraMembers",
                  Reply("200 OK",
                        R"({"extra":[1,{"x":"}"}],"uptime":"0d 0h 5m","probeVersion":"26.0725",)"
                        R"("probeSerialNo":"3VGS66T87H","isConnected":true,"isRegistered":true})"),
                  "", kFullStatus},
        ReplyCase{"MissingMembersStayEmpty",
                  Reply("200 OK", R"({"isConnected":true,"probeVersion":"26.0725"})"), "",
                  Status{false, true, "", "26.0725", ""}},
        ReplyCase{"NullMembersStayEmpty",
                  Reply("200 OK", R"({"isRegistered":null,"probeSerialNo":null})"), "", Status{}},
        ReplyCase{"NullRecord", Reply("200 OK", "null"), "", Status{}},
        ReplyCase{"OnlyTheFirstValueCounts", Reply("200 OK", kFullRecord + " {broken"), "",
                  kFullStatus},
        ReplyCase{"EmptyBody",
                  Reply("200 OK", ""),
                  "decode status response: [json.exception.parse_error.101] parse error at line "
                  "1, column 1: syntax error while parsing value - unexpected end of input*",
                  {}},
        ReplyCase{"BrokenJSON",
                  Reply("200 OK", R"({"isRegistered":tru})"),
                  "decode status response: [json.exception.parse_error.101]*",
                  {}},
        ReplyCase{"WrongMemberType",
                  Reply("200 OK", R"({"isRegistered":"yes"})"),
                  "decode status response: member \"isRegistered\" is a JSON string, not a "
                  "boolean",
                  {}},
        ReplyCase{"NotAnObject",
                  Reply("200 OK", "[true]"),
                  "decode status response: cannot decode a JSON array into the status record",
                  {}},
        ReplyCase{"ForbiddenWithErrorObject",
                  Reply("403 Forbidden", "{\"error\":\"forbidden\"}\n"),
                  R"(local agent returned HTTP 403: {"error":"forbidden"})",
                  {}},
        ReplyCase{"BlankBodyGivesReasonPhrase",
                  Reply("404 Gone Fishing", " \r\n\t"),
                  "local agent returned HTTP 404: Not Found",
                  {}},
        ReplyCase{"EmptyBodyGivesReasonPhrase",
                  Reply("503 Busy", ""),
                  "local agent returned HTTP 503: Service Unavailable",
                  {}},
        ReplyCase{
            "UnknownCodeHasNoPhrase", Reply("599 Odd", ""), "local agent returned HTTP 599: ", {}},
        ReplyCase{"LongBodyIsCutThenTrimmed",
                  Reply("500 Internal Server Error",
                        "  " + std::string(4093, 'x') + " " + std::string(3000, 'y')),
                  "local agent returned HTTP 500: " + std::string(4093, 'x'),
                  {}},
        ReplyCase{"NoContent",
                  "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
                  "local agent returned an empty response body",
                  {}}),
    [](const auto& info) { return info.param.name; });

TEST(StatusTest, RefusedConnection) {
  const auto url = fmt::format("http://127.0.0.1:{}/status", ClosedPort());
  const auto result = getStatus(runtime::Context::Background(), url, kQuick);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message(), StartsWith("contact local agent: Get \"" + url + "\": "));
  // The system's reason sits below the prefixes, so it is looked for at the bottom of the chain.
  EXPECT_THAT(RootCause(result.error()).message(), HasSubstr("Connection refused"));
}

// No head ever arrives, so the failure counts as one of contact. Only the prefix is compared, as
// the rest of the text comes from libcurl and the system.
TEST(StatusTest, BrokenConnectionBeforeTheReply) {
  RawServer server(RawServer::Mode::kClose);
  const auto result = getStatus(runtime::Context::Background(), server.Url("/status"), kQuick);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message(), StartsWith("contact local agent: "));
}

TEST(StatusTest, UnusableAddress) {
  // The IPv6 bracket is never closed, so libcurl's URL parser refuses the text before any
  // connection is tried; no server is needed.
  const auto result = getStatus(runtime::Context::Background(), "http://[::1/status", kQuick);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message(), StartsWith("create status request: parse "));
}

TEST(StatusTest, TimeLimitCoversTheWaitForTheHead) {
  RawServer server(RawServer::Mode::kSilent);
  const auto result = getStatus(runtime::Context::Background(), server.Url("/status"), kQuick);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "contact local agent: Get \"" + server.Url("/status") +
                                          "\": context deadline exceeded");
  // The kind has to survive both wrappings, so callers can tell a timeout without reading the
  // text.
  EXPECT_EQ(result.error().kind(), ErrorKind::kDeadlineExceeded);
}

TEST(StatusTest, TimeLimitCoversTheBody) {
  // The head announces 200 bytes but the body stops inside an open object. The head has arrived,
  // so the same deadline now carries the decode prefix.
  RawServer server(RawServer::Mode::kReplyAndHold,
                   "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n{\"isRegistered\":");
  const auto result = getStatus(runtime::Context::Background(), server.Url("/status"), kQuick);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "decode status response: Get \"" + server.Url("/status") +
                                          "\": context deadline exceeded");
  EXPECT_EQ(result.error().kind(), ErrorKind::kDeadlineExceeded);
}

// A held-open body after a whole record does not keep the caller waiting for the time limit.
TEST(StatusTest, RecordEndsTheRead) {
  // 5000 bytes are announced and far fewer sent. The closing brace of the record makes the client
  // stop reading, and the write error that libcurl reports for this counts as a normal end.
  RawServer server(RawServer::Mode::kReplyAndHold,
                   "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + kFullRecord);
  const auto result = getStatus(runtime::Context::Background(), server.Url("/status"), kPatient);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result, kFullStatus);
}

// With a minute of time limit, only the cancellation can end these requests: a request that
// ignored it would fail with the deadline instead.
TEST(StatusTest, CancellationEndsTheRequest) {
  // The empty string stands for a server that says nothing; the other reply sends a head and one
  // byte of nine, leaving the client in the middle of the body.
  for (const auto& reply :
       {std::string(), std::string("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{")}) {
    SCOPED_TRACE(reply.empty() ? "waiting for the head" : "reading the body");
    RawServer server(reply.empty() ? RawServer::Mode::kSilent : RawServer::Mode::kReplyAndHold,
                     reply);
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    // The structured binding gets a copy of its own, because capturing one directly is not allowed
    // before C++20.
    std::thread canceller([&, cancel = cancel] {
      while (server.accepted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // An accepted connection does not mean that the head has been read. The pause gives it time
      // to arrive; a cancellation before that would produce the contact prefix in the second round
      // too.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancel();
    });
    const auto result = getStatus(ctx, server.Url("/status"), kPatient);
    // Joined before the assertions, since a failing ASSERT returns at once and destroying a
    // joinable thread ends the process.
    canceller.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message(),
                StartsWith(reply.empty() ? "contact local agent: " : "decode status response: "));
    EXPECT_THAT(result.error().message(), HasSubstr("context canceled"));
    EXPECT_EQ(result.error().kind(), ErrorKind::kCanceled);
  }
}

TEST(StatusTest, CancelledBeforeTheStart) {
  // The server would answer with a good record, so a request that overlooked the cancellation
  // would succeed and fail the test.
  RawServer server(RawServer::Mode::kReply, Reply("200 OK", kFullRecord));
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  cancel();
  // The context is checked before libcurl is first driven, so the transfer ends without a head and
  // falls under the contact prefix.
  const auto result = getStatus(ctx, server.Url("/status"), kPatient);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message(), StartsWith("contact local agent: "));
  EXPECT_EQ(result.error().kind(), ErrorKind::kCanceled);
}

}  // namespace
}  // namespace nimbora::client
