// Stand-in until the time helpers land; drop this file when they do.
#include <chrono>

#include "internal/shared/timeutil.h"

namespace nimbora::shared {

Instant UTCNow() {
  return Instant{
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
      std::chrono::seconds{0}};
}

}  // namespace nimbora::shared
