#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include "internal/shared/testing/scoped_tz_testing_posix.h"
#include "internal/shared/text_logger.h"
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

// Two threads that share no lock read the zone, the first of them before anything else in the
// process has: the C library sets the zone's names up on that first read, and the second thread's
// read must not race with it. The flag is relaxed on purpose, so that it orders nothing.
TEST(TimezonePosixTest, TheZoneIsReadFirstByTwoThreadsWithoutAnOrderOfTheirOwn) {
  std::string first;
  std::string second;
  std::atomic<bool> first_read{false};
  std::thread a([&] {
    first = GetTimezoneString();
    first_read.store(true, std::memory_order_relaxed);
  });
  std::thread b([&] {
    while (!first_read.load(std::memory_order_relaxed)) std::this_thread::yield();
    second = GetTimezoneString();
  });
  a.join();
  b.join();
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, second);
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
