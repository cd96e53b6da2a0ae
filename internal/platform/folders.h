#pragma once

#include <string>

namespace nimbora::platform {

// The machine-wide program-data folder: the environment variable "ProgramData" as it is now
// (read again at every call); where that is unset or empty, the folder the platform itself
// knows, or an empty text where it knows none.
std::string ProgramDataFolder();

}  // namespace nimbora::platform
