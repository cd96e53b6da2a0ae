// The collector's target list, decoded as the agent decodes every download.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/engine/cloud/target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)nimbora::engine::DecodeTargets(body);
  return 0;
}
