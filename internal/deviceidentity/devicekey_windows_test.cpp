// The CNG device key against the stand-in ncrypt.dll (ncrypt_standin/), which the Windows test
// runner installs in its Wine prefix: keys live as files under a folder of each test, and the
// environment picks the providers present and the faults.

#include <windows.h>
// bcrypt.h builds on the types of windows.h.
#include <bcrypt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal/deviceidentity/devicekey.h"
#include "internal/deviceidentity/testing/test_support.h"
#include "internal/shared/testing/scoped_env_testing.h"

namespace nimbora::deviceidentity {
namespace {

namespace fs = std::filesystem;

constexpr char kPlatform[] = "Microsoft Platform Crypto Provider";
constexpr char kSoftware[] = "Microsoft Software Key Storage Provider";
constexpr char kNoTpm[] = "CNG security status 0x80090030";   // NTE_DEVICE_NOT_READY
constexpr char kExists[] = "CNG security status 0x8009000F";  // NTE_EXISTS

class CngKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("nimbora-cng-" + std::to_string(random()));
    fs::create_directories(dir_);
    env_.Set("NIMBORA_NCRYPT_STANDIN_DIR", dir_.string());
    Providers("software");
    Faults("");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void Providers(const std::string& present) {
    env_.Set("NIMBORA_NCRYPT_STANDIN_PROVIDERS", present);
  }
  void Faults(const std::string& faults) { env_.Set("NIMBORA_NCRYPT_STANDIN_FAULTS", faults); }
  fs::path KeyFile(const char* provider) const {
    return dir_ / provider / "machine" / "NimboraProbeIdentity.key";
  }

  // The key identifier of the loaded key, after checking that it signs verifiably.
  std::string LoadAndSign() {
    auto key = LoadOrCreate(dir_.string());
    EXPECT_TRUE(key) << key.error().message();
    if (!key) return {};
    auto der = PublicKeyDER(**key);
    EXPECT_TRUE(der);
    if (!der) return {};
    EXPECT_EQ(der->size(), 91u);
    const std::string message = "GET\n/v1/agent/targets\n";
    auto signature = (*key)->SignDigest(Sha256(message));
    EXPECT_TRUE(signature) << signature.error().message();
    if (signature) {
      EXPECT_EQ(signature->size(), 64u);
      EXPECT_TRUE(testing::VerifyRawSignature(*der, message, *signature));
    }
    EXPECT_TRUE((*key)->Close());
    return KeyID(*der);
  }

  std::string LoadError() {
    auto key = LoadOrCreate(dir_.string());
    EXPECT_FALSE(key);
    return key ? std::string() : key.error().message();
  }

  static std::string BothCreationsFailed(const std::string& platform, const std::string& software) {
    return "create Windows device identity key: " + std::string(kPlatform) + ": " + platform +
           "\n" + kSoftware + ": " + software;
  }

  fs::path dir_;
  shared::testing::ScopedEnv env_;
};

TEST_F(CngKeyTest, WithoutTpmTheKeyIsCreatedInTheSoftwareProviderAndFoundAgain) {
  const std::string id = LoadAndSign();
  EXPECT_EQ(id.size(), 43u);
  EXPECT_TRUE(fs::exists(KeyFile("software")));
  EXPECT_FALSE(fs::exists(KeyFile("platform")));
  EXPECT_EQ(LoadAndSign(), id);
}

TEST_F(CngKeyTest, TheTpmProviderIsPreferredWhereItWorks) {
  Providers("platform,software");
  const std::string id = LoadAndSign();
  EXPECT_TRUE(fs::exists(KeyFile("platform")));
  EXPECT_FALSE(fs::exists(KeyFile("software")));
  EXPECT_EQ(LoadAndSign(), id);
}

TEST_F(CngKeyTest, AKeyInTheSoftwareProviderIsUsedRatherThanANewOneInTheTpm) {
  const std::string id = LoadAndSign();
  Providers("platform,software");
  EXPECT_EQ(LoadAndSign(), id);
  EXPECT_FALSE(fs::exists(KeyFile("platform")));
}

TEST_F(CngKeyTest, AFailingTpmOpenAndCreateFallBackToTheSoftwareProvider) {
  Providers("platform,software");
  Faults("NCryptOpenKey@platform=80090030,NCryptCreatePersistedKey@platform=80090030");
  LoadAndSign();
  EXPECT_TRUE(fs::exists(KeyFile("software")));
}

// A key of our name that cannot be used is never replaced: a new key would be a new identity.
TEST_F(CngKeyTest, AnUnusableKeyIsReportedAndKept) {
  const std::string corrupt = "not a key blob";
  // A P-384 key under our name: readable, but not the device key.
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_KEY_HANDLE p384 = nullptr;
  ULONG size = 0;
  ASSERT_TRUE(BCRYPT_SUCCESS(
      BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_ECDSA_P384_ALGORITHM, nullptr, 0)));
  ASSERT_TRUE(BCRYPT_SUCCESS(BCryptGenerateKeyPair(algorithm, &p384, 384, 0)));
  ASSERT_TRUE(BCRYPT_SUCCESS(BCryptFinalizeKeyPair(p384, 0)));
  ASSERT_TRUE(
      BCRYPT_SUCCESS(BCryptExportKey(p384, nullptr, BCRYPT_ECCPRIVATE_BLOB, nullptr, 0, &size, 0)));
  std::string foreign(size, '\0');
  ASSERT_TRUE(
      BCRYPT_SUCCESS(BCryptExportKey(p384, nullptr, BCRYPT_ECCPRIVATE_BLOB,
                                     reinterpret_cast<PUCHAR>(foreign.data()), size, &size, 0)));
  BCryptDestroyKey(p384);
  BCryptCloseAlgorithmProvider(algorithm, 0);

  for (const std::string& contents : {corrupt, foreign}) {
    SCOPED_TRACE(contents == corrupt ? "corrupt" : "P-384");
    fs::create_directories(KeyFile("software").parent_path());
    std::ofstream(KeyFile("software"), std::ios::binary) << contents;
    EXPECT_EQ(LoadError(), BothCreationsFailed(kNoTpm, kExists));
    std::ifstream in(KeyFile("software"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), contents);
  }
}

TEST_F(CngKeyTest, WhatTheProviderHandsBackIsChecked) {
  const struct {
    const char* fault;
    std::string error;
  } cases[] = {
      {"public-blob-size=71", "unexpected ECDSA P-256 public key blob size 71"},
      {"public-blob-size=104", "unexpected ECDSA P-256 public key blob size 104"},
      {"public-blob-magic", "invalid ECDSA P-256 public key blob"},
      {"public-blob-off-curve", "CNG public key is not on P-256 curve"},
      {"NCryptExportKey=80090027", "CNG security status 0x80090027"},
      {"NCryptFinalizeKey=80090009", "CNG security status 0x80090009"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Faults(c.fault);
    EXPECT_EQ(LoadError(), BothCreationsFailed(kNoTpm, c.error));
    // A key that was made but then failed its checks stays; the next load reports it again.
    std::error_code ignored;
    fs::remove(KeyFile("software"), ignored);
  }
}

TEST_F(CngKeyTest, SigningFailuresAndDigestLengths) {
  auto key = LoadOrCreate(dir_.string());
  ASSERT_TRUE(key) << key.error().message();
  const Sha256Digest digest = Sha256(std::string_view("body"));
  const struct {
    const char* fault;
    std::size_t digest_size;
    std::string error;
  } cases[] = {
      {"signature-size=70", 32, "unexpected ECDSA P-256 signature size 70"},
      {"signature-size=63", 32, "unexpected ECDSA P-256 signature size 63"},
      {"NCryptSignHash=80090027", 32, "CNG security status 0x80090027"},
      // The length is checked before the provider is asked, so its fault never shows.
      {"NCryptSignHash=80090027", 31, "CNG ECDSA P-256 requires a 32-byte digest, got 31"},
      {"NCryptSignHash=80090027", 33, "CNG ECDSA P-256 requires a 32-byte digest, got 33"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Faults(c.fault);
    std::vector<std::uint8_t> input(digest.begin(), digest.end());
    input.resize(c.digest_size, 0x01);
    auto signature = (*key)->SignDigest(input);
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error().message(), c.error);
  }
  EXPECT_TRUE((*key)->Close());
  EXPECT_TRUE((*key)->Close());
}

TEST_F(CngKeyTest, WithoutAnyProviderBothCreationsAreReported) {
  Faults("NCryptOpenStorageProvider@software=80090017");
  EXPECT_EQ(LoadError(), BothCreationsFailed(kNoTpm, "CNG security status 0x80090017"));
}

}  // namespace
}  // namespace nimbora::deviceidentity
