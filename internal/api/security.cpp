/*
 * Lets a request through only if its host is on the allowed list and its Origin, when sent, names
 * that same host; otherwise it answers 403 and next() is not called. The list is built once and
 * then shared read-only with the layer.
 */
#include "internal/api/security.h"

#include "internal/api/url.h"

namespace nimbora::api {
namespace {

constexpr std::string_view kDefaultAllowedHost = "127.0.0.1:9898";
constexpr std::string_view kForbiddenBody = R"({"error":"forbidden"})";

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

serverConfig newServerConfig(const std::vector<Option>& options) {
  serverConfig config;
  // The default goes in before the options run, so an option can remove it.
  config.allowedHosts.insert(normalizeHost(kDefaultAllowedHost));
  for (const auto& option : options) {
    if (option) option(config);
  }
  return config;
}

std::string normalizeHost(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// host must already be normalised, as only the origin's side is normalised here.
bool validOrigin(std::string_view origin, std::string_view host) {
  const auto url = ParseURL(origin);
  if (!url) return false;
  if (url->scheme != "http" && url->scheme != "https") return false;
  if (url->host.empty()) return false;
  if (url->has_userinfo || !url->path.empty() || !url->query.empty() || !url->fragment.empty()) {
    return false;
  }
  return normalizeHost(url->host) == host;
}

void setSecurityHeaders(Response& res) {
  res.SetHeader("Cache-Control", "no-store");
  res.SetHeader("Content-Security-Policy",
                "default-src 'self'; base-uri 'none'; frame-ancestors 'none'; "
                "form-action 'self'; object-src 'none'");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetHeader("X-Frame-Options", "DENY");
}

Layer securityMiddleware(std::shared_ptr<const serverConfig> config) {
  return [config = std::move(config)](const Request& req, Response& res, const Next& next) {
    // Set before the checks, so that refusals carry these headers too.
    setSecurityHeaders(res);
    const std::string host = normalizeHost(req.host);
    // The lookup is exact, so an option that inserts "LocalHost:1" unnormalised adds an entry that
    // cannot match.
    if (!config->allowedHosts.contains(host)) {
      WriteJSON(res, 403, std::string(kForbiddenBody));
      return;
    }
    const std::string_view origin = req.Header("Origin").value_or("");
    // The origin is compared with this request's host, not the list: with a:1 and b:2 both
    // allowed, a page from a:1 still cannot call b:2.
    if (!origin.empty() && !validOrigin(origin, host)) {
      WriteJSON(res, 403, std::string(kForbiddenBody));
      return;
    }
    next();
  };
}

}  // namespace nimbora::api
