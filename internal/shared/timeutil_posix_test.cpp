/*
 * Checks, under several time zones set through TZ, that LocalNow carries the zone's offset while
 * UTCNow stays at zero.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "internal/shared/testing/scoped_tz_testing_posix.h"
#include "internal/shared/timeutil.h"

namespace nimbora::shared {
namespace {

using namespace std::chrono_literals;

using testing::ScopedTZ;

TEST(LocalNow, KeepsTheMachineOffsetWhileUTCNowStaysUTC) {
  // POSIX TZ rules count west of UTC as positive, the reverse of Instant::offset: "IST-5:30" is
  // 5h30 east, hence +5h30.
  const std::pair<const char*, std::chrono::seconds> cases[] = {{"IST-5:30", 5h + 30min},
                                                                {"NST3:30", -(3h + 30min)},
                                                                {"UTC0", 0s},
                                                                {"ABC-13:45", 13h + 45min}};
  for (const auto& [tz, offset] : cases) {
    ScopedTZ scoped(tz);
    const Instant local = LocalNow();
    EXPECT_EQ(local.offset, offset) << tz;
    EXPECT_EQ(UTCNow().offset, 0s) << tz;
    // Only the offset may differ; the second allows for two separate clock readings.
    EXPECT_LE(std::chrono::abs(local.time - UTCNow().time), 1s) << tz;
  }
}

}  // namespace
}  // namespace nimbora::shared
