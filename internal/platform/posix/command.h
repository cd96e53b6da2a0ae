#pragma once

#include <string>
#include <vector>

#include "internal/shared/error.h"

namespace nimbora::platform::posix {

struct CommandResult {
  int exit_status = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] (looked up in PATH) with exactly these arguments, no shell involved, standard
// input from /dev/null, and waits for it. A non-zero exit status is a result, not an error;
// failing to run it, or its death by a signal, is an error.
[[nodiscard]] Result<CommandResult> RunCommand(const std::vector<std::string>& argv);

}  // namespace nimbora::platform::posix
