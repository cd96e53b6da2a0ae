#include "internal/platform/environment.h"

#include <stdlib.h>

namespace nimbora::platform {

// Through the C runtime, which also updates the process environment, so that getenv and the
// Windows API see the same value. An empty value removes the variable there.
void SetEnvironmentValue(const std::string& name, const std::optional<std::string>& value) {
  _putenv_s(name.c_str(), value ? value->c_str() : "");
}

}  // namespace nimbora::platform
