/*
 * Checks the conversions between Instants, their stored and wire texts, and the short text of
 * durations. Most time tests build the expected Instant with At, then compare it with what the
 * formatters and ParseStoreTime give. Valid stored texts go through both directions, so formatter
 * and parser must agree on fraction and offset. Further tests cover what the parser refuses, the
 * sort order of stored texts and the clock behind UTCNow.
 */
#include "internal/shared/timeutil.h"

#include <gtest/gtest.h>

namespace nimbora::shared {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// For example, 17:33:07 with an offset of 5h30 gives the moment 12:03:07 UTC.
Instant At(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds ns,
           seconds offset = 0s) {
  // The calendar fields are the clock reading in `offset`; the moment is that reading minus it.
  const auto local =
      sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + ns;
  return Instant{SysNanos(local - offset), offset};
}

struct TimeCase {
  Instant t;
  std::string store;
  std::string rfc3339;
};

TEST(TimeText, StoreAndWireForms) {
  // The 1969 row lies before the epoch, where rounding toward zero instead of down would land on
  // 1970-01-01 with a negative time of day. The -00:30 row shows that the sign comes from the
  // whole offset, as its hour part is zero.
  const TimeCase cases[] = {
      {At(2026, 7, 25, 12, 3, 7, 120455300ns), "2026-07-25 12:03:07.1204553+00:00",
       "2026-07-25T12:03:07.1204553Z"},
      {At(2026, 7, 25, 12, 3, 7, 0ns), "2026-07-25 12:03:07+00:00", "2026-07-25T12:03:07Z"},
      {At(2026, 1, 2, 3, 4, 5, 1ns), "2026-01-02 03:04:05.000000001+00:00",
       "2026-01-02T03:04:05.000000001Z"},
      {At(2026, 1, 2, 3, 4, 5, 500ms), "2026-01-02 03:04:05.5+00:00", "2026-01-02T03:04:05.5Z"},
      {At(2026, 7, 25, 17, 33, 7, 0ns, 5h + 30min), "2026-07-25 17:33:07+05:30",
       "2026-07-25T17:33:07+05:30"},
      {At(2025, 12, 31, 21, 0, 0, 250ms, -(3h + 30min)), "2025-12-31 21:00:00.25-03:30",
       "2025-12-31T21:00:00.25-03:30"},
      {At(2024, 2, 29, 23, 59, 59, 999999999ns), "2024-02-29 23:59:59.999999999+00:00",
       "2024-02-29T23:59:59.999999999Z"},
      {At(1969, 12, 31, 23, 59, 59, 10ns), "1969-12-31 23:59:59.00000001+00:00",
       "1969-12-31T23:59:59.00000001Z"},
      {At(2026, 1, 1, 0, 0, 0, 0ns, -30min), "2026-01-01 00:00:00-00:30",
       "2026-01-01T00:00:00-00:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatStoreTime(c.t), c.store);
    EXPECT_EQ(FormatRFC3339(c.t), c.rfc3339);
    auto parsed = ParseStoreTime(c.store);
    ASSERT_TRUE(parsed) << c.store << ": " << parsed.error().message();
    // Equality covers moment and offset, so a parser that turned everything into UTC would fail on
    // the +05:30 row.
    EXPECT_EQ(*parsed, c.t) << c.store;
  }
}

TEST(TimeText, ParserReadsOtherSpellingsOfTheSameMoment) {
  const Instant utc = At(2026, 7, 25, 12, 3, 7, 0ns);
  // A missing offset is read as UTC, and a fraction of zeros equals no fraction.
  for (const char* text :
       {"2026-07-25T12:03:07Z", "2026-07-25 12:03:07", "2026-07-25 12:03:07.000+00:00"}) {
    auto parsed = ParseStoreTime(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, utc) << text;
  }
  auto shifted = ParseStoreTime("2026-07-25 14:03:07+02:00");
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->time, utc.time);
  EXPECT_EQ(shifted->offset, 2h);
}

TEST(TimeText, ParserRejectsMalformedText) {
  // The years 1677 and 2262 fit into 64-bit nanoseconds only in part, so the parser takes whole
  // years from 1678 to 2261. Ten fraction digits are refused rather than cut, and a trailing space
  // counts as unread text.
  for (const char* text :
       {"", "2026-07-25", "2026-07-25 12:03", "2026-13-01 00:00:00+00:00",
        "2026-02-30 00:00:00+00:00", "2026-07-25 24:00:00+00:00", "2026-07-25 12:03:07.+00:00",
        "2026-07-25 12:03:07.1234567891+00:00", "2026-07-25 12:03:07+0000",
        "2026-07-25 12:03:07+00:00 ", "2026/07/25 12:03:07+00:00", "x026-07-25 12:03:07+00:00",
        "4052-07-25 12:03:07", "2262-01-01 00:00:00+00:00", "1677-12-31 23:59:59+00:00",
        "0000-01-01 00:00:00Z"}) {
    EXPECT_FALSE(ParseStoreTime(text)) << text;
  }
}

// The store compares times as text, which is only sound when UTC texts sort like the moments.
TEST(TimeText, UtcStoreTextsSortLikeTheirMoments) {
  const Instant a = At(2026, 7, 25, 9, 59, 59, 999ms);
  const Instant b = At(2026, 7, 25, 10, 0, 0, 0ns);
  // Against b, the texts first differ where one has '+' and the other '.'. '+' comes first in
  // ASCII, so the whole second sorts before its fractions; a 'Z' there would sort after them.
  const Instant c = At(2026, 7, 25, 10, 0, 0, 1ms);
  EXPECT_LT(FormatStoreTime(a), FormatStoreTime(b));
  EXPECT_LT(FormatStoreTime(b), FormatStoreTime(c));
}

TEST(UTCNow, CarriesZeroOffsetAndTracksTheSystemClock) {
  const auto before = system_clock::now();
  const Instant now = UTCNow();
  EXPECT_EQ(now.offset, 0s);
  EXPECT_LE(abs(now.time - time_point_cast<nanoseconds>(before)), 1s);
  EXPECT_TRUE(FormatStoreTime(now).ends_with("+00:00"));
}

TEST(FormatDuration, GoesFromNanosecondsToHours) {
  // Once minutes appear, the smaller units stay even when zero, as in "2m0s". For 1h2m3.5s, the
  // remainder below a minute gives 3.5, and the 62 whole minutes split into 1h and 2m. INT64_MIN
  // has no positive counterpart in 64 signed bits, so its row checks that the magnitude is taken
  // unsigned.
  const std::pair<nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {523ms, "523ms"},
      {1523us, "1.523ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1523ms, "1.523s"},
      {59s + 1ns, "59.000000001s"},
      {2min, "2m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {100h, "100h0m0s"},
      {-1500ms, "-1.5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatDuration(d), text) << d.count();
}

}  // namespace
}  // namespace nimbora::shared
