#include "internal/platform/folders.h"

namespace nimbora::platform {

// Windows always sets ProgramData; without it the agent's paths stay relative.
std::string MachineDataFolder() { return {}; }

}  // namespace nimbora::platform
