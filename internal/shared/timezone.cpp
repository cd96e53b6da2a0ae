/*
 * Reads the local zone's abbreviation and UTC offset from native::LocalTimeAt and turns them into
 * one label, keeping the clock reading apart from the formatting.
 */
#include "internal/shared/timezone.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "internal/native/local_time.h"

namespace nimbora::shared {
namespace {

// Folds ASCII letters alone, so the result does not depend on the C locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string NameOrUnknown(std::string_view abbreviation) {
  return abbreviation.empty() ? std::string("Unknown") : std::string(abbreviation);
}

}  // namespace

std::string FormatTimezoneString(std::string_view zone_name, std::string_view abbreviation,
                                 int offset_seconds) {
  const std::string name =
      EqualFold(zone_name, "Local") ? NameOrUnknown(abbreviation) : std::string(zone_name);
  const char* sign = offset_seconds < 0 ? "-" : "+";
  // Widened first, because the magnitude of the lowest int does not fit an int. The sign is kept
  // apart: -1800 gives 0 hours and 30 minutes, yet still prints as GMT-0:30.
  const long long abs_offset = std::llabs(static_cast<long long>(offset_seconds));
  const long long hours = abs_offset / 3600;
  const long long minutes = (abs_offset % 3600) / 60;
  const std::string offset = minutes != 0 ? fmt::format("GMT{}{}:{:02}", sign, hours, minutes)
                                          : fmt::format("GMT{}{}", sign, hours);
  return fmt::format("{} ({})", name, offset);
}

std::string FallbackTimezoneName(const Instant& t) {
  // The system clock's tick may be coarser than that of t.time, so the conversion has to be
  // explicit.
  const auto at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(t.time);
  return NameOrUnknown(native::LocalTimeAt(at).abbreviation);
}

std::string GetTimezoneString() {
  const auto now = std::chrono::system_clock::now();
  // Abbreviation and offset come from one reading, so they agree even at a daylight-saving change.
  const native::LocalTime local = native::LocalTimeAt(now);
  // The local clock is always named "Local", so the abbreviation in effect now names the zone.
  return FormatTimezoneString("Local", local.abbreviation, local.utc_offset_seconds);
}

}  // namespace nimbora::shared
