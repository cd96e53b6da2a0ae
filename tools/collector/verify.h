#pragma once

// Checks a signed agent request the way a collector must before believing anything in it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/shared/error.h"

namespace nimbora::collector {

// How far a request's signing time may lie from the collector's clock, either way.
inline constexpr std::int64_t kMaxClockSkewSeconds = 300;

struct ReceivedRequest {
  std::string method;
  std::string escaped_path;  // as it stood in the request line, without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;  // the exact bytes received, still compressed if they were sent so
};

// What a valid signature proves about a request.
struct SignedIdentity {
  std::string serial;      // the "SerialNo" header, covered by the signature
  std::string key_id;      // base64url SHA-256 of the DER public key
  std::string public_key;  // the "X-Probe-Public-Key" header as received
  std::int64_t timestamp = 0;
  std::string request_id;
};

// Checks the five signature headers, the key, the signature over the canonical request rebuilt
// from what was received, and the signing time against `now_unix`. Replays are the caller's
// to refuse, with the returned request id. The error text says which check failed.
[[nodiscard]] Result<SignedIdentity> VerifySignedRequest(const ReceivedRequest& request,
                                                         std::int64_t now_unix);

}  // namespace nimbora::collector
