#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbora::deviceidentity {

using Bytes = std::vector<std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// Unpadded base64url (the URL-safe alphabet, no trailing "="): how every byte value travels on
// the collector wire.
std::string EncodeBase64URL(std::span<const std::uint8_t> data);
// The strict inverse: any padding, character outside the alphabet, impossible length or
// non-zero unused trailing bits gives nothing, so each byte string has exactly one accepted text.
std::optional<Bytes> DecodeBase64URL(std::string_view text);
// Padded base64 of the standard alphabet (as in PEM), just as strict: padding only where the
// length needs it, nothing else.
std::optional<Bytes> DecodeBase64(std::string_view text);

Sha256Digest Sha256(std::span<const std::uint8_t> data);
Sha256Digest Sha256(std::string_view data);

}  // namespace nimbora::deviceidentity
