#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/shared/error.h"

namespace nimbora::netio {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // set replaces an existing header of the same name (any letter case)
  std::string body;

  void SetHeader(std::string name, std::string value);
  const std::string* Header(std::string_view name) const;  // case-insensitive; null when absent
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;  // empty unless the exchange asked for the body

  const std::string* Header(std::string_view name) const;  // case-insensitive; null when absent
};

struct HttpOptions {
  std::chrono::milliseconds timeout{5000};  // the whole exchange, redirects included; 0: none
  bool follow_redirects = true;             // at most 10
  // The request goes out at most once, as a signed request must: no redirect is followed (its
  // answer is the response), only a connection that idled briefly is reused, and a reused
  // connection that the peer closes under the request fails the exchange (with the kind
  // kUnansweredOnClosedConnection) instead of the request being sent again on a new connection.
  bool at_most_once = false;
  bool read_body = false;                   // the checks never read it; collector exchanges do
  // A pooled connection older than this is not reused, so that a name whose address changed is
  // soon reached at its new address. libcurl counts whole seconds.
  std::chrono::seconds max_connection_age{60};
  std::size_t max_body = 16 * 1024 * 1024;  // a larger body fails the exchange
  // A PEM file of further trust anchors, trusted beside the system's roots (empty: none). Read
  // once per process and path.
  std::string extra_ca_pem_file;
};

// A request for method and url, checked the way the exchange will check it: a method that is not
// an HTTP token or a URL that does not parse fails here, before any network activity. A URL
// without a scheme builds; the exchange then fails.
[[nodiscard]] Result<HttpRequest> NewRequest(std::string method, std::string url,
                                             std::string body = {});

// "x-probe-key-id" -> "X-Probe-Key-Id": how header names go on the wire. A name that is not an
// HTTP token is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Whether s is a non-empty HTTP token (the form of methods and header names).
bool IsHttpToken(std::string_view s);

}  // namespace nimbora::netio
