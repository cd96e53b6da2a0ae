#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/engine/checks/check_result.h"
#include "internal/shared/error.h"

namespace nimbora::engine {

// The failure codes a check can report.
inline constexpr std::string_view kCodeTimeout = "TIMEOUT";
inline constexpr std::string_view kCodeDNSFailure = "DNS_FAILURE";
inline constexpr std::string_view kCodeConnectionRefused = "CONNECTION_REFUSED";
inline constexpr std::string_view kCodeTCPReset = "TCP_RESET";
inline constexpr std::string_view kCodeTLSError = "TLS_ERROR";
inline constexpr std::string_view kCodeNetworkError = "NETWORK_ERROR";
inline constexpr std::string_view kCodeHostUnreachable = "HOST_UNREACHABLE";
inline constexpr std::string_view kCodeServiceDown = "SERVICE_DOWN";
inline constexpr std::string_view kCodeHTTP4xx = "HTTP_4XX";
inline constexpr std::string_view kCodeHTTP5xx = "HTTP_5XX";
inline constexpr std::string_view kCodeUnknownError = "UNKNOWN_ERROR";

// Code first, message second; both empty when there is nothing to report. The code is one of the
// constants above, so a view of it never dangles.
using Classification = std::pair<std::string_view, std::string>;

// Reads the error's whole text (causes included), ignoring case, against the ordered phrase
// table; the first phrase found decides. No error gives an empty code and message.
Classification ClassifyError(const Error* err);
Classification ClassifyError(const std::optional<Error>& err);

// 200..399 is no failure; 4xx and 5xx (and above) name the status; below 200 is unexpected.
Classification ClassifyHTTPStatus(int status);

// Failures that another attempt in the same round cannot mend.
bool isPermanentFailure(std::string_view code);

// The result of a failed check, as classified, stamped now.
CheckResult FailedCheckResult(Classification failure);
// The result of a successful check whose attempt took `elapsed`, stamped now.
CheckResult SucceededCheckResult(std::chrono::nanoseconds elapsed);

}  // namespace nimbora::engine
