#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "internal/shared/text_logger.h"
#include "internal/shared/scoped_tz_testing_posix.h"
#include "internal/shared/timezone.h"

namespace nimbora::shared {
namespace {

using namespace std::chrono;

using testing::ScopedTZ;

Instant At(sys_days day, seconds time_of_day) { return Instant{SysNanos(day + time_of_day), {}}; }

TEST(TimezonePosixTest, ReportsTheLocalAbbreviationAndOffset) {
  {
    ScopedTZ tz("IST-5:30");
    EXPECT_EQ(GetTimezoneString(), "IST (GMT+5:30)");
  }
  {
    ScopedTZ tz("NST3:30");
    EXPECT_EQ(GetTimezoneString(), "NST (GMT-3:30)");
  }
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(GetTimezoneString(), "UTC (GMT+0)");
  }
}

TEST(TimezonePosixTest, FallbackNameIsTheAbbreviationInEffectAtThatInstant) {
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(FallbackTimezoneName(At(sys_days(year{2026} / 7 / 25), 12h)), "CEST");
  EXPECT_EQ(FallbackTimezoneName(At(sys_days(year{2026} / 1 / 25), 12h)), "CET");
}

TEST(TimezonePosixTest, LogLineHeaderUsesLocalDateAndTime) {
  ScopedTZ tz("IST-5:30");
  // 2026-07-25 20:00:07.120455 UTC is 01:30:07 the next day in IST.
  const auto t = system_clock::time_point(sys_days(year{2026} / 7 / 25).time_since_epoch()) + 20h +
                 7s + 120455us;
  EXPECT_EQ(FormatLogLine(t, "/x/main.cpp", 12, "Nimbora Agent starting"),
            "2026/07/26 01:30:07.120455 main.cpp:12: Nimbora Agent starting\n");
}

}  // namespace
}  // namespace nimbora::shared
