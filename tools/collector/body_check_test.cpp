/*
 * Exercises the checks on metric batch bodies at three levels: the time form alone, two decoders
 * side by side, and the decoded fields with the size limit. Metric builds the JSON for one metric,
 * and the tests join such objects into arrays, swapping in one odd value where a case needs it.
 * The table test feeds the same body to detail::DecodeMetricsDirect, detail::DecodeMetricsGeneral
 * and DecodeMetricsBatch, so that the narrower direct decoder is held to the results of the
 * general one.
 */
#include "tools/collector/body_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbora::collector {
namespace {

using ::testing::HasSubstr;

// One metric object in the agent's form, with `fields` spliced in place of the defaults.
std::string Metric(const std::string& id = "m1", const std::string& status = "1",
                   const std::string& rtt = "3", const std::string& error_msg = "\"\"",
                   const std::string& timestamp = "\"2026-07-25T12:03:07.12Z\"") {
  // Only `id` gets its quotes here. The other arguments go in as raw JSON, so text must bring its
  // own quotes, which lets a case pass a wrong type: status "\"1\"" yields "status":"1", while "0"
  // yields "status":0.
  return "{\"ID\":\"" + id + "\",\"targetID\":\"t1\",\"host\":\"127.0.0.1\",\"status\":" + status +
         ",\"rtt\":" + rtt + ",\"errorMsg\":" + error_msg +
         ",\"errorCode\":\"\",\"targetType\":\"ping\",\"location\":\"lab\",\"timestamp\":" +
         timestamp + "}";
}

TEST(BodyCheckTest, WireTimes) {
  // A fraction is optional and may have up to nine digits; the zone is Z or a signed offset with a
  // colon.
  for (const char* good :
       {"2026-07-25T12:03:07Z", "2026-07-25T12:03:07.1Z", "2026-07-25T12:03:07.123456789Z",
        "2026-07-25T12:03:07+05:30", "2026-07-25T12:03:07.5-03:00"}) {
    EXPECT_TRUE(IsWireTime(good)) << good;
  }
  // Near misses of the accepted form: .10 ends in a zero, one fraction has ten digits, +0530 lacks
  // the colon, and the month 7 lacks its leading zero.
  for (const char* bad :
       {"", "2026-07-25 12:03:07Z", "2026-07-25T12:03:07", "2026-07-25T12:03:07.Z",
        "2026-07-25T12:03:07.10Z", "2026-07-25T12:03:07.1234567891Z", "2026-07-25T12:03:07+0530",
        "2026-07-25T12:03:07z", "2026-7-25T12:03:07Z", "2026-07-25T12:03:07ZZ",
        "2026-07-25T12:03:07+05:3x"}) {
    EXPECT_FALSE(IsWireTime(bad)) << bad;
  }
}

// Every body goes through both decoders: whatever the direct one accepts, the general one must
// accept with the same result, and the outcome of DecodeMetricsBatch is checked against the
// table.
TEST(BodyCheckTest, BatchesDecodeTheSameEitherWay) {
  struct Case {
    std::string name;
    std::string body;
    bool direct;        // the agent's form: the direct decoder must take it
    std::string error;  // empty: accepted
  };
  const std::string m = Metric();
  // Rows fall into three groups: taken by the direct decoder, declined by it but accepted by the
  // general one, and refused with an error. A valid body that the direct decoder declines is
  // therefore no failure.
  const std::vector<Case> cases = {
      {"agent batch", "[" + m + "," + Metric("m2", "0", "180") + "]", true, ""},
      {"empty batch", "[]", true, ""},
      {"white space", " [\n " + m + " ,\t" + Metric("m2") + "\r\n] ", true, ""},
      {"escapes", "[" + Metric("m1", "1", "3", R"("a\"b\\c\nd\/e\tf\r\b\f")") + "]", true, ""},
      {"real rtt and negative status", "[" + Metric("m1", "-1", "2.5e1") + "]", true, ""},
      {"zone offset", "[" + Metric("m1", "1", "3", "\"\"", "\"2026-07-25T12:03:07+02:00\"") + "]",
       true, ""},
      {"unicode escape", "[" + Metric("m1", "1", "3", R"("bad \ufffd byte")") + "]", false, ""},
      {"non-ASCII text", "[" + Metric("m1", "1", "3", "\"caf\xc3\xa9\"") + "]", false, ""},
      {"status beyond int64", "[" + Metric("m1", "18446744073709551615") + "]", false, ""},
      {"not JSON", "[" + m + ",]", false, "body is not a JSON array"},
      {"trailing text", "[" + m + "] x", false, "body is not a JSON array"},
      {"object", "{}", false, "body is not a JSON array"},
      {"invalid UTF-8", "[" + Metric("m1", "1", "3", "\"\xff\"") + "]", false,
       "body is not a JSON array"},
      {"raw control character", "[" + Metric("m1", "1", "3", "\"a\nb\"") + "]", false,
       "body is not a JSON array"},
      {"text status", "[" + m + "," + Metric("m2", "\"1\"") + "]", false,
       "metric 1: key \"status\" has the wrong type or form: \"1\""},
      {"real status", "[" + Metric("m1", "1.0") + "]", false, "metric 0: key \"status\""},
      {"empty ID", "[" + Metric("") + "]", false, "metric 0: empty \"ID\""},
      {"time with trailing zero",
       "[" + Metric("m1", "1", "3", "\"\"", "\"2026-07-25T12:03:07.10Z\"") + "]", false,
       "metric 0: key \"timestamp\""},
      {"extra key", "[" + m.substr(0, m.size() - 1) + ",\"x\":1}]", false,
       "metric 0: unexpected key \"x\""},
      {"missing key", "[{\"ID\":\"m1\"}]", false, "metric 0: key \"targetID\" missing"},
      {"key order", "[{\"targetID\":\"t1\",\"ID\":\"m1\"}]", false,
       "metric 0: key \"targetID\" where \"ID\" was expected"},
      {"not an object", "[1]", false, "metric 0: not a JSON object"},
  };
  for (const Case& c : cases) {
    // The ASSERT checks below end the whole test at the first failing row, so the trace has to
    // name that row.
    SCOPED_TRACE(c.name);
    const auto direct = detail::DecodeMetricsDirect(c.body);
    const auto general = detail::DecodeMetricsGeneral(c.body);
    // Checked in both directions: the direct decoder must also decline the rows marked false, or a
    // body could skip the general decoder's checks.
    EXPECT_EQ(direct.has_value(), c.direct);
    if (direct) {
      ASSERT_TRUE(general) << general.error().message();
      EXPECT_EQ(*direct, *general);
    }
    const auto decoded = DecodeMetricsBatch(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error().message();
      ASSERT_TRUE(general);
      EXPECT_EQ(*decoded, *general);
    } else {
      ASSERT_FALSE(decoded);
      // A substring match lets a row give just the part of the message that matters, such as the
      // metric index and key.
      EXPECT_THAT(decoded.error().message(), HasSubstr(c.error));
    }
  }
}

TEST(BodyCheckTest, DecodedValuesAndBatchLimit) {
  const auto decoded = DecodeMetricsBatch(
      "[" + Metric("m1", "-3", "2.5", R"("x\"y")", "\"2026-07-25T12:03:07Z\"") + "]");
  ASSERT_TRUE(decoded) << decoded.error().message();
  ASSERT_EQ(decoded->size(), 1u);
  const ReceivedMetric& got = decoded->front();
  EXPECT_EQ(got.id, "m1");
  EXPECT_EQ(got.target_id, "t1");
  EXPECT_EQ(got.host, "127.0.0.1");
  // Number is a variant, so equality also compares the alternative held: -3 decoded as a real
  // number would fail here.
  EXPECT_EQ(got.status, ReceivedMetric::Number(std::int64_t{-3}));
  EXPECT_EQ(got.rtt, ReceivedMetric::Number(2.5));
  EXPECT_EQ(got.error_msg, "x\"y");
  EXPECT_EQ(got.target_type, "ping");
  EXPECT_EQ(got.location, "lab");
  EXPECT_EQ(got.timestamp, "2026-07-25T12:03:07Z");

  std::string full = "[";
  // The <= makes one metric more than the limit: i runs from 0 to 250, which gives 251 objects.
  // Their IDs differ, so the count alone is at fault.
  for (std::size_t i = 0; i <= kMaxBatch; ++i) {
    if (i > 0) full += ",";
    full += Metric("m" + std::to_string(i));
  }
  full += "]";
  const auto too_many = DecodeMetricsBatch(full);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "batch of 251 metrics exceeds 250");
}

}  // namespace
}  // namespace nimbora::collector
