#pragma once

#include <string>
#include <string_view>

#include "internal/shared/timeutil.h"

namespace nimbora::shared {

// "IST (GMT+5:30)": the machine's current zone as reported to the collector.
std::string GetTimezoneString();

// The local zone's abbreviation in effect at `t`, or "Unknown" when the platform gives none.
std::string FallbackTimezoneName(const Instant& t);

// The formatting behind GetTimezoneString, kept free of the clock. A zone name of "Local" (any
// case), the name the local clock always carries, gives way to the abbreviation, or "Unknown"
// when that is empty. Leftover seconds of the offset are dropped.
std::string FormatTimezoneString(std::string_view zone_name, std::string_view abbreviation,
                                 int offset_seconds);

}  // namespace nimbora::shared
