#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/deviceidentity/encoding.h"
#include "internal/shared/error.h"

namespace nimbora::deviceidentity {

// The public half of the device key: a point on NIST P-256, coordinates as 32-byte unsigned
// big-endian integers. The curve is implied; the device key is never on another one.
struct PublicKey {
  std::array<std::uint8_t, 32> x{};
  std::array<std::uint8_t, 32> y{};
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// The device's ECDSA P-256 key, whose private half stays in the platform's key store. A loaded
// key serves one signing and is then closed; the holder owns it and must Close it (the
// destructor closes too, so no way out leaves a handle open).
class Key {
 public:
  virtual ~Key() = default;

  // Releases the platform handles. A second call does nothing.
  [[nodiscard]] virtual Result<void> Close() = 0;
  virtual PublicKey Public() const = 0;
  // Signs a 32-byte digest as is (no hashing here) and gives r then s, each 32 bytes
  // big-endian: 64 bytes, not an ASN.1 sequence.
  [[nodiscard]] virtual Result<Bytes> SignDigest(std::span<const std::uint8_t> digest) = 0;
};

// Finds the device key, creating it on first use. The data directory is handed to the platform
// key store, which may keep the key there.
[[nodiscard]] Result<std::unique_ptr<Key>> LoadOrCreate(const std::string& data_dir);

// The SubjectPublicKeyInfo (id-ecPublicKey, secp256r1, uncompressed point): 91 bytes.
// Fails with "marshal device public key: ..." when the point is not on the curve.
[[nodiscard]] Result<Bytes> PublicKeyDER(const Key& key);

// SHA-256 of the DER public key in unpadded base64url: 43 characters.
std::string KeyID(std::span<const std::uint8_t> der);

}  // namespace nimbora::deviceidentity
