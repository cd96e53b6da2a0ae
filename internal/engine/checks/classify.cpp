/*
 * Turns the outcome of a check into the code and message it reports. Error texts go through an
 * ordered phrase table and HTTP statuses through ranges; both give a pair whose empty code means
 * no failure. FailedCheckResult builds a result from such a pair, while SucceededCheckResult needs
 * only the elapsed time.
 */
#include "internal/engine/checks/classify.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <tuple>

#include "internal/shared/ascii.h"

namespace nimbora::engine {
namespace {

// The phrase has to be in lower case: the error text is lowered before the search, the phrase is
// not.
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
      return {rule.code, std::string(rule.message)};
    }
  }
  // An error with an empty text ends here too, as no phrase in the table is empty.
  return {kCodeUnknownError, "Unknown error"};
}

Classification ClassifyError(const std::optional<Error>& err) {
  return ClassifyError(err ? &*err : nullptr);
}

Classification ClassifyHTTPStatus(int status) {
  if (status >= 200 && status <= 399) return {};
  if (status >= 400 && status <= 499) {
    return {kCodeHTTP4xx, fmt::format("HTTP {} Client Error", status)};
  }
  // There is no upper bound, so 600 is reported as "HTTP 600 Server Error".
  if (status >= 500) return {kCodeHTTP5xx, fmt::format("HTTP {} Server Error", status)};
  return {kCodeUnknownError, "Unexpected HTTP response"};
}

// Codes are compared whole and with case.
bool isPermanentFailure(std::string_view code) {
  return code == kCodeHTTP4xx || code == kCodeTLSError || code == kCodeDNSFailure;
}

CheckResult FailedCheckResult(Classification failure) {
  CheckResult result;
  result.names = CheckResult::Names::kTarget;
  // Status and rtt keep their defaults.
  std::tie(result.error_code, result.error_msg) = std::move(failure);
  result.timestamp = shared::UTCNow();
  return result;
}

CheckResult SucceededCheckResult(std::chrono::nanoseconds elapsed) {
  CheckResult result;
  result.names = CheckResult::Names::kTarget;
  result.status = 1;
  // The cast cuts towards zero: 12999 microseconds give 12, and anything under a millisecond gives
  // 0.
  result.rtt = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  result.timestamp = shared::UTCNow();
  return result;
}

}  // namespace nimbora::engine
