#include "internal/engine/checks/classify.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <tuple>

#include "internal/shared/ascii.h"

namespace nimbora::engine {
namespace {

struct Rule {
  std::string_view phrase;
  std::string_view code;
  std::string_view message;
};

// Searched in this order: an error that names several conditions takes the first one listed,
// so a time-out wins over whatever else the text mentions.
constexpr std::array<Rule, 12> kRules{{
    {"context deadline exceeded", kCodeTimeout, "Request timed out"},
    {"i/o timeout", kCodeTimeout, "Connection timed out"},
    {"no such host", kCodeDNSFailure, "DNS resolution failed"},
    {"server misbehaving", kCodeDNSFailure, "DNS server error"},
    {"connection refused", kCodeConnectionRefused, "Connection refused"},
    {"connection reset by peer", kCodeTCPReset, "Connection reset by remote server"},
    {"tls", kCodeTLSError, "TLS/SSL error"},
    {"certificate", kCodeTLSError, "Certificate validation failed"},
    {"network is unreachable", kCodeNetworkError, "Network unreachable"},
    {"host is down", kCodeHostUnreachable, "Host unreachable"},
    {"destination host unreachable", kCodeHostUnreachable, "Host unreachable"},
    {"eof", kCodeServiceDown, "Connection closed unexpectedly"},
}};

}  // namespace

Classification ClassifyError(const Error* err) {
  if (err == nullptr) return {};
  const std::string text = shared::AsciiLower(err->message());
  for (const auto& rule : kRules) {
    if (text.find(rule.phrase) != std::string::npos) {
      return {std::string(rule.code), std::string(rule.message)};
    }
  }
  return {std::string(kCodeUnknownError), "Unknown error"};
}

Classification ClassifyError(const std::optional<Error>& err) {
  return ClassifyError(err ? &*err : nullptr);
}

Classification ClassifyHTTPStatus(int status) {
  if (status >= 200 && status <= 399) return {};
  if (status >= 400 && status <= 499) {
    return {std::string(kCodeHTTP4xx), fmt::format("HTTP {} Client Error", status)};
  }
  if (status >= 500)
    return {std::string(kCodeHTTP5xx), fmt::format("HTTP {} Server Error", status)};
  return {std::string(kCodeUnknownError), "Unexpected HTTP response"};
}

bool isPermanentFailure(std::string_view code) {
  return code == kCodeHTTP4xx || code == kCodeTLSError || code == kCodeDNSFailure;
}

Metric FailedCheckMetric(const Target& target, const Error& err) {
  Metric m;
  m.TargetID = target.ID;
  m.Host = target.Host;
  m.TargetType = target.Type;
  std::tie(m.ErrorCode, m.ErrorMsg) = ClassifyError(&err);
  m.Timestamp = shared::UTCNow();
  return m;
}

Metric SucceededCheckMetric(const Target& target, std::chrono::nanoseconds elapsed) {
  Metric m;
  m.TargetID = target.ID;
  m.Host = target.Host;
  m.TargetType = target.Type;
  m.Status = 1;
  m.RTT = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  m.Timestamp = shared::UTCNow();
  return m;
}

}  // namespace nimbora::engine
