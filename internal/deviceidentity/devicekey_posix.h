#pragma once

// The key file's decoder, apart from opening and checking the file itself, so that tests and
// fuzzing can give it any text.

#include <memory>
#include <string>
#include <string_view>

#include "internal/deviceidentity/devicekey.h"

namespace nimbora::deviceidentity {

// The key held by the text of the key file at `path` (named in the errors only): the PKCS#8 PEM
// form written here, or any PEM private key OpenSSL reads, as long as it is a consistent P-256
// key.
[[nodiscard]] Result<std::unique_ptr<Key>> DecodeKeyFile(std::string_view text,
                                                         const std::string& path);

}  // namespace nimbora::deviceidentity
