#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/netio/url.h"

namespace nimbora::netio {

// Reads one environment variable; empty when it is unset or empty.
using EnvironmentReader = std::function<std::string(const char* name)>;

// The process's own environment.
std::string ProcessEnvironment(const char* name);

// The proxy an exchange with `url` goes through, taken from the environment the way libcurl
// takes it: "<scheme>_proxy" (upper case too, except HTTP_PROXY, which a CGI environment lets a
// remote client set), else all_proxy or ALL_PROXY. None when no_proxy (or NO_PROXY) names the
// host, a domain above it or a network holding its address, and none for the machine itself.
// Empty: a direct connection.
std::string EnvironmentProxy(const URL& url, const EnvironmentReader& env = ProcessEnvironment);

// Whether the URL's host is resolved on this side when the exchange goes through `proxy`: always
// for a direct connection, and for SOCKS proxies that are handed an address rather than a name.
bool ResolvesTargetHere(std::string_view proxy);

}  // namespace nimbora::netio
