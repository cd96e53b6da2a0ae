#include <ctime>
#include <mutex>

#include "internal/native/local_time.h"

namespace nimbora::native {

LocalTime LocalTimeAt(std::chrono::system_clock::time_point t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  // The C library fills in the zone's names on first use under a lock of its own, which a thread
  // sanitizer cannot see; with ours around the call and the copy of the name, so can it.
  static std::mutex zone_lock;
  std::lock_guard lock(zone_lock);
  if (localtime_r(&secs, &tm) == nullptr) return {};
  LocalTime out = CalendarFields(tm);
  if (tm.tm_zone != nullptr) out.abbreviation = tm.tm_zone;
  out.utc_offset_seconds = static_cast<int>(tm.tm_gmtoff);
  return out;
}

}  // namespace nimbora::native
