/*
 * Checks FormatTimezoneString against a table of fixed names and offsets, so the results depend on
 * neither the machine's zone nor its clock.
 */
#include "internal/shared/timezone.h"

#include <gtest/gtest.h>

namespace nimbora::shared {
namespace {

TEST(FormatTimezoneStringTest, NameAndOffset) {
  struct Case {
    const char* zone_name;
    const char* abbreviation;
    int offset;
    const char* want;
  };
  // The rows with 20 extra seconds show truncation: 19820 leaves 1820 after 5 hours, and 1820 / 60
  // gives 30 minutes, alike for both signs.
  const Case cases[] = {
      {"Local", "IST", 5 * 3600 + 30 * 60, "IST (GMT+5:30)"},
      {"Local", "UTC", 0, "UTC (GMT+0)"},
      {"Local", "NST", -(3 * 3600 + 30 * 60), "NST (GMT-3:30)"},
      {"Local", "CEST", 2 * 3600, "CEST (GMT+2)"},
      {"Local", "CET", 3600, "CET (GMT+1)"},
      {"Local", "", 45 * 60, "Unknown (GMT+0:45)"},
      {"Local", "X", -30 * 60, "X (GMT-0:30)"},
      {"Local", "X", 13 * 3600 + 45 * 60, "X (GMT+13:45)"},
      {"Local", "X", -10 * 3600, "X (GMT-10)"},
      {"Local", "X", 5 * 3600 + 30 * 60 + 20, "X (GMT+5:30)"},
      {"Local", "X", -(5 * 3600 + 30 * 60 + 20), "X (GMT-5:30)"},
      {"LOCAL", "X", 0, "X (GMT+0)"},
      {"Europe/Berlin", "CEST", 7200, "Europe/Berlin (GMT+2)"},
  };
  for (const auto& c : cases) {
    // The rows share this one check, so the message has to name the failing input.
    EXPECT_EQ(FormatTimezoneString(c.zone_name, c.abbreviation, c.offset), c.want)
        << c.zone_name << " " << c.abbreviation << " " << c.offset;
  }
}

}  // namespace
}  // namespace nimbora::shared
