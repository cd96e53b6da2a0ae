#include <ctime>

#include "internal/native/local_time.h"

namespace nimbora::native {

// Windows names its zones ("W. Europe Standard Time") but keeps no abbreviations, so the
// abbreviation stays empty here.
LocalTime LocalTimeAt(std::chrono::system_clock::time_point t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if (localtime_s(&tm, &secs) != 0) return {};
  LocalTime out = CalendarFields(tm);
  // The local calendar reading taken as if it were UTC, minus the real moment, is the offset.
  const std::chrono::sys_days day{std::chrono::year{out.year} /
                                  std::chrono::month{static_cast<unsigned>(out.month)} /
                                  std::chrono::day{static_cast<unsigned>(out.day)}};
  const auto as_utc = day + std::chrono::hours(out.hour) + std::chrono::minutes(out.minute) +
                      std::chrono::seconds(out.second);
  out.utc_offset_seconds =
      static_cast<int>(as_utc.time_since_epoch().count() - static_cast<long long>(secs));
  return out;
}

}  // namespace nimbora::native
