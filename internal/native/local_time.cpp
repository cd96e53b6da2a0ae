/*
 * Shifts the C library's year and month to calendar numbers: 124 and 6 become 2024 and 7.
 */
#include "internal/native/local_time.h"

namespace nimbora::native {

LocalTime CalendarFields(const std::tm& tm) {
  LocalTime out;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  return out;
}

}  // namespace nimbora::native
