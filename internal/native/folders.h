#pragma once

#include <string>

namespace nimbora::native {

// The machine-wide folder for programs' data, used where the environment names none ("/var/lib"
// on Linux); empty where the environment always names one.
std::string MachineDataFolder();

}  // namespace nimbora::native
