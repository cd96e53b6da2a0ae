// The device key on POSIX systems: one P-256 private key in PKCS#8 PEM form in the file
// "<data dir>/device_key.pem", readable and writable by its owner only. It is created once,
// published atomically, and from then on only read; a file that is unusable is reported, never
// replaced, because a new key would be a new identity to the collector.

#include "internal/deviceidentity/devicekey_posix.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "internal/deviceidentity/encoding.h"
#include "internal/deviceidentity/openssl_util.h"
#include "internal/deviceidentity/platform_key.h"

namespace nimbora::deviceidentity {
namespace {

namespace fs = std::filesystem;

constexpr char kKeyFileName[] = "device_key.pem";
// A PKCS#8 PEM P-256 key is about 240 bytes; anything far larger is not our key file.
constexpr off_t kMaxKeyFileSize = 16 * 1024;

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's own failure, which for a written file can be the first
  // sign that the data did not reach the disk.
  int Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

// Never prompt or decrypt: the key file is not encrypted, so a passphrase request means the
// file is not ours.
int NoPassphrase(char*, int, int, void*) { return 0; }

// The public point of a P-256 key, or nothing when the key is of another kind or curve.
std::optional<PublicKey> PublicOf(EVP_PKEY* pkey) {
  if (EVP_PKEY_is_a(pkey, "EC") != 1) return std::nullopt;
  char group[64] = {};
  std::size_t group_len = 0;
  if (EVP_PKEY_get_group_name(pkey, group, sizeof group, &group_len) != 1 ||
      std::string_view(group, group_len) != "prime256v1") {
    ERR_clear_error();
    return std::nullopt;
  }
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  const bool got = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                   EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
  ossl::BnPtr x_owner(x);
  ossl::BnPtr y_owner(y);
  PublicKey pub;
  if (!got || BN_bn2binpad(x, pub.x.data(), 32) != 32 || BN_bn2binpad(y, pub.y.data(), 32) != 32) {
    ERR_clear_error();
    return std::nullopt;
  }
  return pub;
}

// Just enough of a DER reader for a PKCS#8 P-256 key.
class DerReader {
 public:
  explicit DerReader(std::span<const std::uint8_t> der) : rest_(der) {}

  bool AtEnd() const { return rest_.empty(); }
  bool Next(std::uint8_t tag) const { return !rest_.empty() && rest_[0] == tag; }

  // The content of the next element, which must carry `tag`.
  bool Read(std::uint8_t tag, std::span<const std::uint8_t>& content) {
    if (rest_.size() < 2 || rest_[0] != tag) return false;
    std::size_t length = rest_[1];
    std::size_t header = 2;
    if (length == 0x81 || length == 0x82) {
      const std::size_t bytes = length & 0x7f;
      if (rest_.size() < 2 + bytes) return false;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | rest_[2 + i];
      header += bytes;
    } else if (length >= 0x80) {
      return false;
    }
    if (rest_.size() - header < length) return false;
    content = rest_.subspan(header, length);
    rest_ = rest_.subspan(header + length);
    return true;
  }
  bool ReadExactly(std::uint8_t tag, std::span<const std::uint8_t> expected) {
    std::span<const std::uint8_t> content;
    return Read(tag, content) &&
           std::equal(content.begin(), content.end(), expected.begin(), expected.end());
  }

 private:
  std::span<const std::uint8_t> rest_;
};

constexpr std::uint8_t kOidEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr std::uint8_t kOidP256[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr std::uint8_t kVersion0[] = {0x00};
constexpr std::uint8_t kVersion1[] = {0x01};

// The private scalar and, when the file holds it, the public point of a PKCS#8 P-256 key
// (RFC 5208 around the ECPrivateKey of RFC 5915).
struct P256Pkcs8 {
  std::span<const std::uint8_t> scalar;
  std::span<const std::uint8_t> point;  // empty when absent
};

std::optional<P256Pkcs8> ParseP256Pkcs8(std::span<const std::uint8_t> der) {
  DerReader outer(der);
  std::span<const std::uint8_t> info, algorithm, wrapped;
  if (!outer.Read(0x30, info) || !outer.AtEnd()) return std::nullopt;
  DerReader fields(info);
  if (!fields.ReadExactly(0x02, kVersion0) || !fields.Read(0x30, algorithm) ||
      !fields.Read(0x04, wrapped) || !fields.AtEnd()) {
    return std::nullopt;
  }
  DerReader alg(algorithm);
  if (!alg.ReadExactly(0x06, kOidEcPublicKey) || !alg.ReadExactly(0x06, kOidP256) || !alg.AtEnd()) {
    return std::nullopt;
  }
  DerReader wrapper(wrapped);
  std::span<const std::uint8_t> ec_key;
  if (!wrapper.Read(0x30, ec_key) || !wrapper.AtEnd()) return std::nullopt;
  DerReader ec(ec_key);
  P256Pkcs8 out;
  if (!ec.ReadExactly(0x02, kVersion1) || !ec.Read(0x04, out.scalar) || out.scalar.size() != 32) {
    return std::nullopt;
  }
  if (ec.Next(0xa0)) {
    std::span<const std::uint8_t> params;
    if (!ec.Read(0xa0, params) || !DerReader(params).ReadExactly(0x06, kOidP256)) {
      return std::nullopt;
    }
  }
  if (ec.Next(0xa1)) {
    std::span<const std::uint8_t> tagged, bits;
    if (!ec.Read(0xa1, tagged)) return std::nullopt;
    DerReader inner(tagged);
    // A bit string without unused bits holding the uncompressed point.
    if (!inner.Read(0x03, bits) || !inner.AtEnd() || bits.size() != 66 || bits[0] != 0 ||
        bits[1] != 0x04) {
      return std::nullopt;
    }
    out.point = bits.subspan(1);
  }
  if (!ec.AtEnd()) return std::nullopt;
  return out;
}

// Wipes a buffer of key material on every way out.
template <typename Buffer>
struct Wipe {
  Buffer& buffer;
  ~Wipe() { OPENSSL_cleanse(buffer.data(), buffer.size()); }
};

// The DER bytes of a "PRIVATE KEY" PEM block in the layout this file writes (the block alone,
// 64-character lines), or nothing for any other text.
std::optional<std::vector<std::uint8_t>> PemBody(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN PRIVATE KEY-----\n";
  constexpr std::string_view kEnd = "-----END PRIVATE KEY-----\n";
  if (!text.starts_with(kBegin) || !text.ends_with(kEnd)) return std::nullopt;
  const std::string_view body =
      text.substr(kBegin.size(), text.size() - kBegin.size() - kEnd.size());
  std::string joined;
  joined.reserve(body.size());
  Wipe<std::string> wipe_joined{joined};
  for (const char c : body) {
    if (c != '\n') joined.push_back(c);
  }
  return DecodeBase64(joined);
}

class FileKey final : public Key {
 public:
  FileKey(ossl::PkeyPtr pkey, PublicKey pub) : pkey_(std::move(pkey)), public_(pub) {}
  ~FileKey() override { (void)FileKey::Close(); }

  Result<void> Close() override {
    pkey_.reset();
    public_ = {};
    return {};
  }

  PublicKey Public() const override { return public_; }

  Result<Bytes> SignDigest(std::span<const std::uint8_t> digest) override {
    if (digest.size() != 32) {
      return Fail(fmt::format("ECDSA P-256 requires a 32-byte digest, got {}", digest.size()));
    }
    if (!pkey_) return Fail("device key is closed");
    // Without a message digest set, EVP_PKEY_sign signs its input as the digest itself.
    ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_.get(), nullptr));
    std::size_t der_len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &der_len, digest.data(), digest.size()) <= 0) {
      return Fail(fmt::format("ECDSA P-256 signing failed: {}", ossl::TakeError()));
    }
    Bytes der(der_len);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &der_len, digest.data(), digest.size()) <= 0) {
      return Fail(fmt::format("ECDSA P-256 signing failed: {}", ossl::TakeError()));
    }
    const unsigned char* cursor = der.data();
    ossl::EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der_len)));
    if (!sig) return Fail(fmt::format("ECDSA P-256 signing failed: {}", ossl::TakeError()));
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    // Both halves are below the group order, so each fits in 32 bytes, left-padded with zeros.
    Bytes raw(64);
    if (BN_bn2binpad(r, raw.data(), 32) != 32 || BN_bn2binpad(s, raw.data() + 32, 32) != 32) {
      ERR_clear_error();
      return Fail("unexpected ECDSA P-256 signature size");
    }
    return raw;
  }

 private:
  ossl::PkeyPtr pkey_;
  PublicKey public_;
};

enum class DirectLoad { kLoaded, kOtherForm, kInconsistent };

// Builds the key straight from the PKCS#8 bytes when they are in the layout this file writes.
// OpenSSL's generic decoders try every format and key type they know and then check the key in
// full (including a second, variable-base multiplication that a prime-order curve does not
// need); here the public point is derived from the scalar with one fixed-base multiplication,
// which is also the consistency check against a point stored beside it.
DirectLoad LoadDirect(std::string_view pem, ossl::PkeyPtr& pkey, PublicKey& pub) {
  auto der = PemBody(pem);
  if (!der) return DirectLoad::kOtherForm;
  Wipe<std::vector<std::uint8_t>> wipe_der{*der};
  const auto parsed = ParseP256Pkcs8(*der);
  const EC_GROUP* group = ossl::P256Group();
  if (!parsed || group == nullptr) return DirectLoad::kOtherForm;

  ossl::BnPtr scalar(BN_secure_new());
  if (!scalar || BN_bin2bn(parsed->scalar.data(), 32, scalar.get()) == nullptr) {
    ERR_clear_error();
    return DirectLoad::kOtherForm;
  }
  BN_set_flags(scalar.get(), BN_FLG_CONSTTIME);
  if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group)) >= 0) {
    return DirectLoad::kInconsistent;
  }
  ossl::EcPointPtr point(EC_POINT_new(group));
  std::array<std::uint8_t, 65> derived{};
  if (!point || EC_POINT_mul(group, point.get(), scalar.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, derived.data(),
                         derived.size(), nullptr) != derived.size()) {
    ERR_clear_error();
    return DirectLoad::kOtherForm;
  }
  if (!parsed->point.empty() &&
      !std::equal(derived.begin(), derived.end(), parsed->point.begin(), parsed->point.end())) {
    return DirectLoad::kInconsistent;
  }

  // OSSL_PARAM carries big numbers in native byte order.
  std::array<unsigned char, 32> native{};
  Wipe<std::array<unsigned char, 32>> wipe_native{native};
  if (BN_bn2nativepad(scalar.get(), native.data(), native.size()) != 32) {
    ERR_clear_error();
    return DirectLoad::kOtherForm;
  }
  char group_name[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, derived.data(), derived.size()),
      OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, native.data(), native.size()),
      OSSL_PARAM_construct_end(),
  };
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params) <= 0) {
    ERR_clear_error();
    return DirectLoad::kOtherForm;
  }
  pkey.reset(raw);
  std::copy(derived.begin() + 1, derived.begin() + 33, pub.x.begin());
  std::copy(derived.begin() + 33, derived.end(), pub.y.begin());
  return DirectLoad::kLoaded;
}

}  // namespace

Result<std::unique_ptr<Key>> DecodeKeyFile(std::string_view text, const std::string& path) {
  const auto inconsistent = [&path] {
    return Fail(fmt::format("device key file {} holds an inconsistent ECDSA P-256 key", path));
  };
  {
    ossl::PkeyPtr direct;
    PublicKey direct_pub;
    switch (LoadDirect(text, direct, direct_pub)) {
      case DirectLoad::kLoaded:
        return std::unique_ptr<Key>(std::make_unique<FileKey>(std::move(direct), direct_pub));
      case DirectLoad::kInconsistent:
        return inconsistent();
      case DirectLoad::kOtherForm:
        break;
    }
  }

  ossl::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  ossl::PkeyPtr pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr)
                         : nullptr);
  bio.reset();
  ERR_clear_error();
  if (!pkey) {
    return Fail(
        fmt::format("device key file {} does not hold a valid PKCS#8 PEM private key", path));
  }
  const std::optional<PublicKey> pub = PublicOf(pkey.get());
  if (!pub) return Fail(fmt::format("device key file {} does not hold an ECDSA P-256 key", path));
  // A damaged scalar still parses; signatures made with it would never verify.
  ossl::PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
    ERR_clear_error();
    return inconsistent();
  }
  return std::unique_ptr<Key>(std::make_unique<FileKey>(std::move(pkey), *pub));
}

namespace {

// Reads and checks an existing key file. Nothing when there is no such file.
Result<std::optional<std::unique_ptr<Key>>> openKeyFile(const std::string& path) {
  // Without O_NONBLOCK, opening a fifo put in the key's place would wait for a writer forever
  // and hold up every signed request; the type check below refuses it instead. Reads of a
  // regular file do not heed the flag.
  FileDescriptor fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::unique_ptr<Key>>();
    if (err == ELOOP) return Fail(fmt::format("device key file {} is a symbolic link", path));
    return Fail(fmt::format("open device key file {}: {}", path, ErrnoText(err)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Fail(fmt::format("inspect device key file {}: {}", path, ErrnoText(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(fmt::format("device key file {} is not a regular file", path));
  }
  // Another account that owns the file could swap the key; anyone else who can read it could
  // impersonate the device.
  if (st.st_uid != ::geteuid()) {
    return Fail(fmt::format("device key file {} is owned by another user", path));
  }
  if ((st.st_mode & 077) != 0) {
    return Fail(fmt::format(
        "device key file {} is accessible by group or others (mode {:04o}); it must be 0600", path,
        st.st_mode & 07777));
  }
  if (st.st_size > kMaxKeyFileSize) {
    return Fail(fmt::format("device key file {} is too large to be a device key", path));
  }

  std::vector<char> text(static_cast<std::size_t>(st.st_size) + 1);
  Wipe<std::vector<char>> wipe_text{text};
  std::size_t filled = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return Fail(fmt::format("read device key file {}: {}", path, ErrnoText(errno)));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled == text.size()) {
      return Fail(fmt::format("device key file {} is too large to be a device key", path));
    }
  }

  auto key = DecodeKeyFile(std::string_view(text.data(), filled), path);
  if (!key) return Fail(key.error());
  return std::optional<std::unique_ptr<Key>>(std::move(*key));
}

// Removes the temporary file on every way out unless it was published.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() { ::unlink(path_.c_str()); }

 private:
  std::string path_;
};

void SyncDirectory(const std::string& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());  // best effort: the file itself is already durable
}

// Generates a key and publishes it as the key file. Nothing when another process published its
// key file first; that one is then the device key.
Result<std::optional<std::unique_ptr<Key>>> createKeyFile(const std::string& dir,
                                                          const std::string& path) {
  ossl::PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!pkey) return Fail(fmt::format("generate ECDSA P-256 key: {}", ossl::TakeError()));
  const std::optional<PublicKey> pub = PublicOf(pkey.get());
  if (!pub) return Fail("generate ECDSA P-256 key: unexpected key form");

  // The secure-memory BIO wipes the PEM text when it is freed.
  ossl::BioPtr pem(BIO_new(BIO_s_secmem()));
  if (!pem ||
      PEM_write_bio_PrivateKey(pem.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(fmt::format("encode device key: {}", ossl::TakeError()));
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(pem.get(), &data);
  if (size <= 0 || data == nullptr) return Fail("encode device key: empty PEM text");

  std::string temp_path = (fs::path(dir) / ".device_key.pem.XXXXXX").string();
  // mkstemp creates the file exclusively with mode 0600, so no other account ever sees it open.
  FileDescriptor fd(::mkstemp(temp_path.data()));
  if (fd.get() < 0) {
    return Fail(fmt::format("create temporary key file in {}: {}", dir, ErrnoText(errno)));
  }
  TempFileGuard guard(temp_path);
  if (::fchmod(fd.get(), 0600) != 0) {
    return Fail(fmt::format("set mode of {}: {}", temp_path, ErrnoText(errno)));
  }
  std::size_t written = 0;
  while (written < static_cast<std::size_t>(size)) {
    const ssize_t n = ::write(fd.get(), data + written, static_cast<std::size_t>(size) - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fmt::format("write {}: {}", temp_path, ErrnoText(errno)));
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return Fail(fmt::format("sync {}: {}", temp_path, ErrnoText(errno)));
  if (fd.Close() != 0) return Fail(fmt::format("close {}: {}", temp_path, ErrnoText(errno)));

  // A hard link publishes the complete file under its final name, and unlike rename it fails
  // instead of replacing a key file that another process published in the meantime.
  if (::link(temp_path.c_str(), path.c_str()) != 0) {
    const int err = errno;
    if (err == EEXIST) return std::optional<std::unique_ptr<Key>>();
    return Fail(fmt::format("publish device key file {}: {}", path, ErrnoText(err)));
  }
  SyncDirectory(dir);
  return std::optional<std::unique_ptr<Key>>(std::make_unique<FileKey>(std::move(pkey), *pub));
}

}  // namespace

Result<std::unique_ptr<Key>> loadOrCreatePlatformKey(const std::string& data_dir) {
  const std::string dir = data_dir.empty() ? std::string(".") : data_dir;
  const std::string path = (fs::path(dir) / kKeyFileName).string();

  auto existing = openKeyFile(path);
  if (!existing) return Fail(existing.error());
  if (*existing) return std::move(**existing);

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return Fail(Wrap("create device identity key",
                     Error(fmt::format("create folder {}: {}", dir, ec.message()))));
  }
  auto created = createKeyFile(dir, path);
  if (!created) return Fail(Wrap("create device identity key", created.error()));
  if (*created) return std::move(**created);

  // Another process created the key between our look and our publish: use its key.
  existing = openKeyFile(path);
  if (!existing) return Fail(existing.error());
  if (*existing) return std::move(**existing);
  return Fail(fmt::format("device key file {} disappeared while it was being created", path));
}

}  // namespace nimbora::deviceidentity
