#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace nimbora::native {

// The machine's wall clock at one instant, in the time zone the machine is set to.
struct LocalTime {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;    // 1-31
  int hour = 0;   // 0-23
  int minute = 0;
  int second = 0;
  // The zone's abbreviation in effect at that instant ("CEST" in summer, "CET" in winter); empty
  // when the platform has none.
  std::string abbreviation;
  int utc_offset_seconds = 0;  // east of UTC
};

// Safe from any thread.
LocalTime LocalTimeAt(std::chrono::system_clock::time_point t);

// The calendar fields of a broken-down time, as both backends read them from the C library.
LocalTime CalendarFields(const std::tm& tm);

}  // namespace nimbora::native
