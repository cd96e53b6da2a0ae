#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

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
};

struct HttpOptions {
  std::chrono::milliseconds timeout{5000};  // the whole exchange, redirects included
  bool follow_redirects = true;             // at most 10
  bool read_body = false;                   // the checks never read it; collector exchanges do
  std::size_t max_body = 16 * 1024 * 1024;  // a larger body fails the exchange
};

}  // namespace nimbora::netio
