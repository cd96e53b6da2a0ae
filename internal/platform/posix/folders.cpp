#include "internal/platform/folders.h"

#include <cstdlib>

namespace nimbora::platform {

// POSIX systems have no program-data folder of their own.
std::string ProgramDataFolder() {
  const char* value = std::getenv("ProgramData");
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace nimbora::platform
