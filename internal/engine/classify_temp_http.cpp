// Stand-in for the failure classification while the HTTP check is built on its own branch.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include "internal/shared/error.h"

namespace nimbora::engine {

// Both functions return owned strings, so a caller may keep the code and message without regard to
// the table or the error they came from.
std::pair<std::string, std::string> ClassifyError(const std::optional<Error>& err);
std::pair<std::string, std::string> ClassifyHTTPStatus(int status);

// The first row whose phrase occurs anywhere in the lowered text decides. "no such host: i/o
// timeout" gives TIMEOUT, because that row comes earlier.
std::pair<std::string, std::string> ClassifyError(const std::optional<Error>& err) {
  if (!err) return {"", ""};
  std::string text = err->message();
  // tolower is only defined for unsigned char values and EOF, and a plain char may be negative,
  // hence the parameter type.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  struct Row {
    const char* phrase;
    const char* code;
    const char* message;
  };
  // The order is part of the outcome: a text with both "tls" and "certificate" gets "TLS/SSL
  // error". Phrases must stay in lower case to match.
  static constexpr Row kRows[] = {
      {"context deadline exceeded", "TIMEOUT", "Request timed out"},
      {"i/o timeout", "TIMEOUT", "Connection timed out"},
      {"no such host", "DNS_FAILURE", "DNS resolution failed"},
      {"server misbehaving", "DNS_FAILURE", "DNS server error"},
      {"connection refused", "CONNECTION_REFUSED", "Connection refused"},
      {"connection reset by peer", "TCP_RESET", "Connection reset by remote server"},
      {"tls", "TLS_ERROR", "TLS/SSL error"},
      {"certificate", "TLS_ERROR", "Certificate validation failed"},
      {"network is unreachable", "NETWORK_ERROR", "Network unreachable"},
      {"host is down", "HOST_UNREACHABLE", "Host unreachable"},
      {"destination host unreachable", "HOST_UNREACHABLE", "Host unreachable"},
      {"eof", "SERVICE_DOWN", "Connection closed unexpectedly"},
  };
  for (const auto& row : kRows) {
    if (text.find(row.phrase) != std::string::npos) return {row.code, row.message};
  }
  return {"UNKNOWN_ERROR", "Unknown error"};
}

// Values from 500 up, 600 included, count as HTTP_5XX; only those below 200, negative ones too,
// reach the last line.
std::pair<std::string, std::string> ClassifyHTTPStatus(int status) {
  if (status >= 200 && status <= 399) return {"", ""};
  if (status >= 400 && status <= 499) {
    return {"HTTP_4XX", fmt::format("HTTP {} Client Error", status)};
  }
  if (status >= 500) return {"HTTP_5XX", fmt::format("HTTP {} Server Error", status)};
  return {"UNKNOWN_ERROR", "Unexpected HTTP response"};
}

}  // namespace nimbora::engine
