#include "internal/native/folders.h"

namespace nimbora::native {

// Where a system service keeps its state on Linux, so the service, the control verbs and a run
// from a shell share one database and one device key.
std::string MachineDataFolder() { return "/var/lib"; }

}  // namespace nimbora::native
