#pragma once

#include <string>

namespace nimbora::platform {

// The architecture text of a native processor architecture code and processor level as
// GetNativeSystemInfo reports them; empty for a code without one.
std::string ArchitectureName(unsigned code, unsigned level);

}  // namespace nimbora::platform
