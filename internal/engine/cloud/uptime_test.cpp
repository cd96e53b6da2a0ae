#include "internal/engine/cloud/uptime.h"

#include <gtest/gtest.h>

namespace nimbora::engine {
namespace {

TEST(FormatUptime, Table) {
  const struct {
    std::int64_t seconds;
    const char* want;
  } cases[] = {
      {0, "0m"},        {59, "0m"},          {60, "1m"},
      {3599, "59m"},    {3600, "1h 0m"},     {86400, "1d 0m"},
      {86460, "1d 1m"}, {90061, "1d 1h 1m"}, {10 * 86400 + 23 * 3600 + 59 * 60 + 59, "10d 23h 59m"},
      {-1, "0m"},       {INT64_MIN, "0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatUptime(c.seconds), c.want) << c.seconds;
  }
}

TEST(AgentUptime, CountsFromProgramLoadOnTheMonotonicClock) {
  // The start was fixed while the program loaded, before this test began.
  EXPECT_LE(agentStartTime(), std::chrono::steady_clock::now());
  EXPECT_EQ(agentStartTime(), agentStartTime());
  const auto uptime = getAgentUptime();
  EXPECT_GE(uptime, 0);
  EXPECT_LT(uptime, 300);  // a test program does not live this long
}

}  // namespace
}  // namespace nimbora::engine
