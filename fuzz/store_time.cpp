// Times read back from the agent's own database, which a damaged or edited file can fill with
// anything.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/shared/timeutil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nimbora::shared::FormatStoreTime;
  using nimbora::shared::ParseStoreTime;
  const auto parsed = ParseStoreTime(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  // Whatever was accepted must be written back in a form that reads as the same moment.
  const auto again = ParseStoreTime(FormatStoreTime(*parsed));
  if (!again || *again != *parsed) std::abort();
  return 0;
}
