#include "internal/netio/url.h"

#include <gtest/gtest.h>

namespace nimbora::netio {
namespace {

struct ParseCase {
  std::string text;
  std::string scheme;
  std::string host;
  std::string port;
  std::string escaped_path;
  std::string wire;  // empty: not checked
};

TEST(ParseURLTest, Parts) {
  const std::vector<ParseCase> cases = {
      {"https://collector.example/v1/agent/callhome", "https", "collector.example", "",
       "/v1/agent/callhome", "https://collector.example/v1/agent/callhome"},
      // No path stays no path; the wire form lets the client send "/".
      {"http://127.0.0.1:8080", "http", "127.0.0.1", "8080", "", "http://127.0.0.1:8080"},
      {"HTTP://Host/", "http", "Host", "", "/", "http://Host/"},
      {"http://[::1]:9/x?a=1#frag", "http", "::1", "9", "/x", "http://[::1]:9/x?a=1"},
      {"http://user:pw@h/p", "http", "h", "", "/p", "http://user:pw@h/p"},
      // Escapes are kept exactly as written, reserved ones included.
      {"http://h/a%2Fb/%7euser", "http", "h", "", "/a%2Fb/%7euser", ""},
      {"http://h/a/../b;c=d", "http", "h", "", "/a/../b;c=d", "http://h/a/../b;c=d"},
      // Characters that cannot travel raw are escaped, and the path re-encoded.
      {"http://h/a b/\xc3\xa9", "http", "h", "", "/a%20b/%C3%A9", "http://h/a%20b/%C3%A9"},
      {"http://h/a%41 b", "http", "h", "", "/aA%20b", ""},
      {"http://h/p?q=a b", "http", "h", "", "/p", "http://h/p?q=a%20b"},
      // No scheme: a bare path that parses; no exchange can be made with it.
      {"example.com/status", "", "", "", "example.com/status", ""},
      {"", "", "", "", "", ""},
      // Another scheme with an opaque part.
      {"mailto:ops@example.com", "mailto", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseURL(c.text);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->escaped_path, c.escaped_path);
    if (!c.wire.empty()) {
      EXPECT_EQ(url->WireForm(), c.wire);
    }
  }
}

TEST(ParseURLTest, Failures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h/a%zz", R"(parse "http://h/a%zz": invalid URL escape "%zz")"},
      {"http://h/a%4", R"(parse "http://h/a%4": invalid URL escape "%4")"},
      {"http://h/\x01", R"(parse "http://h/\x01": net/url: invalid control character in URL)"},
      {"://h/", R"(parse "://h/": missing protocol scheme)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://h:8x/", R"(parse "http://h:8x/": invalid port ":8x" after host)"},
      {"a:b/c", ""},  // a scheme "a" with an opaque part: parses
      {"1a:b/c", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
      {"http://us:secret@h:99999/", R"(parse "http://us:***@h:99999/": )"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto url = ParseURL(text);
    if (want.empty()) {
      EXPECT_TRUE(url.has_value());
      continue;
    }
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message().substr(0, want.size()), want);
  }
}

TEST(ParseURLTest, RedactAndQuote) {
  EXPECT_EQ(RedactURL("https://user:secret@h/p?x=1"), "https://user:***@h/p?x=1");
  EXPECT_EQ(RedactURL("https://user@h/p"), "https://user@h/p");
  EXPECT_EQ(RedactURL("https://h/p@x:y"), "https://h/p@x:y");
  EXPECT_EQ(QuotedURL("http://h/\"q\""), R"("http://h/\"q\"")");
}

}  // namespace
}  // namespace nimbora::netio
