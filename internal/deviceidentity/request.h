#pragma once

#include <string>
#include <string_view>

#include "internal/deviceidentity/devicekey.h"
#include "internal/netio/http.h"
#include "internal/shared/error.h"
#include "internal/shared/timeutil.h"

namespace nimbora::deviceidentity {

// First line of every canonical request; it names the signing scheme.
inline constexpr std::string_view kSchemeTag = "VCUAVNJ-QZWLN-AVQKSZBPG-H3";

// The signature headers, in the order SignRequest sets them.
inline constexpr std::string_view kHeaderKeyID = "X-Probe-Key-ID";
inline constexpr std::string_view kHeaderPublicKey = "X-Probe-Public-Key";
inline constexpr std::string_view kHeaderTimestamp = "X-Probe-Timestamp";
inline constexpr std::string_view kHeaderRequestID = "X-Probe-Request-ID";
inline constexpr std::string_view kHeaderSignature = "X-Probe-Signature";

// The eight lines that are signed, joined by "\n" with none after the last: scheme tag,
// upper-cased method, escaped path, serial number, key id, timestamp, request id, and the
// unpadded base64url SHA-256 of the body. The fields go in unchanged: nothing is trimmed,
// escaped or checked.
std::string CanonicalRequest(std::string_view method, std::string_view escaped_path,
                             std::string_view serial, std::string_view key_id,
                             std::string_view timestamp, std::string_view request_id,
                             std::string_view body);

// Signs the request with the key at the given time and sets the five signature headers, each
// replacing an earlier value. `body` must be exactly the bytes the request will send; the
// request's own body is neither read nor changed. On failure no header is set; a public key that
// cannot be encoded fails with "marshal device public key: ...", a failed signature with
// "sign probe request: ...".
[[nodiscard]] Result<void> SignRequest(netio::HttpRequest& request, std::string_view body,
                                       std::string_view serial, Key& key,
                                       const shared::Instant& now);

}  // namespace nimbora::deviceidentity
