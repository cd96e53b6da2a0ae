/*
 * Checks the choice of proxy with a table of URLs and environments, and the rule for where names
 * are resolved with single calls. The environment is a map handed in through the
 * EnvironmentReader, so the variables of the process that runs the tests do not affect the table.
 */
#include "internal/netio/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace nimbora::netio {
namespace {

TEST(EnvironmentProxyTest, ChoosesLikeLibcurl) {
  using Env = std::map<std::string, std::string>;
  const struct {
    std::string url;
    // The map's keys are case-sensitive, which is what lets a case tell http_proxy from
    // HTTP_PROXY.
    Env env;
    // Empty for a direct connection. A value such as "p" is enough for a proxy, since
    // EnvironmentProxy returns the variable's text without parsing it.
    std::string proxy;
  } cases[] = {
      {"http://web.example/", {}, ""},
      {"http://web.example/", {{"http_proxy", "http://p:3128"}}, "http://p:3128"},
      {"http://web.example/", {{"HTTP_PROXY", "http://p:3128"}}, ""},
      {"https://web.example/", {{"HTTPS_PROXY", "http://p:3128"}}, "http://p:3128"},
      {"https://web.example/", {{"http_proxy", "http://p:3128"}}, ""},
      {"https://web.example/",
       {{"https_proxy", "http://tls:1"}, {"all_proxy", "http://all:2"}},
       "http://tls:1"},
      {"https://web.example/", {{"ALL_PROXY", "socks5h://all:2"}}, "socks5h://all:2"},
      // The machine itself is never reached through a proxy.
      {"http://127.0.0.9:8080/", {{"http_proxy", "http://p:3128"}}, ""},
      {"http://[::1]/", {{"http_proxy", "http://p:3128"}}, ""},
      {"http://LocalHost/", {{"http_proxy", "http://p:3128"}}, ""},
      {"http://app.localhost./", {{"http_proxy", "http://p:3128"}}, ""},
      // no_proxy: a name matches itself and the names below it, nothing else.
      {"http://web.example/", {{"http_proxy", "p"}, {"no_proxy", "*"}}, ""},
      {"http://web.example/", {{"http_proxy", "p"}, {"no_proxy", "other, web.example"}}, ""},
      {"http://WWW.Web.Example./", {{"http_proxy", "p"}, {"NO_PROXY", ".web.example"}}, ""},
      {"http://notweb.example/", {{"http_proxy", "p"}, {"no_proxy", "web.example"}}, "p"},
      {"http://example/", {{"http_proxy", "p"}, {"no_proxy", "web.example"}}, "p"},
      // ... and an address matches an address or a network holding it.
      {"http://10.1.2.3/", {{"http_proxy", "p"}, {"no_proxy", "10.0.0.0/8"}}, ""},
      {"http://10.1.2.3/", {{"http_proxy", "p"}, {"no_proxy", "10.1.2.3"}}, ""},
      {"http://10.1.2.3/", {{"http_proxy", "p"}, {"no_proxy", "10.1.2.4,11.0.0.0/8"}}, "p"},
      {"http://[2001:db8::5]/", {{"http_proxy", "p"}, {"no_proxy", "2001:db8::/32"}}, ""},
      {"http://[2001:db9::5]/", {{"http_proxy", "p"}, {"no_proxy", "2001:db8::/32"}}, "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Going through ParseURL gives EnvironmentProxy the host in the form the parser leaves it,
    // brackets, capitals and trailing dot included where it keeps them.
    auto url = ParseURL(c.url);
    ASSERT_TRUE(url) << url.error().message();
    const auto env = [&](const char* name) {
      // An absent variable reads as an empty string, as the EnvironmentReader contract asks.
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(EnvironmentProxy(*url, env), c.proxy);
  }
}

TEST(EnvironmentProxyTest, NamesAreResolvedHereOnlyWhereTheProxyTakesAddresses) {
  EXPECT_TRUE(ResolvesTargetHere(""));
  // The scheme is compared without regard to case.
  EXPECT_TRUE(ResolvesTargetHere("SOCKS5://p:1080"));
  EXPECT_TRUE(ResolvesTargetHere("socks4://p:1080"));
  // With socks5h and socks4a the proxy is given the name and resolves it itself.
  EXPECT_FALSE(ResolvesTargetHere("socks5h://p:1080"));
  EXPECT_FALSE(ResolvesTargetHere("socks4a://p:1080"));
  EXPECT_FALSE(ResolvesTargetHere("http://p:3128"));
  // Without a scheme the text matches neither SOCKS prefix, so the name is left to the proxy.
  EXPECT_FALSE(ResolvesTargetHere("p:3128"));
}

}  // namespace
}  // namespace nimbora::netio
