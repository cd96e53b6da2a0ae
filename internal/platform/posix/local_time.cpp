#include "internal/platform/local_time.h"

#include <ctime>
#include <mutex>

namespace nimbora::platform {

LocalTime LocalTimeAt(std::chrono::system_clock::time_point t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  LocalTime out;
  // The C library fills in the zone's names on first use under a lock of its own, which a thread
  // sanitizer cannot see; with ours around the call and the copy of the name, so can it.
  static std::mutex zone_lock;
  std::lock_guard lock(zone_lock);
  if (localtime_r(&secs, &tm) == nullptr) return out;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  if (tm.tm_zone != nullptr) out.abbreviation = tm.tm_zone;
  out.utc_offset_seconds = static_cast<int>(tm.tm_gmtoff);
  return out;
}

}  // namespace nimbora::platform
