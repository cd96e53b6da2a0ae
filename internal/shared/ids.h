#pragma once

#include <string>

namespace nimbora::shared {

// A random version-4 UUID in its 36-character lower-case text form.
std::string GetUUID();

}  // namespace nimbora::shared
