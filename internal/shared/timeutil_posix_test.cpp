#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "internal/shared/timeutil.h"

namespace nimbora::shared {
namespace {

using namespace std::chrono_literals;

// Points the C library's local zone at a POSIX TZ rule for the life of the test.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LocalNow, KeepsTheMachineOffsetWhileUTCNowStaysUTC) {
  const std::pair<const char*, std::chrono::seconds> cases[] = {{"IST-5:30", 5h + 30min},
                                                                {"NST3:30", -(3h + 30min)},
                                                                {"UTC0", 0s},
                                                                {"ABC-13:45", 13h + 45min}};
  for (const auto& [tz, offset] : cases) {
    ScopedTZ scoped(tz);
    const Instant local = LocalNow();
    EXPECT_EQ(local.offset, offset) << tz;
    EXPECT_EQ(UTCNow().offset, 0s) << tz;
    EXPECT_LE(std::chrono::abs(local.time - UTCNow().time), 1s) << tz;
  }
}

}  // namespace
}  // namespace nimbora::shared
