#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/deviceidentity/encoding.h"
#include "internal/deviceidentity/request.h"
#include "internal/deviceidentity/testing/test_support.h"
#include "internal/engine/cloud/request_auth.h"
#include "internal/engine/store/testing/store_test_util.h"
#include "internal/shared/testing/scoped_env_testing.h"

namespace nimbora::engine {
namespace {

namespace fs = std::filesystem;
namespace di = nimbora::deviceidentity;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Points the agent's data folder at a fresh temporary folder for one test.
class RequestAuthTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Set("ProgramData", root_.string()); }

  fs::path KeyPath() const { return root_ / "Nimbora" / "device_key.pem"; }

  static netio::HttpRequest NewRequest() {
    netio::HttpRequest request{.method = "POST",
                               .url = "https://127.0.0.1:8443/v1/agent/callhome",
                               .headers = {},
                               .body = "{\"serialNo\":\"ABCDE12345\"}"};
    request.SetHeader("Content-Type", "application/json");
    request.SetHeader("SerialNo", "ABCDE12345");
    return request;
  }

  storetest::TempDir dir_;
  const fs::path root_ = dir_.path();
  shared::testing::ScopedEnv env_;
};

TEST_F(RequestAuthTest, SignsWithThePersistentKeyAtTheCurrentTime) {
  netio::HttpRequest first = NewRequest();
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(signProbeRequest(first, first.body, "ABCDE12345"));
  const auto after = std::chrono::system_clock::now();

  const std::string key_id = *first.Header("X-Probe-Key-ID");
  const auto der = di::DecodeBase64URL(*first.Header("X-Probe-Public-Key"));
  ASSERT_TRUE(der);
  EXPECT_EQ(der->size(), 91u);
  EXPECT_EQ(di::KeyID(*der), key_id);
  const std::string timestamp = *first.Header("X-Probe-Timestamp");
  const auto seconds = [](auto t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(std::stoll(timestamp), seconds(before));
  EXPECT_LE(std::stoll(timestamp), seconds(after));

  const std::string canonical =
      di::CanonicalRequest("POST", "/v1/agent/callhome", "ABCDE12345", key_id, timestamp,
                           *first.Header("X-Probe-Request-ID"), first.body);
  const auto sig = di::DecodeBase64URL(*first.Header("X-Probe-Signature"));
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 64u);
  EXPECT_TRUE(di::testing::VerifyRawSignature(*der, canonical, *sig));

  // The key lives in the data folder, owner-only, and the next request finds the same one.
  ASSERT_TRUE(fs::exists(KeyPath()));
  EXPECT_EQ(fs::status(KeyPath()).permissions() & fs::perms::all, fs::perms(0600));
  netio::HttpRequest second = NewRequest();
  ASSERT_TRUE(signProbeRequest(second, second.body, "ABCDE12345"));
  EXPECT_EQ(*second.Header("X-Probe-Key-ID"), key_id);
  EXPECT_EQ(*second.Header("X-Probe-Public-Key"), *first.Header("X-Probe-Public-Key"));
  EXPECT_NE(*second.Header("X-Probe-Request-ID"), *first.Header("X-Probe-Request-ID"));
  EXPECT_NE(*second.Header("X-Probe-Signature"), *first.Header("X-Probe-Signature"));
}

TEST_F(RequestAuthTest, UnusableKeyFailsAsLoadProbeIdentityAndSetsNoHeader) {
  struct Case {
    const char* name;
    const char* text;
    fs::perms mode;
    const char* cause;
  };
  const Case cases[] = {
      {"corrupt", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", fs::perms(0600),
       "does not hold a valid PKCS#8 PEM private key"},
      {"group readable", "whatever", fs::perms(0640), "accessible by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(KeyPath().parent_path());
    std::ofstream(KeyPath()) << c.text;
    fs::permissions(KeyPath(), c.mode, fs::perm_options::replace);

    netio::HttpRequest request = NewRequest();
    const auto headers_before = request.headers;
    auto result = signProbeRequest(request, request.body, "ABCDE12345");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), StartsWith("load probe identity: device key file "));
    EXPECT_THAT(result.error().message(), HasSubstr(c.cause));
    EXPECT_EQ(request.headers, headers_before);
    fs::remove(KeyPath());
  }
}

}  // namespace
}  // namespace nimbora::engine
