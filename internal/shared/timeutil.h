#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/shared/error.h"

namespace nimbora::shared {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// A moment in time together with the zone offset it is written in. Agent times are UTC (offset
// zero); the one local-time case keeps the machine's offset so its text shows the local clock.
struct Instant {
  SysNanos time{};                    // the moment itself, as UTC
  std::chrono::seconds offset{0};     // east of UTC
  bool IsZero() const { return time == SysNanos{} && offset == std::chrono::seconds{0}; }
  friend bool operator==(const Instant&, const Instant&) = default;
};

Instant UTCNow();
Instant LocalNow();  // now, expressed in the machine's current zone offset

// "2026-07-25 12:03:07.1204553+00:00": the stored form, which sorts as text for UTC instants.
std::string FormatStoreTime(const Instant& t);
Result<Instant> ParseStoreTime(std::string_view text);
// "2026-07-25T12:03:07.1204553Z" (or with "+05:30"): the wire form of JSON bodies.
std::string FormatRFC3339(const Instant& t);
// "1s", "1.5s", "523ms", "2m0s", "1h0m0s": the usual short form of a duration.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace nimbora::shared
