/*
 * Pins down how hosts are normalised, which origins count as the server's own, and how options
 * change the allowed list. The tests call the helpers directly, without running the layer.
 */
#include "internal/api/security.h"

#include <gtest/gtest.h>

namespace nimbora::api {
namespace {

// The rows that come back unchanged matter as much as the trimmed ones: inner blanks, a missing
// port and a trailing dot are all kept, so such hosts stay distinct.
TEST(NormalizeHost, TrimsAndLowerCasesOnly) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"127.0.0.1:9898", "127.0.0.1:9898"},
      {" 127.0.0.1:9898 ", "127.0.0.1:9898"},
      {"\t\r\n127.0.0.1:9898\v\f", "127.0.0.1:9898"},
      {"LocalHost:9898", "localhost:9898"},
      {"127.0.0.1", "127.0.0.1"},              // no port is added
      {"127.0.0.1.:9898", "127.0.0.1.:9898"},  // no trailing dot is removed
      {"[::1]:9898", "[::1]:9898"},
      {"a b", "a b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeHost(c.in), c.want) << '"' << c.in << '"';
}

// Both web schemes pass for the same host and port. A lone trailing slash already counts as a path
// and is refused, and a missing port is not filled in from the scheme.
TEST(ValidOrigin, Table) {
  const std::string host = "127.0.0.1:9898";
  const struct {
    const char* origin;
    bool want;
  } cases[] = {
      {"http://127.0.0.1:9898", true},
      {"https://127.0.0.1:9898", true},
      {"HTTPS://127.0.0.1:9898", true},
      {"null", false},
      {"http://localhost:9898", false},
      {"http://127.0.0.1:9898/", false},
      {"http://127.0.0.1:9898/status", false},
      {"http://127.0.0.1", false},
      {"http://127.0.0.1:9899", false},
      {"http://user@127.0.0.1:9898", false},
      {"http://@127.0.0.1:9898", false},
      {"http://user:pw@127.0.0.1:9898", false},
      {"http://127.0.0.1:9898?x=1", false},
      {"http://127.0.0.1:9898#top", false},
      {"ftp://127.0.0.1:9898", false},
      {"ws://127.0.0.1:9898", false},
      {"//127.0.0.1:9898", false},
      {"127.0.0.1:9898", false},
      {"http:127.0.0.1:9898", false},
      {"http://", false},
      {"http:// 127.0.0.1:9898", false},  // a blank is no host character
      {"http://127.0.0.1:9898 ", false},
      {"http://%31%32%37.0.0.1:9898", false},
      {"http://127.0.0.1:98a8", false},
      {"http://127.0.0.1:9898\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validOrigin(c.origin, host), c.want) << c.origin;
}

TEST(ServerConfig, DefaultHostThenOptionsInOrder) {
  EXPECT_EQ(newServerConfig({}).allowedHosts, std::set<std::string>{"127.0.0.1:9898"});

  // nullptr becomes an empty std::function, which would throw if called. The erase in a later slot
  // takes effect because the default is already in the set, leaving only the two added hosts.
  const auto config = newServerConfig({
      nullptr,  // an empty slot is skipped
      [](serverConfig& c) { c.allowedHosts.insert("a:1"); },
      [](serverConfig& c) { c.allowedHosts.erase("127.0.0.1:9898"); },
      [](serverConfig& c) { c.allowedHosts.insert("b:2"); },
  });
  EXPECT_EQ(config.allowedHosts, (std::set<std::string>{"a:1", "b:2"}));
}

}  // namespace
}  // namespace nimbora::api
