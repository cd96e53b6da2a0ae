#include "internal/deviceidentity/devicekey.h"

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include "internal/deviceidentity/openssl_util.h"
#include "internal/deviceidentity/platform_key.h"

namespace nimbora::deviceidentity {

Result<std::unique_ptr<Key>> LoadOrCreate(const std::string& data_dir) {
  return loadOrCreatePlatformKey(data_dir);
}

Result<Bytes> PublicKeyDER(const Key& key) {
  const PublicKey pub = key.Public();
  std::array<unsigned char, 65> point{};
  point[0] = 0x04;  // uncompressed form
  std::copy(pub.x.begin(), pub.x.end(), point.begin() + 1);
  std::copy(pub.y.begin(), pub.y.end(), point.begin() + 33);

  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  // Importing the point checks that it lies on the curve, so a bad point cannot be marshalled.
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    ERR_clear_error();
    return Fail(
        Wrap("marshal device public key", Error("public key is not a valid ECDSA P-256 point")));
  }
  ossl::PkeyPtr pkey(raw);
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(pkey.get(), &der);
  if (length <= 0) {
    return Fail(Wrap("marshal device public key", Error(ossl::TakeError())));
  }
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

std::string KeyID(std::span<const std::uint8_t> der) { return EncodeBase64URL(Sha256(der)); }

}  // namespace nimbora::deviceidentity
