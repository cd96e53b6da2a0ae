// The development collector's metrics batch, which it takes from any client on its port.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/collector/body_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbora::collector;
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  (void)DecodeMetricsBatch(json);
  // The one-pass decoder may only ever give what the general one gives.
  if (const auto direct = detail::DecodeMetricsDirect(json)) {
    const auto general = detail::DecodeMetricsGeneral(json);
    if (!general || *general != *direct) std::abort();
  }
  return 0;
}
