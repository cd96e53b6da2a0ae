#include "internal/platform/runmode.h"

#include <cstdlib>

namespace nimbora::platform {

bool RunningAsService() {
  // systemd sets INVOCATION_ID for every unit it starts; a shell never does.
  static const bool as_service = [] {
    const char* id = std::getenv("INVOCATION_ID");
    return id != nullptr && *id != '\0';
  }();
  return as_service;
}

}  // namespace nimbora::platform
