// The three signed exchanges (call home, target download, metric upload), pass after pass,
// against a TLS collector on loopback that closes idle connections after a few seconds as
// servers do, with its close alert left unread in the pooled connection.

#include "internal/engine/cloud/collector.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/engine/cloud/metric.h"
#include "internal/engine/cloud/probe.h"
#include "internal/engine/cloud/registration.h"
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
using netio::testing::MakeCert;
using netio::testing::TempFile;

Result<platform::HostFacts> Machine() {
  platform::HostFacts facts;
  facts.os = "linux";
  facts.architecture = "x86_64";
  facts.hostname = "probe-host";
  return facts;
}

struct Seen {
  std::string path;
  std::string request_id;
  int client_port = 0;  // tells the connections apart
};

class IdleClosingCollector : public testing::Test {
 protected:
  // Starts the collector, closing connections that idled for `idle`.
  void StartCollector(std::chrono::seconds idle) {
    server_ = std::make_unique<LoopbackServer>(
        std::make_unique<httplib::SSLServer>(leaf_.cert.get(), leaf_.key.get()));
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.path, req.get_header_value("X-Probe-Request-ID"), req.remote_port});
      res.status = 200;
      if (req.path == "/v1/agent/targets") res.set_content("[]", "application/json");
    };
    (**server_).Post("/v1/agent/callhome", record);
    (**server_).Get("/v1/agent/targets", record);
    (**server_).Post("/v1/agent/metrics", record);
    (**server_).set_keep_alive_timeout(static_cast<time_t>(idle.count()));
    server_->Start();
    collector_.base_url = fmt::format("https://127.0.0.1:{}", server_->port());
    collector_.ca_file = ca_file_.path();
  }

  void SetUp() override {
    env_.Set("ProgramData", dir_.File("programdata"));
    store_ = OpenIn(dir_);
    ASSERT_TRUE(store_);
    loop_.Start();
  }
  void TearDown() override {
    loop_.Stop();
    if (server_) server_->Stop();
    setProbeIsRegistered(false);
    setProbeIsConnected(false);
    setProbeSerialNo("");
  }

  void AddMetrics(int n) {
    auto done = store_->RunSync<void>(runtime::Context::Background(), [&](Db& db) -> Result<void> {
      for (int i = 0; i < n; ++i) {
        Metric m;
        m.TargetID = "target-1";
        m.Host = "127.0.0.1";
        m.Status = 1;
        m.TargetType = "port";
        m.Timestamp = shared::UTCNow();
        if (auto r = InsertMetric(db, m); !r) return r;
      }
      return {};
    });
    ASSERT_TRUE(done) << done.error().message();
  }

  // One pass of each exchange, as the workers make them: call home, download, then an upload
  // pass of two batches.
  void Pass() {
    const auto ctx = runtime::Context::Background();
    RunOn<void>(loop_, [&] { return CallHome(ctx, store_, collector_, Machine); });
    ASSERT_TRUE(probeIsRegistered());
    auto received = RunOn<Result<std::vector<Target>>>(
        loop_, [&] { return Download(ctx, probeSerialNo(), store_, collector_, timings_); });
    ASSERT_TRUE(received) << received.error().message();
    AddMetrics(300);
    RunOn<void>(loop_, [&] { return UploadLoop(ctx, store_, collector_, timings_); });
  }

  std::vector<Seen> SeenRequests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Every pass reached the collector once per exchange, with nothing failed on our side.
  void ExpectEveryExchangeAnsweredFirstTime(int passes) {
    const auto seen = SeenRequests();
    std::map<std::string, int> per_path;
    std::set<std::string> ids;
    for (const auto& s : seen) {
      ++per_path[s.path];
      EXPECT_TRUE(ids.insert(s.request_id).second) << "request id seen twice: " << s.request_id;
    }
    EXPECT_EQ(per_path["/v1/agent/callhome"], passes);
    EXPECT_EQ(per_path["/v1/agent/targets"], passes);
    EXPECT_EQ(per_path["/v1/agent/metrics"], 2 * passes);
    for (const auto& e : Events(*store_)) {
      EXPECT_EQ(e.level, "info") << e.component << ": " << e.message << " " << e.metadata;
    }
    EXPECT_EQ(Rows(*store_, "SELECT id FROM metrics").size(), 0u);
  }

  netio::testing::TestCert ca_ = MakeCert("Nimbora Test CA", nullptr, true);
  netio::testing::TestCert leaf_ = MakeCert("127.0.0.1", &ca_, false);
  TempFile ca_file_{ca_.Pem()};
  TempDir dir_;
  shared::testing::ScopedEnv env_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<LoopbackServer> server_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  CollectorSettings collector_;
  Timings timings_;  // the real pauses: batches 2 s apart, a retry 1 s after a failure
  runtime::EventLoop loop_;
};

// The pause before the second pass lets the connection idle past the collector's limit while
// still young enough to be reused: the request meets a closed connection and goes out again,
// signed afresh. The pause before the third is long enough for the connection not to be reused.
TEST_F(IdleClosingCollector, ClosingAfterTwoSecondsFailsNoAttempt) {
  StartCollector(2s);
  Pass();
  std::this_thread::sleep_for(2500ms);
  Pass();
  std::this_thread::sleep_for(3500ms);
  Pass();
  ExpectEveryExchangeAnsweredFirstTime(3);
}

TEST_F(IdleClosingCollector,
       ClosingAfterFiveSecondsFailsNoAttemptAndAnUploadPassKeepsItsConnection) {
  StartCollector(5s);
  Pass();
  std::this_thread::sleep_for(6s);
  Pass();
  ExpectEveryExchangeAnsweredFirstTime(2);
  // Each pass made its exchanges on one connection, a new one after the long pause.
  const auto seen = SeenRequests();
  std::set<int> first, second;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    (i < 4 ? first : second).insert(seen[i].client_port);
  }
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.size(), 1u);
  EXPECT_NE(*first.begin(), *second.begin());
}

}  // namespace
}  // namespace nimbora::engine
