#include "internal/platform/environment.h"

#include <stdlib.h>

#include "internal/platform/windows/win32.h"

namespace nimbora::platform {

// Through the C runtime, which also updates the process environment, so that the runtime and
// the Windows API see the same value. An empty value removes the variable there.
void SetEnvironmentValue(const std::string& name, const std::optional<std::string>& value) {
  auto wide_name = windows::Widen(name);
  auto wide_value = windows::Widen(value.value_or(""));
  if (wide_name && wide_value) _wputenv_s(wide_name->c_str(), wide_value->c_str());
}

}  // namespace nimbora::platform
