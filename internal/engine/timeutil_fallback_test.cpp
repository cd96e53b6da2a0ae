// Until the shared time helpers are linked into this test program, stand in for the one the
// checks use. Weak, so the real definition wins wherever it is linked.
#include <chrono>

#include "internal/shared/timeutil.h"

namespace nimbora::shared {

__attribute__((weak)) Instant UTCNow() {
  return Instant{
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
      std::chrono::seconds(0)};
}

}  // namespace nimbora::shared
