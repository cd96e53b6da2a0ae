/*
 * Passes a present value, even an empty one, to setenv with overwriting on, and nullopt to
 * unsetenv.
 */
#include "internal/platform/environment.h"

#include <stdlib.h>

namespace nimbora::platform {

void SetEnvironmentValue(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace nimbora::platform
