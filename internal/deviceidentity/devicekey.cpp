#include "internal/deviceidentity/devicekey.h"

#include <algorithm>
#include <iterator>

#include "internal/deviceidentity/openssl_util.h"
#include "internal/deviceidentity/platform_key.h"

namespace nimbora::deviceidentity {

Result<std::unique_ptr<Key>> LoadOrCreate(const std::string& data_dir) {
  return loadOrCreatePlatformKey(data_dir);
}

namespace {

// SubjectPublicKeyInfo up to the point: SEQUENCE { SEQUENCE { id-ecPublicKey, secp256r1 },
// BIT STRING (no unused bits) } around the 65-byte uncompressed point.
constexpr std::uint8_t kP256SpkiPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                            0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                            0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

}  // namespace

bool OnP256Curve(const PublicKey& pub) {
  std::uint8_t encoded[65];
  encoded[0] = 0x04;  // uncompressed form
  std::copy(pub.x.begin(), pub.x.end(), encoded + 1);
  std::copy(pub.y.begin(), pub.y.end(), encoded + 33);
  const EC_GROUP* group = ossl::P256Group();
  ossl::EcPointPtr point(group != nullptr ? EC_POINT_new(group) : nullptr);
  // Decoding the point checks that it lies on the curve.
  const bool on_curve =
      point && EC_POINT_oct2point(group, point.get(), encoded, sizeof encoded, nullptr) == 1;
  ERR_clear_error();
  return on_curve;
}

Result<Bytes> PublicKeyDER(const Key& key) {
  const PublicKey pub = key.Public();
  // A bad point cannot be marshalled.
  if (!OnP256Curve(pub)) {
    return Fail(
        Wrap("marshal device public key", Error("public key is not a valid ECDSA P-256 point")));
  }
  Bytes out(std::begin(kP256SpkiPrefix), std::end(kP256SpkiPrefix));
  out.reserve(out.size() + 65);
  out.push_back(0x04);  // uncompressed form
  out.insert(out.end(), pub.x.begin(), pub.x.end());
  out.insert(out.end(), pub.y.begin(), pub.y.end());
  return out;
}

std::string KeyID(std::span<const std::uint8_t> der) { return EncodeBase64URL(Sha256(der)); }

}  // namespace nimbora::deviceidentity
