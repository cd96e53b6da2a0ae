#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/deviceidentity/devicekey.h"
#include "internal/deviceidentity/openssl_util.h"
#include "internal/deviceidentity/testing/test_support.h"

namespace nimbora::deviceidentity {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class KeyDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "nimbora-key-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string KeyPath() const { return (dir_ / "device_key.pem").string(); }
  std::string ReadKeyFile() const {
    std::ifstream in(KeyPath(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void WriteKeyFile(const std::string& text, mode_t mode) const {
    std::ofstream(KeyPath(), std::ios::binary) << text;
    ASSERT_EQ(::chmod(KeyPath().c_str(), mode), 0);
  }
  std::string LoadKeyID() const {
    auto key = LoadOrCreate(dir_.string());
    EXPECT_TRUE(key) << key.error().message();
    if (!key) return {};
    auto der = PublicKeyDER(**key);
    EXPECT_TRUE(der);
    return der ? KeyID(*der) : std::string();
  }

  fs::path dir_;
};

std::string PemOfNewKey(const char* type, const char* param) {
  ossl::PkeyPtr pkey(param ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, param)
                           : EVP_PKEY_Q_keygen(nullptr, nullptr, type, size_t{2048}));
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

TEST_F(KeyDirTest, CreatesOwnerOnlyPkcs8FileOnceAndReusesIt) {
  auto key = LoadOrCreate(dir_.string());
  ASSERT_TRUE(key) << key.error().message();
  auto der = PublicKeyDER(**key);
  ASSERT_TRUE(der);
  EXPECT_EQ(der->size(), 91u);
  const std::string id = KeyID(*der);
  EXPECT_EQ(id.size(), 43u);
  const PublicKey pub = (*key)->Public();
  ASSERT_TRUE((*key)->Close());

  struct stat st {};
  ASSERT_EQ(::stat(KeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string pem = ReadKeyFile();
  EXPECT_THAT(pem, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  // Only the key file: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // The DER encoding agrees with OpenSSL's own encoding of the stored key.
  ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  ossl::PkeyPtr stored(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(stored);
  unsigned char* openssl_der = nullptr;
  const int openssl_len = i2d_PUBKEY(stored.get(), &openssl_der);
  EXPECT_EQ(Bytes(openssl_der, openssl_der + openssl_len), *der);
  OPENSSL_free(openssl_der);

  auto again = LoadOrCreate(dir_.string());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->Public(), pub);
  EXPECT_EQ(KeyID(*PublicKeyDER(**again)), id);
  EXPECT_EQ(ReadKeyFile(), pem);
}

TEST_F(KeyDirTest, CreatesMissingDataDirectory) {
  const fs::path nested = dir_ / "a" / "b";
  auto key = LoadOrCreate(nested.string());
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_TRUE(fs::exists(nested / "device_key.pem"));
}

TEST_F(KeyDirTest, RawSignaturesVerifyAgainstThePublicKey) {
  auto key = LoadOrCreate(dir_.string());
  ASSERT_TRUE(key);
  const Bytes der = *PublicKeyDER(**key);
  // Many signatures, so that halves with leading zero bytes (left padding) come up too.
  for (int i = 0; i < 64; ++i) {
    const std::string message = "message " + std::to_string(i);
    auto sig = (*key)->SignDigest(Sha256(message));
    ASSERT_TRUE(sig) << sig.error().message();
    ASSERT_EQ(sig->size(), 64u);
    EXPECT_TRUE(testing::VerifyRawSignature(der, message, *sig)) << i;
    EXPECT_FALSE(testing::VerifyRawSignature(der, message + "!", *sig)) << i;
  }
}

TEST_F(KeyDirTest, DigestMustBe32Bytes) {
  auto key = LoadOrCreate(dir_.string());
  ASSERT_TRUE(key);
  for (std::size_t size : {0u, 31u, 33u, 64u}) {
    auto sig = (*key)->SignDigest(Bytes(size, 1));
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error().message(),
              "ECDSA P-256 requires a 32-byte digest, got " + std::to_string(size));
  }
}

TEST_F(KeyDirTest, CloseTwiceIsHarmlessAndAClosedKeyDoesNotSign) {
  auto key = LoadOrCreate(dir_.string());
  ASSERT_TRUE(key);
  EXPECT_TRUE((*key)->Close());
  EXPECT_TRUE((*key)->Close());
  EXPECT_EQ((*key)->Public(), PublicKey{});
  auto sig = (*key)->SignDigest(Bytes(32, 0));
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().message(), "device key is closed");
}

// A DER element; lengths up to 255 bytes are all these keys need.
Bytes Tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() >= 0x80) out.push_back(0x81);
  out.push_back(static_cast<std::uint8_t>(content.size()));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::string PemOf(const Bytes& der, const std::string& eol) {
  std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
  base64.resize(static_cast<std::size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(base64.data()), der.data(), static_cast<int>(der.size()))));
  std::string pem = "-----BEGIN PRIVATE KEY-----" + eol;
  for (std::size_t i = 0; i < base64.size(); i += 64) pem += base64.substr(i, 64) + eol;
  return pem + "-----END PRIVATE KEY-----" + eol;
}

// A fresh P-256 key as raw scalar and uncompressed point.
struct RawKey {
  Bytes scalar;
  Bytes point;
};

RawKey NewRawKey() {
  ossl::PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  BIGNUM* d = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  ossl::BnPtr d_owner(d);
  RawKey key{Bytes(32), Bytes(65)};
  EXPECT_EQ(BN_bn2binpad(d, key.scalar.data(), 32), 32);
  std::size_t point_len = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, key.point.data(),
                                            key.point.size(), &point_len),
            1);
  EXPECT_EQ(point_len, 65u);
  return key;
}

// PKCS#8 around an ECPrivateKey, with or without the optional curve and public key inside.
Bytes Pkcs8(const Bytes& scalar, bool inner_curve, const Bytes* point) {
  const Bytes curve = Tlv(0x06, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07});
  Bytes ec_key = Join({Tlv(0x02, {0x01}), Tlv(0x04, scalar)});
  if (inner_curve) ec_key = Join({ec_key, Tlv(0xa0, curve)});
  if (point != nullptr) ec_key = Join({ec_key, Tlv(0xa1, Tlv(0x03, Join({{0x00}, *point})))});
  const Bytes algorithm =
      Tlv(0x30, Join({Tlv(0x06, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01}), curve}));
  return Tlv(0x30, Join({Tlv(0x02, {0x00}), algorithm, Tlv(0x04, Tlv(0x30, ec_key))}));
}

// Every layout a PKCS#8 writer may choose loads as the same key, whichever way it is decoded;
// a public key that does not belong to the scalar is refused.
TEST_F(KeyDirTest, Pkcs8LayoutsLoadAndAMismatchedPublicKeyIsRefused) {
  const RawKey key = NewRawKey();
  const RawKey other = NewRawKey();
  const Bytes zero(32, 0);
  struct Case {
    std::string name;
    std::string pem;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"as written here", PemOf(Pkcs8(key.scalar, false, &key.point), "\n"), true},
      {"without public key", PemOf(Pkcs8(key.scalar, false, nullptr), "\n"), true},
      {"with curve inside", PemOf(Pkcs8(key.scalar, true, &key.point), "\n"), true},
      {"CRLF lines", PemOf(Pkcs8(key.scalar, false, &key.point), "\r\n"), true},
      {"public key of another key", PemOf(Pkcs8(key.scalar, false, &other.point), "\n"), false},
      {"zero scalar", PemOf(Pkcs8(zero, false, nullptr), "\n"), false},
  };
  PublicKey expected;
  std::copy(key.point.begin() + 1, key.point.begin() + 33, expected.x.begin());
  std::copy(key.point.begin() + 33, key.point.end(), expected.y.begin());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteKeyFile(c.pem, 0600);
    auto loaded = LoadOrCreate(dir_.string());
    if (!c.loads) {
      ASSERT_FALSE(loaded);
      EXPECT_THAT(loaded.error().message(), HasSubstr("holds an inconsistent ECDSA P-256 key"));
      EXPECT_EQ(ReadKeyFile(), c.pem);
    } else {
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ((*loaded)->Public(), expected);
      auto sig = (*loaded)->SignDigest(Sha256("layout"));
      ASSERT_TRUE(sig) << sig.error().message();
      EXPECT_TRUE(testing::VerifyRawSignature(*PublicKeyDER(**loaded), "layout", *sig));
    }
    fs::remove(KeyPath());
  }
}

TEST_F(KeyDirTest, UnusableKeyFileIsReportedAndNeverReplaced) {
  const std::string good = PemOfNewKey("EC", "P-256");
  struct Case {
    std::string name;
    std::string text;
    mode_t mode;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"group readable", good, 0640, "is accessible by group or others (mode 0640)"},
      {"others writable", good, 0602, "is accessible by group or others (mode 0602)"},
      {"garbage", "not a key at all\n", 0600, "does not hold a valid PKCS#8 PEM private key"},
      {"truncated", good.substr(0, good.size() / 2), 0600,
       "does not hold a valid PKCS#8 PEM private key"},
      {"empty", "", 0600, "does not hold a valid PKCS#8 PEM private key"},
      {"other curve", PemOfNewKey("EC", "P-384"), 0600, "does not hold an ECDSA P-256 key"},
      {"rsa", PemOfNewKey("RSA", nullptr), 0600, "does not hold an ECDSA P-256 key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteKeyFile(c.text, c.mode);
    auto key = LoadOrCreate(dir_.string());
    ASSERT_FALSE(key);
    EXPECT_THAT(key.error().message(), HasSubstr(KeyPath()));
    EXPECT_THAT(key.error().message(), HasSubstr(c.expected));
    // No key material in the message, whatever the file held.
    EXPECT_THAT(key.error().message(), ::testing::Not(HasSubstr("BEGIN")));
    EXPECT_EQ(ReadKeyFile(), c.text);
    fs::remove(KeyPath());
  }
}

TEST_F(KeyDirTest, SymbolicLinkDirectoryAndFifoAreRefused) {
  const fs::path elsewhere = dir_ / "elsewhere.pem";
  std::ofstream(elsewhere) << PemOfNewKey("EC", "P-256");
  fs::permissions(elsewhere, fs::perms(0600), fs::perm_options::replace);
  fs::create_symlink(elsewhere, KeyPath());
  auto key = LoadOrCreate(dir_.string());
  ASSERT_FALSE(key);
  EXPECT_THAT(key.error().message(), HasSubstr("is a symbolic link"));

  fs::remove(KeyPath());
  fs::create_directory(KeyPath());
  key = LoadOrCreate(dir_.string());
  ASSERT_FALSE(key);
  EXPECT_THAT(key.error().message(), HasSubstr("is not a regular file"));

  // Nothing ever writes to it: the load must not wait for a writer.
  fs::remove(KeyPath());
  ASSERT_EQ(::mkfifo(KeyPath().c_str(), 0600), 0);
  key = LoadOrCreate(dir_.string());
  ASSERT_FALSE(key);
  EXPECT_THAT(key.error().message(), HasSubstr("is not a regular file"));
  EXPECT_TRUE(fs::is_fifo(KeyPath())) << "left as it was";
}

TEST_F(KeyDirTest, UnreadableKeyFileIsReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  WriteKeyFile(PemOfNewKey("EC", "P-256"), 0200);
  auto key = LoadOrCreate(dir_.string());
  ASSERT_FALSE(key);
  EXPECT_THAT(key.error().message(), HasSubstr("open device key file"));
}

TEST_F(KeyDirTest, ConcurrentFirstUsesAgreeOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { ids[i] = LoadKeyID(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(ids[0].size(), 43u);
  EXPECT_EQ(LoadKeyID(), ids[0]);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace nimbora::deviceidentity
