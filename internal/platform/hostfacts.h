#pragma once

#include <cstdint>
#include <string>

#include "internal/shared/error.h"

namespace nimbora::platform {

// Facts about the machine, gathered in one step: if any of them cannot be read, the step fails
// as a whole. Reads files and makes system calls; keep it off the event loop.
struct HostFacts {
  std::string os;            // "linux", "windows"
  std::string architecture;  // "x86_64", "aarch64", ...
  std::string hostname;
  std::string platform;
  std::string kernel_version;
  std::uint64_t boot_time = 0;  // seconds since 1970
  std::uint64_t uptime = 0;     // seconds the machine has been up
  std::uint64_t processes = 0;
  std::string host_id;
};

Result<HostFacts> GatherHostFacts();

}  // namespace nimbora::platform
