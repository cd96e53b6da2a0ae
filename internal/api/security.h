#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/message.h"
#include "internal/api/router.h"

namespace nimbora::api {

// What the security layer admits. Filled once by newServerConfig and only read afterwards, so
// concurrent requests need no lock.
struct serverConfig {
  // Normalised Host values (see normalizeHost), port included.
  std::set<std::string> allowedHosts;
};

// Changes the configuration while the server is built. An empty option is skipped.
using Option = std::function<void(serverConfig&)>;

// allowedHosts = {normalizeHost("127.0.0.1:9898")}, then each option in order.
serverConfig newServerConfig(const std::vector<Option>& options);

// Leading and trailing white space removed, ASCII letters lower-cased; nothing else (the port
// stays, none is added).
std::string normalizeHost(std::string_view s);

// True only for an http or https origin (scheme compared case-insensitively) with a non-empty
// authority, no user information, no path, query or fragment, whose normalised authority is
// exactly host.
bool validOrigin(std::string_view origin, std::string_view host);

// The four headers every reply carries, each replacing an earlier value.
void setSecurityHeaders(Response& res);

// The layer in front of every route: sets the security headers, then answers 403 unless the
// request's host is allowed and its Origin (the first value; empty counts as absent) is valid.
Layer securityMiddleware(std::shared_ptr<const serverConfig> config);

}  // namespace nimbora::api
