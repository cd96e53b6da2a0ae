#pragma once

// The seam between the neutral key code and the one platform key store built on this system
// (devicekey_posix.cpp or devicekey_windows.cpp).

#include <memory>
#include <string>

#include "internal/deviceidentity/devicekey.h"

namespace nimbora::deviceidentity {

[[nodiscard]] Result<std::unique_ptr<Key>> loadOrCreatePlatformKey(const std::string& data_dir);

// Whether the point lies on NIST P-256.
bool OnP256Curve(const PublicKey& pub);

}  // namespace nimbora::deviceidentity
