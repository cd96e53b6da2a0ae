// The target download against a loopback collector and a real store: what each response shape
// does to the table and to the event log, the retry, and the text-log lines of an outage.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/engine/cloud/target.h"
#include "internal/engine/store/store_records.h"
#include "internal/engine/store/testing/store_test_util.h"
#include "internal/netio/testing/http_client_testing.h"
#include "internal/shared/testing/scoped_env_testing.h"

namespace nimbora::engine {
namespace {

using namespace std::chrono_literals;
using namespace nimbora::engine::storetest;
using netio::testing::LoopbackServer;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::Pair;

// The download's own text-log lines in `out`; the store writes trace lines there as well.
std::string DownloadLines(const std::string& out) {
  // Keeps each line that mentions targets and has no "store:" in it. From "a\nstore:
  // targets\nfetch targets" only "fetch targets" remains, with a newline added.
  std::string lines;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    // A last line without a newline runs to the end of the text; start then moves past the size
    // and the loop ends.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    if (line.find("targets") != std::string::npos && line.find("store:") == std::string::npos) {
      lines += line + "\n";
    }
    start = end + 1;
  }
  return lines;
}

constexpr const char* kSerial = "ABCDE12345";
// Copies of what the handler saw, as the test reads them after the handler has returned.
struct SeenRequest {
  std::string method, path;
  httplib::Headers headers;
};

// A fresh store and device key folder, and a collector on loopback that answers the targets
// endpoint from a queue (then with `fallback`).
class Download : public testing::Test {
 protected:
  // The handler is in place before the server starts, and the loop runs before the first download.
  // That download is part of the setup, so each test begins after a successful one.
  void SetUp() override {
    env_.Set("ProgramData", dir_.File("programdata"));
    store_ = OpenIn(dir_);
    ASSERT_TRUE(store_);
    (*server_).Get("/v1/agent/targets",
                   [this](const httplib::Request& req, httplib::Response& res) {
                     // Handlers run on the server's threads while the test thread queues replies
                     // and reads the requests.
                     std::lock_guard lock(mu_);
                     requests_.push_back({req.method, req.path, req.headers});
                     // The binding holds a copy of the pair. A reference to the front would dangle
                     // after the pop below.
                     auto [status, body] = replies_.empty() ? fallback_ : replies_.front();
                     if (!replies_.empty()) replies_.pop_front();
                     res.status = status;
                     res.set_content(body, "application/octet-stream");  // sent uncompressed
                   });
    // One request per connection, so that stopping the server does not wait out a keep-alive.
    (*server_).set_keep_alive_max_count(1);
    server_.Start();
    collector_.base_url = server_.Url("");
    // Keeps the retries quick; the value also appears in the expected event text as "backoff 5ms".
    timings_.retry_pause = 5ms;
    loop_.Start();
    // The failure flag is process-wide: start every test with it clear and the logs empty.
    Reply(200, "[]");
    (void)Run();
    // Drops the request that this first run left behind and any events it wrote.
    Reset();
  }
  // The loop stops before the server its requests go to, and both stop before the members are
  // destroyed.
  void TearDown() override {
    loop_.Stop();
    server_.Stop();
  }

  // Replies are handed out in order, one per request. A download that fails both attempts uses up
  // two.
  void Reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    replies_.emplace_back(status, std::move(body));
  }
  // Empties the reply queue as well, so a test has to call Reply after this, not before. The
  // targets table is left alone, which is why StoreTargets may come first.
  void Reset() {
    Rows(*store_, "DELETE FROM agent_logs");
    std::lock_guard lock(mu_);
    requests_.clear();
    replies_.clear();
  }
  std::vector<SeenRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  Result<std::vector<Target>> Run() {
    const auto ctx = runtime::Context::Background();
    // The qualified name is needed: inside this fixture a bare Download means the class, not the
    // function under test.
    return RunOn<Result<std::vector<Target>>>(
        loop_, [&]() { return engine::Download(ctx, kSerial, store_, collector_, timings_); });
  }
  // Runs one download and gives its text-log output as well.
  std::pair<Result<std::vector<Target>>, std::string> RunCapturing() {
    // gtest allows one capture of stdout at a time, so captures must not be nested. It is ended
    // below whether the download succeeded or not.
    testing::internal::CaptureStdout();
    auto result = Run();
    return {std::move(result), testing::internal::GetCapturedStdout()};
  }

  // Replaces the whole table. A failed assertion leaves only this helper, and the calling test
  // goes on.
  void StoreTargets(const std::vector<Target>& targets) {
    Rows(*store_, "DELETE FROM targets");
    for (const auto& t : targets) {
      auto done = store_->RunSync<void>(runtime::Context::Background(),
                                        [&](Db& db) { return InsertTarget(db, t); });
      ASSERT_TRUE(done) << done.error().message();
    }
  }
  std::vector<Target> Stored() {
    auto rows = store_->RunSync<std::vector<Target>>(runtime::Context::Background(),
                                                     [](Db& db) { return SelectTargets(db); });
    // ASSERT needs a function that returns void, so a failed read marks the test as failed and
    // gives an empty list.
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<Target>{};
  }
  std::vector<Event> Events() { return storetest::Events(*store_); }
  // Message and metadata only, in event order; component and level are checked separately where a
  // test cares about them.
  std::vector<std::pair<std::string, std::string>> EventTexts() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : Events()) out.emplace_back(e.message, e.metadata);
    return out;
  }

  // Declared before the store, so it is destroyed after the fixture has let go of the store opened
  // in it.
  TempDir dir_;
  shared::testing::ScopedEnv env_;
  std::shared_ptr<Store> store_;
  LoopbackServer server_;
  // Guards replies_ and requests_, which the test and server threads share.
  std::mutex mu_;
  std::deque<std::pair<int, std::string>> replies_;
  // Answers whenever the queue is empty, so a test that queues nothing gets a successful empty
  // list.
  std::pair<int, std::string> fallback_{200, "[]"};
  std::vector<SeenRequest> requests_;
  CollectorSettings collector_;
  Timings timings_;
  runtime::EventLoop loop_;
};

// The usual starting table. The fields are id, type, host, port and fqdn, and the rows are in id
// order, as the comparison with Stored() needs.
const std::vector<Target> kAB = {{"a", "ping", "10.0.0.1", "", ""},
                                 {"b", "port", "10.0.0.2", "443", ""}};

// The events are compared in order: removals come first, then additions and updates in the order
// of the received list.
struct ReconcileCase {
  const char* name;
  std::string body;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<Target> stored;  // sorted by id
};

// Each row starts again from kAB and sends one body. With duplicate ids the entries are applied in
// turn: c is added as a ping on "first", then becomes port 22 on "second", which gives an added
// and an updated event.
TEST_F(Download, ReconcilesEachResponseShape) {
  const std::vector<ReconcileCase> cases = {
      {"empty array",
       "[]",
       {{"Removed target", "Target ID: a"}, {"Removed target", "Target ID: b"}},
       {}},
      {"null",
       "null",
       {{"Removed target", "Target ID: a"}, {"Removed target", "Target ID: b"}},
       {}},
      {"upper-case keys and a new target",
       R"([{"ID":"a","TYPE":"dns","Host":"9.9.9.9","PORT":null,"Fqdn":"example.test"},)"
       R"( {"Id":"c","type":"http","host":"http://x.test/","extra":[1,2]}])",
       {{"Removed target", "Target ID: b"},
        {"Updated target", "target ID: a"},
        {"Added new target", "target ID: c"}},
       {{"a", "dns", "9.9.9.9", "", "example.test"}, {"c", "http", "http://x.test/", "", ""}}},
      {"duplicate ids: the second entry wins",
       R"([{"id":"c","type":"ping","host":"first"},{"id":"c","type":"port","host":"second",)"
       R"("port":"22"}])",
       {{"Removed target", "Target ID: a"},
        {"Removed target", "Target ID: b"},
        {"Added new target", "target ID: c"},
        {"Updated target", "target ID: c"}},
       {{"c", "port", "second", "22", ""}}},
      {"trailing garbage after the first value",
       R"([{"id":"a","type":"ping","host":"10.0.0.9"}] this is {not json)",
       {{"Removed target", "Target ID: b"}, {"Updated target", "target ID: a"}},
       {{"a", "ping", "10.0.0.9", "", ""}}},
      {"duplicate ids, the second the same as the first",
       R"([{"id":"c","type":"ping","host":"same"},{"id":"c","type":"ping","host":"same"}])",
       {{"Removed target", "Target ID: a"},
        {"Removed target", "Target ID: b"},
        {"Added new target", "target ID: c"}},
       {{"c", "ping", "same", "", ""}}},
      {"identical list: nothing written",
       R"([{"id":"a","type":"ping","host":"10.0.0.1"},)"
       R"( {"id":"b","type":"port","host":"10.0.0.2","port":"443"}])",
       {},
       kAB},
      {"one field changed",
       R"([{"id":"a","type":"ping","host":"10.0.0.1"},)"
       R"( {"id":"b","type":"port","host":"10.0.0.2","port":"444"}])",
       {{"Updated target", "target ID: b"}},
       {{"a", "ping", "10.0.0.1", "", ""}, {"b", "port", "10.0.0.2", "444", ""}}},
      {"ids compared with case",
       R"([{"id":"A","type":"ping","host":"10.0.0.1"}])",
       {{"Removed target", "Target ID: a"},
        {"Removed target", "Target ID: b"},
        {"Added new target", "target ID: A"}},
       {{"A", "ping", "10.0.0.1", "", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreTargets(kAB);
    Reset();
    Reply(200, c.body);
    // SQLite's total_changes() also counts an update that sets the same values, so an equal count
    // shows that no such write took place.
    const auto changes_before = Rows(*store_, "SELECT total_changes()");
    auto [result, out] = RunCapturing();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(EventTexts(), c.events);
    // Where events are expected, the rows written for them and for the targets raise the count, so
    // it says something only for the unchanged list.
    if (c.events.empty()) {
      EXPECT_EQ(Rows(*store_, "SELECT total_changes()"), changes_before) << "a row was written";
    }
    for (const auto& e : Events()) {
      EXPECT_EQ(e.component, "database");
      EXPECT_EQ(e.level, "info");
    }
    EXPECT_EQ(Stored(), c.stored);
    EXPECT_EQ(DownloadLines(out), "");
    // One request means that the body was accepted at once, even "null" or a list with garbage
    // behind it.
    EXPECT_EQ(Requests().size(), 1u);
  }
}

TEST_F(Download, GivesTheReceivedListInItsOrder) {
  // The ids are deliberately out of sorted order, and the missing fields must come back empty.
  Reply(200, R"([{"id":"z","host":"h1"},{"id":"m","host":"h2"}])");
  auto result = Run();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, (std::vector<Target>{{"z", "", "h1", "", ""}, {"m", "", "h2", "", ""}}));
}

TEST_F(Download, UndecodableBodyLeavesTheStoreAsItWas) {
  // Each body fails in its own way: a number as port, an object in place of the list, a string in
  // place of a target, nothing at all, and a text that breaks off.
  for (const std::string body : {R"([{"id":"a","type":"port","host":"10.0.0.1","port":443}])",
                                 R"({"id":"a"})", R"(["a"])", "", "[{\"id\":"}) {
    SCOPED_TRACE(body);
    StoreTargets(kAB);
    Reset();
    Reply(200, body);
    // The second copy is for the retry. Without it the retry would get the fallback's empty list,
    // succeed and remove both targets.
    Reply(200, body);
    auto result = Run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "failed to fetch targets after 2 attempts");
    const auto events = Events();
    // Failure, retry notice, failure: the second failure is not followed by another notice.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].message, "Failed to decode targets response");
    EXPECT_EQ(events[0].component, "download");
    EXPECT_EQ(events[0].level, "error");
    EXPECT_FALSE(events[0].metadata.empty());
    EXPECT_EQ(events[1].message, "Retrying target fetch");
    EXPECT_EQ(events[2].message, "Failed to decode targets response");
    EXPECT_EQ(Stored(), kAB);
  }
}

TEST_F(Download, OtherStatusesThan200FailBothAttempts) {
  // 201 and 204 are successes in HTTP, yet only 200 counts as an answer here.
  for (const int status : {201, 204, 404, 500}) {
    SCOPED_TRACE(status);
    StoreTargets(kAB);
    Reset();
    Reply(status, "[]");
    Reply(status, "[]");
    auto [result, out] = RunCapturing();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "failed to fetch targets after 2 attempts");
    const std::string get_status = "GetStatus " + std::to_string(status);
    EXPECT_THAT(EventTexts(), ElementsAre(Pair("Failed to fetch targets", get_status),
                                          Pair("Retrying target fetch", "Attempt 1, backoff 5ms"),
                                          Pair("Failed to fetch targets", get_status)));
    const auto events = Events();
    EXPECT_EQ(events[0].level, "error");
    EXPECT_EQ(events[1].level, "warn");
    for (const auto& e : events) EXPECT_EQ(e.component, "download");
    EXPECT_EQ(Stored(), kAB);
    EXPECT_EQ(Requests().size(), 2u);
    // The first failure of a status-only outage writes its line; later ones stay silent.
    if (status == 201) {
      // 201 has to stay first in the list: the flag is clear only for the first failure, and
      // nothing in the loop succeeds to clear it again.
      EXPECT_THAT(out, HasSubstr("Failed to fetch targets after 2 attempts"));
    } else {
      EXPECT_EQ(DownloadLines(out), "");
    }
  }
}

// The retry succeeds, so the pass counts as good. Target a arrives just as it is stored and gets
// no event; b is missing from the list and is removed.
TEST_F(Download, ABadStatusThenAListReconcilesAndWritesNoTextLog) {
  StoreTargets(kAB);
  Reply(500, "oops");
  Reply(200, R"([{"id":"a","type":"ping","host":"10.0.0.1"}])");
  auto [result, out] = RunCapturing();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(DownloadLines(out), "");
  EXPECT_THAT(EventTexts(), ElementsAre(Pair("Failed to fetch targets", "GetStatus 500"),
                                        Pair("Retrying target fetch", "Attempt 1, backoff 5ms"),
                                        Pair("Removed target", "Target ID: b")));
  // The flag stayed clear: a later transport failure still writes its line.
  collector_.base_url = "http://127.0.0.1:" + std::to_string(netio::testing::ClosedPort());
  auto [failed, failed_out] = RunCapturing();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed_out, HasSubstr("Failed to dowload targets"));
}

TEST_F(Download, SendsTheSerialNumberAndTheSignature) {
  auto result = Run();
  ASSERT_TRUE(result) << result.error().message();
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/agent/targets");
  auto header = [&](std::string_view name) {
    // httplib compares header names without regard to case, so the spelling on the wire does not
    // matter.
    auto it = requests[0].headers.find(std::string(name));
    // The marker tells an absent header from an empty one.
    return it == requests[0].headers.end() ? std::string("<missing>") : it->second;
  };
  EXPECT_EQ(header("SerialNo"), kSerial);
  // Only presence is checked, not whether the signature values are correct.
  for (const std::string_view name : storetest::kSignatureHeaders) {
    EXPECT_NE(header(name), "<missing>") << name;
    EXPECT_NE(header(name), "") << name;
  }
}

// Three failing passes are followed by two good ones. The failure line must come once, the
// restored line once, and the last pass must stay silent.
TEST_F(Download, AnOutageWritesOneLineAndItsEndAnother) {
  StoreTargets(kAB);
  const std::string up = collector_.base_url;
  collector_.base_url = "http://127.0.0.1:" + std::to_string(netio::testing::ClosedPort());

  std::string out;
  for (int pass = 0; pass < 3; ++pass) {
    auto [result, pass_out] = RunCapturing();
    ASSERT_FALSE(result);
    // When no connection is made the error itself comes back, unlike a bad status, which ends in
    // the count of attempts.
    EXPECT_THAT(result.error().message(), Not(HasSubstr("after 2 attempts")));
    out += pass_out;
  }
  // Two attempts per pass, each with its event; one text-log line for the whole outage.
  const auto events = Events();
  // Three passes with a failure, a retry notice and a second failure each make nine events.
  ASSERT_EQ(events.size(), 9u);
  EXPECT_EQ(events[0].message, "Failed to fetch targets");
  EXPECT_FALSE(events[0].metadata.empty());
  EXPECT_EQ(events[1].message, "Retrying target fetch");
  EXPECT_EQ(events[1].metadata, "Attempt 1, backoff 5ms");
  EXPECT_EQ(events[2].message, "Failed to fetch targets");
  auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    // The search resumes one character after each hit, until find reports none.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(out, "Failed to dowload targets"), 1) << out;
  EXPECT_EQ(count(out, "restored"), 0) << out;
  EXPECT_EQ(Stored(), kAB);

  collector_.base_url = up;
  Reply(200, "[]");
  auto [restored, restored_out] = RunCapturing();
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(count(restored_out, "Targets download restored"), 1) << restored_out;
  // The answer that ends the outage is an empty list, so the targets kept through the outage are
  // now removed.
  EXPECT_EQ(Stored(), std::vector<Target>{});

  // Nothing is queued for this pass, so the fallback answers it.
  auto [again, again_out] = RunCapturing();
  ASSERT_TRUE(again);
  EXPECT_EQ(DownloadLines(again_out), "");
}

TEST_F(Download, EndsDuringTheRetryPauseWithTheContextError) {
  // Far longer than the 100 ms limit below, so the context ends during the pause, after the first
  // attempt got its 500.
  timings_.retry_pause = 10s;
  Reply(500, "");
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), 100ms);
  auto result = RunOn<Result<std::vector<Target>>>(
      loop_, [&]() { return engine::Download(ctx, kSerial, store_, collector_, timings_); });
  // Called only after the download has ended, so the error checked below comes from the deadline
  // and not from this call.
  cancel();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context deadline exceeded");
  // The second attempt was never sent.
  EXPECT_EQ(Requests().size(), 1u);
}

}  // namespace
}  // namespace nimbora::engine
