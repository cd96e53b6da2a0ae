// The metric upload against a loopback collector and a real store: batching and order, the
// body on the wire, retries, what stays stored after failures, and the text-log lines of an
// outage.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/engine/cloud/metric.h"
#include "internal/engine/store/store_records.h"
#include "internal/engine/store/testing/store_test_util.h"
#include "internal/netio/testing/http_client_testing.h"
#include "internal/shared/testing/regex_testing.h"
#include "internal/shared/testing/scoped_env_testing.h"

namespace nimbora::engine {
namespace {

using namespace std::chrono_literals;
using namespace nimbora::engine::storetest;
using json = nlohmann::json;
using netio::testing::LoopbackServer;
using shared::testing::FullyMatches;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::PrintToString;

struct SeenRequest {
  httplib::Headers headers;
  std::string body;  // as received, still compressed
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<missing>" : it->second;
  }
};

std::string Gunzip(const std::string& data) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  EXPECT_EQ(status, Z_STREAM_END);
  EXPECT_EQ(stream.avail_in, 0u) << "one gzip stream and nothing after it";
  inflateEnd(&stream);
  return out;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A fresh store with one probe row, a device key folder, and a collector on loopback that
// answers the metrics endpoint from a queue of statuses (then 200).
class Upload : public testing::Test {
 protected:
  void SetUp() override {
    env_.Set("ProgramData", dir_.File("programdata"));
    store_ = OpenIn(dir_);
    ASSERT_TRUE(store_);
    auto probe = store_->RunSync<Probe>(runtime::Context::Background(),
                                        [](Db& db) { return ReadOrCreateProbe(db); });
    ASSERT_TRUE(probe) << probe.error().message();
    serial_ = probe->SerialNo;
    // Moves the encoding header aside, so the server keeps the body as it came: compressed.
    (*server_).set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
      auto& headers = const_cast<httplib::Request&>(req).headers;
      if (auto it = headers.find("Content-Encoding"); it != headers.end()) {
        headers.emplace("X-Sent-Content-Encoding", it->second);
        headers.erase("Content-Encoding");
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    (*server_).Post(
        "/v1/agent/metrics", [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mu_);
          requests_.push_back({req.headers, req.body});
          res.status = statuses_.empty() ? 200 : statuses_.front();
          if (!statuses_.empty()) statuses_.pop_front();
          res.set_content("no thanks", "application/octet-stream");  // sent uncompressed
        });
    // One request per connection, so that stopping the server does not wait out a keep-alive.
    (*server_).set_keep_alive_max_count(1);
    server_.Start();
    collector_.base_url = server_.Url("");
    timings_.retry_pause = 5ms;
    timings_.batch_pause = 1ms;
    loop_.Start();
    // The failure flag is process-wide: start every test with it clear and the logs empty.
    AddMetrics(1);
    (void)Batch();
    Reset();
  }
  void TearDown() override {
    loop_.Stop();
    server_.Stop();
  }

  void Answer(std::initializer_list<int> statuses) {
    std::lock_guard lock(mu_);
    statuses_.insert(statuses_.end(), statuses);
  }
  void Reset() {
    Rows(*store_, "DELETE FROM agent_logs");
    Rows(*store_, "DELETE FROM metrics");
    std::lock_guard lock(mu_);
    requests_.clear();
    statuses_.clear();
  }
  std::vector<SeenRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Stores n metrics, inserted in shuffled order with distinct timestamps one second apart, so
  // that insertion order says nothing about age.
  void AddMetrics(int n) {
    std::vector<int> order(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937{42});
    const Instant base = shared::UTCNow();
    auto done = store_->RunSync<void>(runtime::Context::Background(), [&](Db& db) -> Result<void> {
      for (const int i : order) {
        Metric m;
        m.TargetID = "target-" + std::to_string(i % 7);
        m.Host = "10.0.0." + std::to_string(i % 250);
        m.Status = static_cast<std::int8_t>(i % 2);
        m.RTT = i;
        m.ErrorMsg = i % 2 ? "" : "dial tcp: \"refused\"";
        m.ErrorCode = i % 2 ? "" : "ECONNREFUSED";
        m.TargetType = "port";
        m.Location = "lab";
        m.Timestamp = base;
        m.Timestamp.time -= std::chrono::seconds(n - i);
        if (auto r = InsertMetric(db, m); !r) return r;
      }
      return {};
    });
    ASSERT_TRUE(done) << done.error().message();
  }
  std::int64_t Stored() {
    auto rows = Rows(*store_, "SELECT COUNT(*) FROM metrics");
    return rows.empty() ? -1 : std::get<std::int64_t>(rows[0][0]);
  }
  std::vector<std::string> StoredIDs() {
    std::vector<std::string> out;
    for (const auto& row : Rows(*store_, "SELECT id FROM metrics ORDER BY id")) {
      out.push_back(Str(row[0]));
    }
    return out;
  }
  std::vector<Event> Events() { return storetest::Events(*store_); }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.message);
    return out;
  }

  Result<void> Batch() {
    const auto ctx = runtime::Context::Background();
    return RunOn<Result<void>>(loop_,
                               [&]() { return UploadBatch(ctx, store_, collector_, timings_); });
  }
  // Runs one upload pass and gives its text-log output.
  std::string Loop() {
    const auto ctx = runtime::Context::Background();
    testing::internal::CaptureStdout();
    RunOn<void>(loop_, [&]() { return UploadLoop(ctx, store_, collector_, timings_); });
    return testing::internal::GetCapturedStdout();
  }

  TempDir dir_;
  shared::testing::ScopedEnv env_;
  std::shared_ptr<Store> store_;
  std::string serial_;
  LoopbackServer server_;
  std::mutex mu_;
  std::deque<int> statuses_;
  std::vector<SeenRequest> requests_;
  CollectorSettings collector_;
  Timings timings_;
  runtime::EventLoop loop_;
};

TEST_F(Upload, SendsEverythingInBatchesOldestFirstAndDeletesIt) {
  AddMetrics(600);
  const auto ids_before = StoredIDs();
  Answer({202, 200, 200});
  const std::string out = Loop();
  EXPECT_EQ(Count(out, "upload"), 0) << out;
  EXPECT_EQ(Stored(), 0);

  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::vector<std::size_t> sizes = {250, 250, 100};
  std::vector<std::string> sent_ids;
  std::string last_timestamp;
  std::int64_t last_rtt = -1;
  for (std::size_t b = 0; b < requests.size(); ++b) {
    SCOPED_TRACE(b);
    const auto& r = requests[b];
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("X-Sent-Content-Encoding"), "gzip");
    EXPECT_EQ(r.Header("Accept-Encoding"), "gzip");
    EXPECT_EQ(r.Header("SerialNo"), serial_);
    for (const std::string_view name : storetest::kSignatureHeaders) {
      EXPECT_NE(r.Header(std::string(name)), "<missing>") << name;
    }
    const json body = json::parse(Gunzip(r.body));
    ASSERT_TRUE(body.is_array());
    ASSERT_EQ(body.size(), sizes[b]);
    for (const auto& m : body) {
      std::vector<std::string> keys;
      for (const auto& [key, value] : m.items()) keys.push_back(key);
      // nlohmann sorts keys, so the order on the wire is checked on the raw text below.
      EXPECT_THAT(
          keys, testing::UnorderedElementsAre("ID", "targetID", "host", "status", "rtt", "errorMsg",
                                              "errorCode", "targetType", "location", "timestamp"));
      // Stored one second apart from rtt 0 upwards: oldest first means rtt ascending.
      EXPECT_EQ(m.at("rtt").get<std::int64_t>(), last_rtt + 1);
      last_rtt = m.at("rtt").get<std::int64_t>();
      EXPECT_EQ(m.at("status").get<int>(), last_rtt % 2);
      EXPECT_EQ(m.at("host"), "10.0.0." + std::to_string(last_rtt % 250));
      EXPECT_EQ(m.at("errorMsg"), last_rtt % 2 ? "" : "dial tcp: \"refused\"");
      const std::string ts = m.at("timestamp").get<std::string>();
      EXPECT_THAT(
          ts,
          FullyMatches(
              R"([0-9]{4}-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9](\.[0-9]*[1-9])?Z)"));
      sent_ids.push_back(m.at("ID").get<std::string>());
    }
  }
  std::sort(sent_ids.begin(), sent_ids.end());
  EXPECT_EQ(sent_ids, ids_before);

  const std::string first = Gunzip(requests[0].body);
  EXPECT_THAT(first, testing::StartsWith(R"([{"ID":")"));
  // The first object alone: a backtracking matcher takes ages over the whole batch.
  EXPECT_THAT(first.substr(0, first.find('}') + 1),
              FullyMatches(R"(\[\{"ID":"[^"]+","targetID":"target-0","host":"10\.0\.0\.0",)"
                           R"("status":0,"rtt":0,"errorMsg":"dial tcp: \\"refused\\"",)"
                           R"("errorCode":"ECONNREFUSED","targetType":"port",)"
                           R"("location":"lab","timestamp":"[^"]+"\})"));

  const auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.level, "info");
    EXPECT_EQ(e.component, "upload");
    EXPECT_EQ(e.message, "Metric upload successful");
  }
  EXPECT_EQ(events[0].metadata, fmt::format("uploaded 250 metrics compressed={} original={}",
                                            requests[0].body.size(), first.size()));
  EXPECT_THAT(events[2].metadata, testing::StartsWith("uploaded 100 metrics compressed="));
}

TEST_F(Upload, RetriesOnceWithTheSameBytes) {
  AddMetrics(10);
  Answer({500, 200});
  auto result = Batch();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(Stored(), 0);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_NE(requests[0].Header("X-Probe-Signature"), "<missing>");
  EXPECT_NE(requests[1].Header("X-Probe-Signature"), "<missing>");
  const auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "Upload failed");
  EXPECT_EQ(events[0].level, "error");
  EXPECT_EQ(events[0].metadata, "status=500 response=no thanks");
  EXPECT_EQ(events[1].message, "Retrying upload");
  EXPECT_EQ(events[1].level, "info");
  EXPECT_THAT(events[1].metadata, FullyMatches(R"(attempt=1 backoff=5ms jitter=(0s|[0-9]+ms))"));
  EXPECT_EQ(events[2].message, "Metric upload successful");
}

TEST_F(Upload, TwoRefusalsKeepEveryRowAndStopThePass) {
  AddMetrics(300);
  const auto ids_before = StoredIDs();
  Answer({201, 500});
  const std::string out = Loop();
  EXPECT_EQ(StoredIDs(), ids_before);
  EXPECT_EQ(Requests().size(), 2u);
  EXPECT_THAT(Messages(), ElementsAre("Upload failed", "Retrying upload", "Upload failed",
                                      "Batch upload failed"));
  const auto events = Events();
  EXPECT_EQ(events[0].metadata, "status=201 response=no thanks");
  EXPECT_EQ(events[3].metadata, "metric upload failed after retries");
  EXPECT_EQ(events[3].level, "error");
  EXPECT_EQ(Count(out, "Failed to upload metrics. Status 201 response no thanks"), 1) << out;
  EXPECT_EQ(Count(out, "Failed to upload metrics"), 1) << out;

  // The next pass offers the same rows again, and its success ends the outage.
  const std::string again = Loop();
  EXPECT_EQ(Stored(), 0);
  EXPECT_EQ(Count(again, "Metrics upload restored"), 1) << again;
}

TEST_F(Upload, AnOutageWritesOneLineAndItsEndAnother) {
  AddMetrics(5);
  const std::string up = collector_.base_url;
  collector_.base_url = "http://127.0.0.1:" + std::to_string(netio::testing::ClosedPort());
  std::string out;
  for (int pass = 0; pass < 2; ++pass) out += Loop();
  EXPECT_EQ(Stored(), 5);
  EXPECT_EQ(Count(out, "Metrics upload failed: "), 1) << out;
  EXPECT_EQ(Count(out, "restored"), 0) << out;
  // Every attempt has its event.
  EXPECT_THAT(Messages(), ElementsAre("Metric upload attempt failed", "Retrying upload",
                                      "Metric upload attempt failed", "Batch upload failed",
                                      "Metric upload attempt failed", "Retrying upload",
                                      "Metric upload attempt failed", "Batch upload failed"));
  EXPECT_FALSE(Events()[0].metadata.empty());

  collector_.base_url = up;
  const std::string restored = Loop();
  EXPECT_EQ(Stored(), 0);
  EXPECT_EQ(Count(restored, "Metrics upload restored"), 1) << restored;
  AddMetrics(1);
  EXPECT_EQ(Count(Loop(), "upload"), 0);
}

// The collector drops the pooled connection just as the next batch goes out on it: that attempt
// is a transport failure and the retry is signed afresh, so no request id reaches it twice.
// The collector reads the second batch's request on the pooled connection and drops it without
// an answer. The same signed request is never sent again; a freshly signed one goes out on a new
// connection within the same attempt, so no attempt fails and no request id is seen twice.
TEST_F(Upload, ADroppedPooledConnectionIsAnsweredThroughAFreshlySignedRequest) {
  using netio::testing::RawServer;
  RawServer collector(RawServer::Mode::kReplyThenCloseOnReuse,
                      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  collector_.base_url = "http://127.0.0.1:" + std::to_string(collector.port());
  AddMetrics(3);
  ASSERT_TRUE(Batch());
  AddMetrics(2);
  auto result = Batch();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(Stored(), 0);

  const auto ids = collector.HeaderValues("X-Probe-Request-ID");
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u) << PrintToString(ids);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), ""), 0);
  EXPECT_THAT(Messages(), ElementsAre("Metric upload successful", "Metric upload successful"));
}

TEST_F(Upload, NoRequestWithoutASerialNumberOrWithoutMetrics) {
  EXPECT_EQ(Count(Loop(), "upload"), 0);
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(Events().empty());

  AddMetrics(3);
  Rows(*store_, "UPDATE probes SET serial_no = ''");
  Loop();
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(Stored(), 3);
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Batch upload failed");
  EXPECT_EQ(events[0].metadata, "probe serial number missing");
}

TEST_F(Upload, ContextEndingDuringTheRetryPauseKeepsTheRows) {
  AddMetrics(4);
  timings_.retry_pause = 10s;
  Answer({500});
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), 100ms);
  auto result =
      RunOn<Result<void>>(loop_, [&]() { return UploadBatch(ctx, store_, collector_, timings_); });
  cancel();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context deadline exceeded");
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Stored(), 4);
}

}  // namespace
}  // namespace nimbora::engine

namespace nimbora::engine {
namespace {

// Error texts can come in a local code page; the body must stay valid JSON whatever they hold,
// or the collector refuses the whole batch, pass after pass. Broken bytes are replaced as in
// every other body the agent sends, which the JSON library writes.
TEST(MetricsJSONText, InvalidUTF8BecomesReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain \"quoted\" \\ \n\t\x01", "plain \"quoted\" \\ \n\t\x01"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"caf\xE9 ok", "caf" + r + " ok"},              // a Latin-1 byte
      {"\x80\xBF", r + r},                            // stray continuation bytes
      {"cut \xE2\x82", "cut " + r},                   // a sequence cut off at the end
      {"\xE2\x82 \xF0\x9F\x98!", r + " " + r + "!"},  // ... or by a byte that cannot go on
      {"\xC0\x80", r + r},                            // overlong
      {"\xED\xA0\x80", r + r + r},                    // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},            // beyond U+10FFFF
      {"\xF5 \xFF", r + " " + r},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    Metric m;
    m.ErrorMsg = in;
    m.Host = in;
    const std::string body = MetricsJSON({m});
    const json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(parsed.is_discarded()) << body;
    EXPECT_EQ(parsed.at(0).at("errorMsg").get<std::string>(), want);
    EXPECT_EQ(parsed.at(0).at("host").get<std::string>(), want);
    EXPECT_EQ(json(in).dump(-1, ' ', false, json::error_handler_t::replace), json(want).dump());
  }
}

}  // namespace
}  // namespace nimbora::engine
