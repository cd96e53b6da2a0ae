/*
 * Checks request parsing, the search for the end of a head, URL splitting and reply serialisation
 * on literal strings, with no socket involved. The parser tests are tables whose failure messages
 * print the offending head, while the others follow one value through several steps. The URL
 * helpers are covered here as well, because ParseRequestHead relies on them for its targets.
 */
#include "internal/api/message.h"

#include <gtest/gtest.h>

#include "internal/api/url.h"

namespace nimbora::api {
namespace {

// Each row pairs a head with the decoded path and the host that must win. The CONNECT row expects
// an empty path, and the two last rows an empty host: one sends a blank Host header, the other is
// HTTP/1.0 and may omit it.
TEST(ParseRequestHead, TargetsAndHost) {
  const struct {
    const char* head;
    const char* path;
    const char* host;
  } cases[] = {
      {"GET /status HTTP/1.1\r\nHost: 127.0.0.1:9898\r\n\r\n", "/status", "127.0.0.1:9898"},
      {"GET /status?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "/status", "h"},
      {"GET /st%61tus HTTP/1.1\r\nHost: h\r\n\r\n", "/status", "h"},
      {"GET /status HTTP/1.1\nHost: h\n\n", "/status", "h"},  // bare LF line ends
      // Absolute form: the target's host wins over the Host header, the path is routed.
      {"GET http://evil.test:1/status HTTP/1.1\r\nHost: h\r\n\r\n", "/status", "evil.test:1"},
      {"GET http://u@127.0.0.1:9898/x HTTP/1.1\r\nHost: h\r\n\r\n", "/x", "127.0.0.1:9898"},
      // "//x" in origin form is a path, not an authority.
      {"GET //evil.test/status HTTP/1.1\r\nHost: h\r\n\r\n", "//evil.test/status", "h"},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "*", "h"},
      {"CONNECT evil.test:443 HTTP/1.1\r\nHost: h\r\n\r\n", "", "evil.test:443"},
      {"GET /status HTTP/1.1\r\nHost:\r\n\r\n", "/status", ""},
      {"GET /status HTTP/1.0\r\n\r\n", "/status", ""},
  };
  for (const auto& c : cases) {
    auto [head, bad] = ParseRequestHead(c.head);
    // Reading bad->reason is valid here, since the message is built only when head is absent and
    // the error is then set.
    ASSERT_TRUE(head) << c.head << " -> " << bad->reason;
    EXPECT_EQ(head->request.path, c.path) << c.head;
    EXPECT_EQ(head->request.host, c.host) << c.head;
  }
}

TEST(ParseRequestHead, Framing) {
  auto [h11, bad1] = ParseRequestHead(
      "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\nOrigin: a\r\norigin: b\r\n\r\n");
  ASSERT_TRUE(h11);
  EXPECT_TRUE(h11->keep_alive);
  EXPECT_EQ(h11->content_length, 12u);
  EXPECT_EQ(h11->request.Header("ORIGIN"), "a");  // the first of two values

  // "foo, Close" needs all three steps of the token search: splitting at the comma, trimming the
  // blank and ignoring case.
  auto [closing, bad2] =
      ParseRequestHead("GET / HTTP/1.1\r\nHost: h\r\nConnection: foo, Close\r\n\r\n");
  ASSERT_TRUE(closing);
  EXPECT_FALSE(closing->keep_alive);

  // HTTP/1.0 reverses the default: without a Connection header it closes, and it stays open only
  // on request.
  auto [h10, bad3] = ParseRequestHead("GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(h10);
  EXPECT_FALSE(h10->keep_alive);
  auto [h10ka, bad4] = ParseRequestHead("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(h10ka);
  EXPECT_TRUE(h10ka->keep_alive);

  // Parsing only records the header in a flag; the head is still accepted.
  auto [chunked, bad5] =
      ParseRequestHead("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_TRUE(chunked->has_transfer_encoding);
}

// The rows fail at different stages: splitting the request line, the method, the version, the
// target, the header lines, then the checks over all headers. Only the HTTP/2.0 row expects 505.
TEST(ParseRequestHead, Refused) {
  const struct {
    const char* head;
    int status;
  } cases[] = {
      {"GET /status\r\nHost: h\r\n\r\n", 400},
      {"GET /status HTTP/1.1 extra\r\nHost: h\r\n\r\n", 400},
      {"GET /st%zztus HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET status HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"G(T /status HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET /status HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"GET /status HTTP/1.1\r\n\r\n", 400},  // HTTP/1.1 needs a Host header
      {"GET /status HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /status HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400},
      {"GET /status HTTP/1.1\r\nHost : h\r\n\r\n", 400},
      {"GET /status HTTP/1.1\r\nHost: h\r\n folded\r\n\r\n", 400},
      {"GET /status HTTP/1.1\r\nHost: h\r\nX: a\x01b\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    auto [head, bad] = ParseRequestHead(c.head);
    ASSERT_TRUE(bad) << c.head;
    EXPECT_EQ(bad->status, c.status) << c.head;
  }
}

// The buffer is cut at the awkward places, between "\r" and "\n". The first call stops with scan
// at 16, the start of the Host line, and the second at 25, the start of the lone "\r". The third
// sees that line completed and returns 27, where the pipelined request begins.
TEST(FindHeadEnd, IncrementalOverAGrowingBuffer) {
  std::string buf = "GET / HTTP/1.1\r\nHost: h\r";
  std::size_t scan = 0;
  EXPECT_EQ(FindHeadEnd(buf, &scan), std::string::npos);
  buf += "\n\r";
  EXPECT_EQ(FindHeadEnd(buf, &scan), std::string::npos);
  buf += "\nGET /next";
  EXPECT_EQ(FindHeadEnd(buf, &scan), buf.find("GET /next"));
}

TEST(ParseURL, Parts) {
  // The scheme comes back in lower case, and the host keeps its brackets and port but loses the
  // user part. The path stays encoded, so decoding is a separate step for the caller.
  auto url = ParseURL("HTTPS://user@[::1]:9898/a%20b?q=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_TRUE(url->has_userinfo);
  EXPECT_EQ(url->host, "[::1]:9898");
  EXPECT_EQ(url->path, "/a%20b");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "frag");
  EXPECT_EQ(PathUnescape(url->path).value(), "/a b");

  // Refused in turn: a scheme starting with a digit, an empty scheme, an unclosed bracket and an
  // escape cut short.
  EXPECT_FALSE(ParseURL("1http://x"));
  EXPECT_FALSE(ParseURL("://x"));
  EXPECT_FALSE(ParseURL("http://[::1:80"));
  EXPECT_FALSE(ParseURL("http://h/%4"));
  EXPECT_FALSE(PathUnescape("/%g0"));
}

TEST(SerializeResponse, AddsFramingHeaders) {
  Response res;
  res.SetHeader("X-Frame-Options", "SAMEORIGIN");
  // The later spelling of the name replaces the earlier one too, which is why the search below is
  // for lower case.
  res.SetHeader("x-frame-options", "DENY");  // replaces, whatever the case
  WriteText(res, 404, "text/plain", "404 page not found");
  const std::string full = SerializeResponse(res, false, true, false);
  // rfind with position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(full.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  EXPECT_NE(full.find("\r\nx-frame-options: DENY\r\n"), std::string::npos);
  EXPECT_EQ(full.find("SAMEORIGIN"), std::string::npos);
  // The leading "\r\n" in these searches ties the match to the start of a header line.
  EXPECT_NE(full.find("\r\nContent-Length: 18\r\n"), std::string::npos);
  EXPECT_NE(full.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_NE(full.find("\r\nDate: "), std::string::npos);
  // The last 22 bytes are the 4 that end the head plus the 18 of the body, so nothing follows the
  // body.
  EXPECT_EQ(full.substr(full.size() - 22), "\r\n\r\n404 page not found");

  // The same response answered as HEAD keeps the length of 18 but ends right after the empty line.
  const std::string head = SerializeResponse(res, true, false, true);
  EXPECT_NE(head.find("\r\nContent-Length: 18\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nConnection: keep-alive\r\n"), std::string::npos);
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

}  // namespace
}  // namespace nimbora::api
