/*
 * These tests pin down the two JSON bodies sent to the collector, with their key order, value
 * types and time format, and check the gzip step by unpacking it with zlib, a different library
 * from the one that packs. One test also runs compression on short-lived threads, so that
 * compressors pass from ended threads to new ones. Parsing uses ordered_json throughout, since the
 * plain json type would sort the keys and hide a change of order.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/engine/cloud/metric.h"
#include "internal/engine/cloud/probe.h"

namespace nimbora::engine {
namespace {

std::string Gunzip(const std::string& data) {
  z_stream stream{};
  // 15 is the largest window, and adding 16 makes zlib accept a gzip wrapper only, so a raw or
  // zlib stream fails here.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  // Everything is inflated in one call, so a text over 1 MiB would not reach Z_STREAM_END and the
  // check below would fail.
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(MetricsJSON, TenKeysInOrderWithRFC3339TimesAndSurvivesGzip) {
  Metric up;
  up.ID = "id-1";
  up.TargetID = "t1";
  up.Host = "127.0.0.1";
  up.Status = 1;
  up.RTT = 12;
  up.TargetType = "port";
  // 120,455,300 ns is 0.1204553 s; the expected text below drops the two trailing zeros.
  up.Timestamp.time =
      shared::SysNanos(std::chrono::seconds(1785067387) + std::chrono::nanoseconds(120455300));
  Metric down = up;
  down.ID = "id-2";
  down.Status = 0;
  down.RTT = 0;
  down.ErrorMsg = "say \"no\"\n";
  down.ErrorCode = "TIMEOUT";
  // The instant stays the same and only the offset changes, so 12:03:07Z has to come out as
  // 14:03:07+02:00.
  down.Timestamp.offset = std::chrono::hours(2);

  const std::string json = MetricsJSON({up, down});
  auto compressed = Gzip(json);
  ASSERT_TRUE(compressed);
  EXPECT_EQ(Gunzip(*compressed), json);
  // The first of the two magic bytes that open a gzip stream.
  EXPECT_EQ(static_cast<unsigned char>((*compressed)[0]), 0x1f);

  auto array = nlohmann::ordered_json::parse(json);
  ASSERT_EQ(array.size(), 2u);
  const std::vector<std::string> want = {"ID",       "targetID", "host",      "status",
                                         "rtt",      "errorMsg", "errorCode", "targetType",
                                         "location", "timestamp"};
  EXPECT_EQ(Keys(array[0]), want);
  EXPECT_EQ(array[0]["status"], 1);
  EXPECT_EQ(array[0]["rtt"], 12);
  // Location was not set: an empty field is still written, as an empty string, and not left out.
  EXPECT_EQ(array[0]["location"], "");
  EXPECT_EQ(array[0]["timestamp"], "2026-07-26T12:03:07.1204553Z");
  EXPECT_EQ(array[1]["errorMsg"], "say \"no\"\n");
  EXPECT_EQ(array[1]["timestamp"], "2026-07-26T14:03:07.1204553+02:00");
  EXPECT_EQ(MetricsJSON({}), "[]");
}

// Uploads compress on whichever event loop runs them, and those threads end with the agent (and
// in tests, all the time): a thread that compressed must end cleanly, and the next one compress
// as well, with two at a time among them.
TEST(Gzip, ThreadsThatCompressedEndCleanly) {
  const std::string json = MetricsJSON(std::vector<Metric>(40));
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so the references they hold stay valid, and each thread
    // writes to its own string.
    std::vector<std::string> compressed(2);
    for (auto& out : compressed) {
      threads.emplace_back([&json, &out] {
        // A failure leaves the string empty, which Gunzip then reports because no stream end is
        // found.
        if (auto gzipped = Gzip(json)) out = std::move(*gzipped);
      });
    }
    // Joining inside the round makes both threads end before the next two start, so rounds two and
    // three can borrow what ended threads gave back.
    for (auto& thread : threads) thread.join();
    for (const auto& out : compressed) EXPECT_EQ(Gunzip(out), json);
  }
}

TEST(ProbeJSON, TwelveKeysInOrderWithTheirTypes) {
  Probe probe;
  probe.ID = "row";
  probe.SerialNo = "A2B3C4D5E6";
  probe.Version = "26.0725";
  // A time on the whole second, which must be written without a fraction.
  probe.SentAt.time = shared::SysNanos(std::chrono::seconds(1785067387));
  auto body = nlohmann::ordered_json::parse(ProbeJSON(probe));
  const std::vector<std::string> want = {"ID",           "serialNo", "isRegistered", "privateIP",
                                         "architecture", "os",       "uptime",       "hostname",
                                         "version",      "timezone", "sentAt",       "CreatedAt"};
  EXPECT_EQ(Keys(body), want);
  // A parsed 0 or "false" would not pass: the type is checked, not just the value.
  EXPECT_TRUE(body["isRegistered"].is_boolean());
  EXPECT_TRUE(body["uptime"].is_number_integer());
  EXPECT_EQ(body["privateIP"], "");
  EXPECT_EQ(body["sentAt"], "2026-07-26T12:03:07Z");
}

}  // namespace
}  // namespace nimbora::engine
