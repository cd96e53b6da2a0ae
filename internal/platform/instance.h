#pragma once

#include <memory>
#include <string>

#include "internal/shared/error.h"

namespace nimbora::platform {

// Held for as long as an agent runs; released when it goes.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// Claims the agent's place on this machine for the calling process, or fails with the line that
// names the agent that holds it: "Another Nimbora Agent (process 1234) is already running on
// /var/lib/Nimbora". Two agents over one data folder would each run every round, call home and
// upload. Linux: an advisory lock on "agent.lock" in the data folder, held open for the
// process's life. Windows: a machine-wide named mutex. Either way the holder's process id is
// written to "agent.lock". The control verbs never take it, so they work beside a running agent.
[[nodiscard]] Result<std::unique_ptr<InstanceLock>> LockInstance(const std::string& data_dir);

}  // namespace nimbora::platform
