/*
 * Decides whether a received request was signed by the private key matching the public key it
 * carries, and returns the identity it claims. VerifySignedRequest collects the headers, checks
 * the form of each value, rebuilds the signed text and verifies it, then compares the clock. It
 * does not decide whether the key belongs to the serial number or whether the request id was used
 * before; the caller has to. The only state kept between requests is a small cache of parsed keys,
 * guarded by its own mutex.
 */
#include "tools/collector/verify.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <optional>

#include "internal/deviceidentity/devicekey.h"
#include "internal/deviceidentity/encoding.h"
#include "internal/deviceidentity/openssl_util.h"
#include "internal/deviceidentity/request.h"
#include "internal/shared/ascii.h"

namespace nimbora::collector {
namespace {

namespace di = nimbora::deviceidentity;
namespace ossl = nimbora::deviceidentity::ossl;

// The one value of a header; two values would leave open which one was signed.
Result<std::string> SingleHeader(const ReceivedRequest& request, std::string_view name) {
  // The whole list is scanned even after a match, so a second header is refused even if its value
  // is the same. A missing and an empty header give the same error.
  std::optional<std::string> found;
  for (const auto& [key, value] : request.headers) {
    if (!nimbora::shared::EqualIgnoringAsciiCase(key, name)) continue;
    if (found) return Fail(fmt::format("header {} appears more than once", name));
    found = value;
  }
  if (!found || found->empty()) return Fail(fmt::format("missing header {}", name));
  return *found;
}

// Unix seconds in the one form the agent writes: decimal digits without sign or leading zeros.
std::optional<std::int64_t> ParseUnixSeconds(std::string_view text) {
  // At most 18 digits always fit in 64 bits, so the loop below can't overflow. "0" is accepted,
  // "007" is not.
  if (text.empty() || text.size() > 18 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// 8-4-4-4-12 lower-case hexadecimal digits, version 4, RFC 4122 variant.
bool IsLowerUUIDv4(std::string_view text) {
  // The length check comes first so that the fixed positions below exist. Allowing only lower case
  // gives each id a single spelling; otherwise the same id in capitals would pass as a new one
  // where ids are compared as text.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Position 14 opens the third group and holds the version; position 19 opens the fourth, where
  // 8, 9, a and b are the digits whose top bits are 10.
  return text[14] == '4' &&
         (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

// Parses a P-256 SubjectPublicKeyInfo, refusing any other key and any bytes after it.
ossl::PkeyPtr ParseP256PublicKey(const di::Bytes& der) {
  // d2i_PUBKEY moves cursor past what it read. Bytes left over would let one key appear under many
  // encodings, each with a different key id.
  const unsigned char* cursor = der.data();
  ossl::PkeyPtr pkey(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  if (!pkey || cursor != der.data() + der.size() || EVP_PKEY_is_a(pkey.get(), "EC") != 1) {
    // OpenSSL's error queue belongs to the thread; entries left behind could be mistaken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    return nullptr;
  }
  char group[64] = {};
  std::size_t group_len = 0;
  if (EVP_PKEY_get_group_name(pkey.get(), group, sizeof group, &group_len) != 1 ||
      std::string_view(group, group_len) != "prime256v1") {
    ERR_clear_error();
    return nullptr;
  }
  return pkey;
}

// Parsed public keys by their DER bytes. A probe signs with one key request after request, and
// decoding a key cost more than checking the signature; a parse gives the same key whatever the
// request, so keeping it changes no answer. Only keys that parsed are kept, and a few at most.
ossl::PkeyPtr CachedP256PublicKey(const di::Bytes& der) {
  static std::mutex mutex;
  static std::map<di::Bytes, ossl::PkeyPtr> parsed;
  constexpr std::size_t kMaxKeys = 64;
  std::lock_guard lock(mutex);
  auto it = parsed.find(der);
  if (it == parsed.end()) {
    ossl::PkeyPtr pkey = ParseP256PublicKey(der);
    if (!pkey) return nullptr;
    // The cache is emptied rather than trimmed: with 64 keys held, the next new one leaves just
    // itself. The others are parsed again when needed.
    if (parsed.size() >= kMaxKeys) parsed.clear();
    it = parsed.emplace(der, std::move(pkey)).first;
  }
  // The caller gets a reference of its own, so a clear() from another thread can't free a key
  // still in use.
  if (EVP_PKEY_up_ref(it->second.get()) != 1) return nullptr;
  return ossl::PkeyPtr(it->second.get());
}

// raw must hold exactly 64 bytes, r then s, 32 each, which the caller checks. They are re-encoded
// as DER because EVP_DigestVerify expects that form for ECDSA.
bool VerifyRaw(EVP_PKEY* pkey, std::string_view message, const di::Bytes& raw) {
  ossl::EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
  // On success sig takes over r and s, so they are freed by hand only on this failure path;
  // BN_free accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ERR_clear_error();
    return false;
  }
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which is released after the check
  // whatever its result.
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) {
    ERR_clear_error();
    return false;
  }
  ossl::MdCtxPtr md(EVP_MD_CTX_new());
  // Only 1 means a valid signature; 0 is a mismatch and negative values are errors.
  const bool ok =
      md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
      EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_len),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  OPENSSL_free(der);
  ERR_clear_error();
  return ok;
}

}  // namespace

Result<SignedIdentity> VerifySignedRequest(const ReceivedRequest& request, std::int64_t now_unix) {
  SignedIdentity id;
  std::string timestamp_text;
  std::string signature_text;
  struct Wanted {
    std::string_view name;
    std::string* into;
  };
  for (const Wanted& w :
       {Wanted{"SerialNo", &id.serial}, Wanted{di::kHeaderKeyID, &id.key_id},
        Wanted{di::kHeaderPublicKey, &id.public_key}, Wanted{di::kHeaderTimestamp, &timestamp_text},
        Wanted{di::kHeaderRequestID, &id.request_id},
        Wanted{di::kHeaderSignature, &signature_text}}) {
    auto value = SingleHeader(request, w.name);
    if (!value) return Fail(value.error());
    *w.into = std::move(*value);
  }

  const auto der = di::DecodeBase64URL(id.public_key);
  if (!der) return Fail("X-Probe-Public-Key is not unpadded base64url");
  ossl::PkeyPtr pkey = CachedP256PublicKey(*der);
  if (!pkey) return Fail("X-Probe-Public-Key is not a P-256 SubjectPublicKeyInfo");
  // The key id is recomputed from the decoded bytes, which ties it to this key. As the signed text
  // contains the id, the signature covers the choice of key as well.
  if (id.key_id != di::KeyID(*der)) {
    return Fail("X-Probe-Key-ID is not the SHA-256 of the public key");
  }

  const auto timestamp = ParseUnixSeconds(timestamp_text);
  if (!timestamp) return Fail("X-Probe-Timestamp is not decimal Unix seconds");
  id.timestamp = *timestamp;

  if (!IsLowerUUIDv4(id.request_id)) {
    return Fail("X-Probe-Request-ID is not a lower-case version-4 UUID");
  }

  const auto signature = di::DecodeBase64URL(signature_text);
  // VerifyRaw reads 64 bytes without checking, so the size has to be settled here.
  if (!signature || signature->size() != 64) {
    return Fail("X-Probe-Signature is not 64 bytes in unpadded base64url");
  }
  // Uses the timestamp as received, not the parsed number, and the path still escaped, since the
  // signature covers the exact text.
  const std::string canonical =
      di::CanonicalRequest(request.method, request.escaped_path, id.serial, id.key_id,
                           timestamp_text, id.request_id, request.body);
  if (!VerifyRaw(pkey.get(), canonical, *signature)) {
    return Fail("signature does not verify over the canonical request");
  }

  // Positive when the request is older than the collector's clock: now 1000 and timestamp 1040
  // give -40, reported as 40s ahead. A skew equal to the limit is accepted.
  const std::int64_t skew = now_unix - id.timestamp;
  if (skew > kMaxClockSkewSeconds || skew < -kMaxClockSkewSeconds) {
    return Fail(fmt::format("timestamp {} is {}s {} the collector's clock (limit {}s)",
                            id.timestamp, skew < 0 ? -skew : skew, skew < 0 ? "ahead of" : "behind",
                            kMaxClockSkewSeconds));
  }
  return id;
}

}  // namespace nimbora::collector
