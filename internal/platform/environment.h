#pragma once

#include <optional>
#include <string>

namespace nimbora::platform {

// Sets an environment variable of this process, or removes it when given no value.
void SetEnvironmentValue(const std::string& name, const std::optional<std::string>& value);

}  // namespace nimbora::platform
