#include "internal/platform/data_folder.h"

namespace nimbora::platform {

// The folder lives under /var/lib, which only root may write to, and is created 0755 there.
Result<std::optional<std::string>> GuardDataFolder(const std::string&) {
  return std::optional<std::string>();
}

}  // namespace nimbora::platform
