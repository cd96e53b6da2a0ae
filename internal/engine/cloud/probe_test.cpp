// A call home against a loopback collector and a real store, with the machine's facts stood in.

#include "internal/engine/cloud/probe.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/engine/cloud/registration.h"
#include "internal/engine/store/testing/store_test_util.h"
#include "internal/netio/testing/http_client_testing.h"
#include "internal/shared/testing/scoped_env_testing.h"

namespace nimbora::engine {
namespace {

using namespace nimbora::engine::storetest;
using netio::testing::LoopbackServer;

// Host names are bytes the administrator chose, in whatever code page the machine uses.
Result<platform::HostFacts> MachineWithALatin1HostName() {
  platform::HostFacts facts;
  facts.os = "linux";
  facts.architecture = "x86_64";
  facts.hostname = "probe\xff\xfehost";
  return facts;
}

class CallHomeTest : public testing::Test {
 protected:
  void SetUp() override {
    env_.Set("ProgramData", dir_.File("programdata"));
    store_ = OpenIn(dir_);
    ASSERT_TRUE(store_);
    (*server_).Post("/v1/agent/callhome",
                    [this](const httplib::Request& req, httplib::Response& res) {
                      std::lock_guard lock(mu_);
                      bodies_.push_back(req.body);
                      res.status = 200;
                    });
    (*server_).set_keep_alive_max_count(1);
    server_.Start();
    collector_.base_url = server_.Url("");
    loop_.Start();
    setProbeIsRegistered(false);
    setProbeIsConnected(false);
  }
  void TearDown() override {
    loop_.Stop();
    server_.Stop();
    setProbeIsRegistered(false);
    setProbeIsConnected(false);
    setProbeSerialNo("");
  }

  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

  TempDir dir_;
  shared::testing::ScopedEnv env_;
  std::shared_ptr<Store> store_;
  LoopbackServer server_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  CollectorSettings collector_;
  runtime::EventLoop loop_;
};

TEST_F(CallHomeTest, AHostNameThatIsNotUTF8StillRegisters) {
  const auto ctx = runtime::Context::Background();
  RunOn<void>(loop_, [&] { return CallHome(ctx, store_, collector_, MachineWithALatin1HostName); });

  const auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const auto body = nlohmann::json::parse(bodies[0], nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(body.is_discarded()) << bodies[0];
  EXPECT_EQ(body["hostname"], "probe\xEF\xBF\xBD\xEF\xBF\xBDhost");
  EXPECT_EQ(body["os"], "linux");
  EXPECT_EQ(body["architecture"], "x86_64");
  EXPECT_TRUE(probeIsRegistered());
  EXPECT_TRUE(probeIsConnected());
  const auto rows = Rows(*store_, "SELECT is_registered FROM probes");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Str(rows[0][0]), "1");
}

}  // namespace
}  // namespace nimbora::engine
