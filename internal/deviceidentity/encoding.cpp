/*
 * Turns bytes into unpadded base64url text and back, reads padded standard base64, and computes
 * SHA-256 digests. Both decoders run the same sextet loop; the padded form first strips its
 * trailing "=" and passes the other alphabet. Empty text decodes to an empty byte vector and bad
 * text to nothing, so callers must test the optional itself, not the size.
 */
#include "internal/deviceidentity/encoding.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace nimbora::deviceidentity {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

enum class Alphabet { kStandard, kURL };

int SextetOf(char c, Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (alphabet == Alphabet::kURL ? '-' : '+')) return 62;
  if (c == (alphabet == Alphabet::kURL ? '_' : '/')) return 63;
  return -1;
}

// Unpadded text of one alphabet, strictly: see DecodeBase64URL.
std::optional<Bytes> DecodeSextets(std::string_view text, Alphabet alphabet) {
  // One character over a multiple of four carries 6 bits, too few for a byte. Without this check
  // "A" would pass as empty bytes, since its left-over bits are zero.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  // Reserved in full so that the vector does not reallocate while filling: a move to a larger
  // block would leave earlier bytes in freed memory, where the wipe in reject cannot reach them.
  out.reserve(text.size() * 3 / 4);
  // A rejected text may be key material: what was decoded of it is wiped.
  const auto reject = [&out]() -> std::optional<Bytes> {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  };
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int sextet = SextetOf(c, alphabet);
    if (sextet < 0) return reject();
    acc = (acc << 6) | static_cast<std::uint32_t>(sextet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Left-over bits must be zero; otherwise two texts would decode to the same bytes.
  if ((acc & ((1u << bits) - 1)) != 0) return reject();
  return out;
}

}  // namespace

std::string EncodeBase64URL(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    const std::uint32_t v = data[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::optional<Bytes> DecodeBase64URL(std::string_view text) {
  return DecodeSextets(text, Alphabet::kURL);
}

std::optional<Bytes> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Strips at most two; a third "=" stays in the text and is refused as a character outside the
  // alphabet.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  return DecodeSextets(text.substr(0, text.size() - padding), Alphabet::kStandard);
}

Sha256Digest Sha256(std::span<const std::uint8_t> data) {
  Sha256Digest digest{};
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

Sha256Digest Sha256(std::string_view data) {
  return Sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace nimbora::deviceidentity
