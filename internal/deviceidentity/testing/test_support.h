#pragma once

// Helpers for tests that check signatures independently of the signing code.

#include <openssl/ecdsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "internal/deviceidentity/openssl_util.h"

namespace nimbora::deviceidentity::testing {

// True when `raw` (r then s, 32 bytes each) is a valid ECDSA signature of SHA-256(`message`)
// under the SubjectPublicKeyInfo `der`.
inline bool VerifyRawSignature(std::span<const std::uint8_t> der, std::string_view message,
                               std::span<const std::uint8_t> raw) {
  if (raw.size() != 64) return false;
  const unsigned char* cursor = der.data();
  ossl::PkeyPtr pkey(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  if (!pkey) return false;
  ossl::EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* sig_der = nullptr;
  const int sig_len = i2d_ECDSA_SIG(sig.get(), &sig_der);
  if (sig_len <= 0) return false;
  ossl::MdCtxPtr md(EVP_MD_CTX_new());
  const bool ok =
      md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(md.get(), sig_der, static_cast<std::size_t>(sig_len),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  OPENSSL_free(sig_der);
  ERR_clear_error();
  return ok;
}

}  // namespace nimbora::deviceidentity::testing
