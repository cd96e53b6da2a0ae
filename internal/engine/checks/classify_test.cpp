/*
 * Pins down the classification of errors and HTTP statuses and the results built from them. The
 * expected codes are mostly written out as text rather than taken from the constants, so a changed
 * constant shows up here. Error texts run through a table that covers the phrases, their order and
 * the fallback; statuses are tried at the edges of their ranges. The last test compares whole
 * results, with the time stamp checked separately.
 */
#include "internal/engine/checks/classify.h"

#include <gtest/gtest.h>

namespace nimbora::engine {
namespace {

// Owns its strings; the Classification built from a row only views the code, which is fine while
// the row lives.
struct ErrorCase {
  std::string text;
  std::string code;
  std::string message;
};

TEST(ClassifyError, NoErrorIsNoFailure) {
  // A null pointer and an empty optional pick different overloads, and both must give the default
  // pair.
  EXPECT_EQ(ClassifyError(nullptr), Classification());
  EXPECT_EQ(ClassifyError(std::optional<Error>()), Classification());
}

TEST(ClassifyError, PhraseTable) {
  const ErrorCase cases[] = {
      // One case per row, worded as the network layer words the condition.
      {"dial tcp 10.0.0.1:80: context deadline exceeded", "TIMEOUT", "Request timed out"},
      {"dial tcp 10.0.0.1:80: i/o timeout", "TIMEOUT", "Connection timed out"},
      {"lookup example.invalid on 127.0.0.53:53: no such host", "DNS_FAILURE",
       "DNS resolution failed"},
      {"lookup x on 127.0.0.1:53: server misbehaving", "DNS_FAILURE", "DNS server error"},
      {"dial tcp 127.0.0.1:9: connect: connection refused", "CONNECTION_REFUSED",
       "Connection refused"},
      {"read: connection reset by peer", "TCP_RESET", "Connection reset by remote server"},
      {"tls: handshake failure", "TLS_ERROR", "TLS/SSL error"},
      {"x509: certificate signed by unknown authority", "TLS_ERROR",
       "Certificate validation failed"},
      {"dial tcp 10.1.1.1:80: connect: network is unreachable", "NETWORK_ERROR",
       "Network unreachable"},
      {"connect: host is down", "HOST_UNREACHABLE", "Host unreachable"},
      {"sendto: destination host unreachable", "HOST_UNREACHABLE", "Host unreachable"},
      {"Get \"http://a/\": EOF", "SERVICE_DOWN", "Connection closed unexpectedly"},
      {"something else went wrong", "UNKNOWN_ERROR", "Unknown error"},
      {"", "UNKNOWN_ERROR", "Unknown error"},
      // A proxy that refused the tunnel gave no reply of the target's to be cut off.
      {"Get \"https://a.test/\": proxyconnect tcp: proxy http://10.0.0.8:3128 answered the "
       "tunnel request with status 403",
       "UNKNOWN_ERROR", "Unknown error"},
      // Case does not matter.
      {"CONTEXT DEADLINE EXCEEDED", "TIMEOUT", "Request timed out"},
      {"unexpected EOF", "SERVICE_DOWN", "Connection closed unexpectedly"},
      // The order decides when several phrases occur.
      {"lookup a.invalid: no such host: context deadline exceeded", "TIMEOUT", "Request timed out"},
      {"tls: failed to verify certificate: x509: certificate has expired", "TLS_ERROR",
       "TLS/SSL error"},
      {"dial tcp: lookup tls.example on 127.0.0.1:53: no such host", "DNS_FAILURE",
       "DNS resolution failed"},
      // Plain substring search over the whole text, quoted names included.
      {"Get \"http://geoffrey.example/\": unsupported protocol", "SERVICE_DOWN",
       "Connection closed unexpectedly"},
      {"Get \"mytls.example/path\": unsupported protocol scheme \"\"", "TLS_ERROR",
       "TLS/SSL error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The Error converts to an optional here, so each row passes through the optional overload and
    // from there into the pointer one.
    EXPECT_EQ(ClassifyError(Error(c.text)), Classification(c.code, c.message));
  }
}

TEST(ClassifyError, ReadsWrappedCauses) {
  // The phrase stands only in the innermost of three texts, so it is found only if message() gives
  // the whole chain.
  const Error err = Wrap("dial tcp 127.0.0.1:1", Wrap("connect", Error("connection refused")));
  EXPECT_EQ(ClassifyError(&err).first, "CONNECTION_REFUSED");
}

// Rows sit on both sides of the edges: 199 and 200, 399 and 400, 499 and 500. The others, 600, 0
// and -1, show that neither end is bounded.
TEST(ClassifyHTTPStatus, Ranges) {
  const struct {
    int status;
    Classification want;
  } cases[] = {
      {200, {}},
      {304, {}},
      {399, {}},
      {400, {"HTTP_4XX", "HTTP 400 Client Error"}},
      {499, {"HTTP_4XX", "HTTP 499 Client Error"}},
      {500, {"HTTP_5XX", "HTTP 500 Server Error"}},
      {600, {"HTTP_5XX", "HTTP 600 Server Error"}},
      {199, {"UNKNOWN_ERROR", "Unexpected HTTP response"}},
      {0, {"UNKNOWN_ERROR", "Unexpected HTTP response"}},
      {-1, {"UNKNOWN_ERROR", "Unexpected HTTP response"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(ClassifyHTTPStatus(c.status), c.want);
  }
}

TEST(IsPermanentFailure, OnlyTheThreeCodes) {
  for (const char* code : {"HTTP_4XX", "TLS_ERROR", "DNS_FAILURE"}) {
    EXPECT_TRUE(isPermanentFailure(code)) << code;
  }
  // The empty code, which means no failure, is not permanent either, and "http_4xx" shows that
  // case counts.
  for (const char* code :
       {"", "TIMEOUT", "CONNECTION_REFUSED", "TCP_RESET", "NETWORK_ERROR", "HOST_UNREACHABLE",
        "SERVICE_DOWN", "HTTP_5XX", "UNKNOWN_ERROR", "http_4xx"}) {
    EXPECT_FALSE(isPermanentFailure(code)) << code;
  }
}

TEST(CheckResults, FailedAndSucceededForms) {
  // Taken before the calls, so that the stamps can be checked by their order, as their exact
  // values cannot be known.
  const auto before = shared::UTCNow();
  const CheckResult failed = FailedCheckResult(ClassifyError(Error("connect: connection refused")));
  EXPECT_GE(failed.timestamp.time, before.time);
  EXPECT_EQ(failed.timestamp.offset, std::chrono::seconds(0));
  CheckResult want;
  want.names = CheckResult::Names::kTarget;
  want.error_code = kCodeConnectionRefused;
  want.error_msg = "Connection refused";
  // Copied from the result once it has been checked on its own, which lets the comparison below
  // cover the whole struct.
  want.timestamp = failed.timestamp;
  EXPECT_EQ(failed, want);

  // 12.999 ms lies just under 13, so rounding would show up as a different rtt.
  const CheckResult ok = SucceededCheckResult(std::chrono::microseconds(12999));
  EXPECT_GE(ok.timestamp.time, failed.timestamp.time);
  EXPECT_EQ(ok.timestamp.offset, std::chrono::seconds(0));
  // Starts again from the defaults; otherwise the code and message of the failed case would still
  // be expected.
  want = CheckResult{};
  want.names = CheckResult::Names::kTarget;
  want.status = 1;
  want.rtt = 12;  // truncated, not rounded
  want.timestamp = ok.timestamp;
  EXPECT_EQ(ok, want);
}

}  // namespace
}  // namespace nimbora::engine
