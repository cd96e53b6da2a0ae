/*
 * Checks the text encodings, the layout of the canonical request and the signing of whole
 * requests. The signing tests create a real key in a temporary directory, rebuild the canonical
 * text from the headers that were set and verify the signature against it. Failures come from
 * FakeKey, which returns a chosen point and signature result, so each failing step can be reached
 * alone.
 */
#include "internal/deviceidentity/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "internal/deviceidentity/encoding.h"
#include "internal/deviceidentity/testing/test_support.h"
#include "internal/shared/ids.h"

namespace nimbora::deviceidentity {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// SHA-256 of empty input in unpadded base64url.
constexpr char kEmptyHash[] = "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU";

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The UUID in the name keeps tests that run at the same time apart. The caller removes the
// directory.
fs::path NewTempDir() {
  fs::path dir = fs::temp_directory_path() / ("nimbora-sign-" + shared::GetUUID());
  fs::create_directories(dir);
  return dir;
}

// The last two cases reach the two characters in which the alphabets differ: fb ff bf splits into
// 62, 63, 62, 63, hence "-_-_", and a lone ff into 63 and 48, hence "_w".
TEST(Base64URLTest, EncodesAndDecodesWithoutPadding) {
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {B(""), ""},
      {B("f"), "Zg"},
      {B("fo"), "Zm8"},
      {B("foo"), "Zm9v"},
      {B("foob"), "Zm9vYg"},
      {B("fooba"), "Zm9vYmE"},
      {B("foobar"), "Zm9vYmFy"},
      {Bytes{0xfb, 0xff, 0xbf}, "-_-_"},
      {Bytes{0xff}, "_w"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(EncodeBase64URL(bytes), text);
    EXPECT_EQ(DecodeBase64URL(text), bytes) << text;
  }
}

// "Z", "Zm 9v" and "Zm9v" with a line feed fail by length, having 1 or 5 characters; "Zh" leaves
// the bits 0001 over; the others hold a character outside the URL alphabet.
TEST(Base64URLTest, DecodeRejectsEverythingButTheOneCanonicalText) {
  for (std::string_view text : {"Zg==", "Zg=", "Z", "Zh", "Zm9=", "+/8A", "Zm 9v", "Zm9v\n"}) {
    EXPECT_FALSE(DecodeBase64URL(text)) << text;
  }
}

// "Z===" has a valid length, but only two "=" are stripped and the third is refused. In "Zm9=" the
// 9 stands for 61, binary 111101, whose last two bits are left over and not zero.
TEST(Base64Test, DecodesPaddedStandardTextAndNothingElse) {
  const std::vector<std::pair<std::string_view, std::optional<Bytes>>> cases = {
      {"", B("")},
      {"Zg==", B("f")},
      {"Zm8=", B("fo")},
      {"Zm9v", B("foo")},
      {"+/+/", Bytes{0xfb, 0xff, 0xbf}},
      {"Zg", std::nullopt},    // padding missing
      {"Zg=", std::nullopt},   // padding short
      {"Z===", std::nullopt},  // more padding than a length can need
      {"Zm9=", std::nullopt},  // unused bits set
      {"Zg==Zg==", std::nullopt},
      {"-_-_", std::nullopt},  // the URL alphabet
      {"Zm9v\n", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(DecodeBase64(text), bytes) << text;
}

// The expected body hash is computed with the same functions as the code under test, so this
// checks the layout; the next test holds the hash itself against a constant.
TEST(CanonicalRequestTest, EightLinesInOrderWithoutTrailingLineFeed) {
  const std::string text =
      CanonicalRequest("post", "/v1/agent/callhome", "ABCDE12345", std::string(43, 'k'),
                       "1785000000", "0b6f5e0c-7a61-4d47-9c1e-2f1c3f6a0d11", "{}");
  EXPECT_EQ(text, "VCUAVNJ-QZWLN-AVQKSZBPG-H3\nPOST\n/v1/agent/callhome\nABCDE12345\n" +
                      std::string(43, 'k') +
                      "\n1785000000\n0b6f5e0c-7a61-4d47-9c1e-2f1c3f6a0d11\n" +
                      EncodeBase64URL(Sha256(std::string_view("{}"))));
}

// Six line feeds follow GET: one ends its own line and five end the empty path, serial, key id,
// timestamp and request id.
TEST(CanonicalRequestTest, EmptyFieldsKeepTheirLinesAndBodyHashIsOfEmptyInput) {
  const std::string text = CanonicalRequest("get", "", "", "", "", "", "");
  EXPECT_EQ(text, std::string("VCUAVNJ-QZWLN-AVQKSZBPG-H3\nGET\n\n\n\n\n\n") + kEmptyHash);
}

TEST(CanonicalRequestTest, FieldsAreTakenUnchanged) {
  // Only the method changes letter case; nothing is trimmed or escaped.
  const std::string text =
      CanonicalRequest("pAtCh", "/a%20b/C", " sn ", "Key", "01", "ID", std::string("\0x", 2));
  // The explicit length 2 is needed because the text starts with a zero byte; without it both
  // bodies would be empty.
  const std::string expected_hash = EncodeBase64URL(Sha256(std::string_view("\0x", 2)));
  EXPECT_EQ(text,
            "VCUAVNJ-QZWLN-AVQKSZBPG-H3\nPATCH\n/a%20b/C\n sn \nKey\n01\nID\n" + expected_hash);
}

// A key whose behaviour a test chooses, for the failure paths.
class FakeKey : public Key {
 public:
  explicit FakeKey(PublicKey pub, Result<Bytes> sig) : pub_(pub), sig_(std::move(sig)) {}
  Result<void> Close() override { return {}; }
  PublicKey Public() const override { return pub_; }
  // Ignores the digest and gives the same result on every call.
  Result<Bytes> SignDigest(std::span<const std::uint8_t>) override { return sig_; }

 private:
  PublicKey pub_;
  Result<Bytes> sig_;
};

class SignRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = NewTempDir();
    auto key = LoadOrCreate(dir_.string());
    // A fatal failure here skips the test body, but TearDown still runs and removes the directory.
    ASSERT_TRUE(key) << key.error().message();
    key_ = std::move(*key);
    der_ = *PublicKeyDER(*key_);
  }
  void TearDown() override {
    key_.reset();
    fs::remove_all(dir_);
  }

  static shared::Instant At(std::int64_t unix_seconds, std::int64_t extra_nanos = 0) {
    return shared::Instant{shared::SysNanos(std::chrono::seconds(unix_seconds) +
                                            std::chrono::nanoseconds(extra_nanos)),
                           std::chrono::seconds(0)};
  }

  static std::vector<std::string> HeaderNames(const netio::HttpRequest& r) {
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.first);
    return names;
  }

  fs::path dir_;
  std::unique_ptr<Key> key_;
  Bytes der_;
};

TEST_F(SignRequestTest, SetsTheFiveHeadersAndTheSignatureVerifies) {
  struct Case {
    std::string method;
    std::string url;
    std::string body;
    std::string path;  // line 3 as expected
  };
  // The last two URLs have no path: one ends after the host, and in the other the authority, user
  // and port included, runs up to the "?".
  const std::vector<Case> cases = {
      {"POST", "https://collector.example:8443/v1/agent/callhome", "{\"a\":1}",
       "/v1/agent/callhome"},
      {"GET", "https://collector.example/v1/agent/targets?x=1#frag", "", "/v1/agent/targets"},
      {"post", "https://h/v1/a%20b/c%2Fd?q=%20", "x", "/v1/a%20b/c%2Fd"},
      {"GET", "https://h", "", ""},
      {"GET", "https://user@h:1?x", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The request's own body stays empty while c.body is signed, which shows that only the
    // argument counts.
    netio::HttpRequest request{.method = c.method, .url = c.url, .headers = {}, .body = ""};
    request.SetHeader("SerialNo", "ABCDE12345");
    // One nanosecond short of the next second: rounding up would give 1785000001.
    ASSERT_TRUE(SignRequest(request, c.body, "ABCDE12345", *key_, At(1785000000, 999999999)));

    EXPECT_THAT(HeaderNames(request),
                ElementsAre("SerialNo", "X-Probe-Key-ID", "X-Probe-Public-Key", "X-Probe-Timestamp",
                            "X-Probe-Request-ID", "X-Probe-Signature"));
    const std::string key_id = *request.Header("X-Probe-Key-ID");
    const std::string public_key = *request.Header("X-Probe-Public-Key");
    const std::string request_id = *request.Header("X-Probe-Request-ID");
    const std::string signature = *request.Header("X-Probe-Signature");
    // 43 characters are 32 bytes without padding; below, 122 are the 91 bytes of the encoded key
    // and 86 the 64 of the raw signature.
    EXPECT_EQ(key_id.size(), 43u);
    EXPECT_EQ(key_id, KeyID(der_));
    EXPECT_EQ(public_key.size(), 122u);
    EXPECT_EQ(DecodeBase64URL(public_key), der_);
    EXPECT_EQ(*request.Header("X-Probe-Timestamp"), "1785000000");
    EXPECT_TRUE(std::regex_match(
        request_id,
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(signature.size(), 86u);

    // Key id and request id are taken from the headers, as a receiver would do, so a header that
    // differs from the signed value fails the verification.
    const std::string canonical =
        CanonicalRequest(c.method, c.path, "ABCDE12345", key_id, "1785000000", request_id, c.body);
    auto raw = DecodeBase64URL(signature);
    ASSERT_TRUE(raw);
    EXPECT_TRUE(testing::VerifyRawSignature(der_, canonical, *raw));
    // The request itself is left as the caller built it.
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.body, "");
  }
}

TEST_F(SignRequestTest, TwoSigningsDifferInTimeRequestIdAndSignatureOnly) {
  netio::HttpRequest first{
      .method = "GET", .url = "https://h/v1/agent/targets", .headers = {}, .body = ""};
  netio::HttpRequest second = first;
  ASSERT_TRUE(SignRequest(first, "", "SN", *key_, At(1785000000)));
  // A whole second later, because a smaller step could leave the timestamps equal.
  ASSERT_TRUE(SignRequest(second, "", "SN", *key_, At(1785000001)));
  EXPECT_EQ(*first.Header("X-Probe-Key-ID"), *second.Header("X-Probe-Key-ID"));
  EXPECT_EQ(*first.Header("X-Probe-Public-Key"), *second.Header("X-Probe-Public-Key"));
  EXPECT_NE(*first.Header("X-Probe-Timestamp"), *second.Header("X-Probe-Timestamp"));
  EXPECT_NE(*first.Header("X-Probe-Request-ID"), *second.Header("X-Probe-Request-ID"));
  EXPECT_NE(*first.Header("X-Probe-Signature"), *second.Header("X-Probe-Signature"));
}

TEST_F(SignRequestTest, ResigningReplacesEarlierValuesWhateverTheirCase) {
  netio::HttpRequest request{.method = "GET", .url = "https://h/p", .headers = {}, .body = ""};
  request.SetHeader("x-probe-signature", "stale");
  request.SetHeader("X-PROBE-REQUEST-ID", "stale");
  ASSERT_TRUE(SignRequest(request, "", "SN", *key_, At(1)));
  ASSERT_TRUE(SignRequest(request, "", "SN", *key_, At(2)));
  // Names match without regard to case. Otherwise the two stale entries would remain beside the
  // five new ones and make seven.
  EXPECT_EQ(request.headers.size(), 5u);
  EXPECT_EQ(*request.Header("X-Probe-Timestamp"), "2");
}

TEST(SignRequestFailureTest, NoHeaderIsSetWhenSigningFails) {
  // A real point, so that only the signature step fails.
  const std::string dir = NewTempDir().string();
  auto real = LoadOrCreate(dir);
  ASSERT_TRUE(real);
  FakeKey failing((*real)->Public(), Fail("boom"));
  fs::remove_all(dir);

  netio::HttpRequest request{.method = "POST", .url = "https://h/p", .headers = {}, .body = ""};
  auto result = SignRequest(request, "body", "SN", failing, shared::Instant{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "sign probe request: boom");
  EXPECT_TRUE(request.headers.empty());

  PublicKey off_curve;
  off_curve.x[31] = 1;
  off_curve.y[31] = 1;
  // This key would hand out 64 bytes as a signature, so the error can only come from the public
  // key.
  FakeKey bad_point(off_curve, Bytes(64, 0));
  auto der = PublicKeyDER(bad_point);
  ASSERT_FALSE(der);
  EXPECT_THAT(der.error().message(), ::testing::StartsWith("marshal device public key: "));
  result = SignRequest(request, "body", "SN", bad_point, shared::Instant{});
  ASSERT_FALSE(result);
  // Passed on unchanged: unlike a signature error, it gets no further prefix.
  EXPECT_EQ(result.error().message(), der.error().message());
  EXPECT_TRUE(request.headers.empty());
}

}  // namespace
}  // namespace nimbora::deviceidentity
