// The device key file's text, which a damaged disk or another program may have replaced.

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/deviceidentity/devicekey_posix.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbora::deviceidentity;
  auto key =
      DecodeKeyFile(std::string_view(reinterpret_cast<const char*>(data), size), "device_key.pem");
  if (!key) return 0;
  // A key that loads must sign.
  const std::uint8_t digest[32] = {1};
  if (!(*key)->SignDigest(digest)) std::abort();
  (void)(*key)->Close();
  return 0;
}
