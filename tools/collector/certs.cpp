/*
 * Keeps a small certificate authority and a server certificate on disk and hands back their paths.
 * EnsureTlsFiles settles the CA first, by reading or creating it, because the server certificate
 * is checked against it and, when needed, signed with its key. Issue builds both kinds of
 * certificate, and new files go through WriteFile, which replaces a file in one step. Failures
 * travel as Result errors that carry text from errno or from OpenSSL's error queue, so the helpers
 * that expect failures clear that queue behind them.
 */
#include "tools/collector/certs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>

#include "internal/deviceidentity/openssl_util.h"

namespace nimbora::collector {
namespace {

namespace fs = std::filesystem;
namespace ossl = nimbora::deviceidentity::ossl;

using X509Ptr = std::unique_ptr<X509, ossl::Deleter<X509, X509_free>>;

constexpr long kCaDays = 3650;
constexpr long kServerDays = 397;
// With 397 days of validity, a server certificate is replaced by the first EnsureTlsFiles call
// made from about day 367 on.
constexpr long kRenewBeforeDays = 30;

// Writes to a temporary name in the same folder and then renames it over `path`. The rename is
// atomic within one file system, so a reader finds either the old file or the complete new one.
Result<void> WriteFile(const fs::path& path, const std::string& text, mode_t mode) {
  const fs::path temp = path.string() + ".tmp";
  // O_TRUNC clears what an interrupted run left under the temporary name, and O_NOFOLLOW makes the
  // open fail if that name is a symbolic link.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(fmt::format("create {}: {}", temp.string(), std::strerror(errno)));
  // The mode given to open is reduced by the umask and ignored for a file that already exists, so
  // it is set again here before any content is written.
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal arrived before anything was written, so the same range is tried again. A short
    // write just advances `done`, and a result of 0 counts as failure, which keeps the loop from
    // spinning.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // close stands on the left of && so that the descriptor is released even when an earlier step
  // failed.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return Fail(fmt::format("write {}: {}", path.string(), std::strerror(err)));
  }
  return {};
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to memory owned by the BIO, so the text is copied before the BIO goes away.
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// The PEM is written without a cipher or passphrase, so the 0600 mode is what keeps other users
// from reading the key.
Result<void> WriteKey(const fs::path& path, EVP_PKEY* key) {
  ossl::BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(fmt::format("encode {}: {}", path.string(), ossl::TakeError()));
  }
  return WriteFile(path, BioText(bio.get()), 0600);
}

Result<void> WriteCert(const fs::path& path, X509* cert) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return Fail(fmt::format("encode {}: {}", path.string(), ossl::TakeError()));
  }
  return WriteFile(path, BioText(bio.get()), 0644);
}

// Returns null for a missing file and for an unreadable one alike. The queue is cleared so that an
// expected miss does not turn up in the message of a later, unrelated failure.
ossl::PkeyPtr ReadKey(const fs::path& path) {
  ossl::BioPtr bio(BIO_new_file(path.c_str(), "r"));
  ossl::PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

X509Ptr ReadCert(const fs::path& path) {
  ossl::BioPtr bio(BIO_new_file(path.c_str(), "r"));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return cert;
}

// The context lets OpenSSL derive values from the certificates: "hash" uses the subject's public
// key and "keyid" copies the issuer's key identifier. The subject's key must therefore be set
// before this is called.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `common_name`, signed by `issuer_key`; self-signed when
// `issuer` is null.
Result<X509Ptr> Issue(EVP_PKEY* key, const char* common_name, long days, X509* issuer,
                      EVP_PKEY* issuer_key, bool is_ca) {
  X509Ptr cert(X509_new());
  // With the top bit cleared below, 127 random bits remain, which makes a repeated serial from the
  // same CA very unlikely.
  unsigned char serial_bytes[16];
  if (!cert || RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    return Fail(fmt::format("issue certificate: {}", ossl::TakeError()));
  }
  serial_bytes[0] &= 0x7f;  // a positive serial number
  ossl::BnPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  // The chain stops at the first failure, leaving its error for TakeError. Version 2 is the
  // encoding of X.509 v3, which extensions require. Validity starts an hour back to allow for
  // clocks that run behind. The subject must be set before the issuer name, because a self-signed
  // certificate copies its own.
  bool ok =
      serial && X509_set_version(cert.get(), 2) == 1 &&
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400) != nullptr &&
      X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                 0) == 1 &&
      X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer : cert.get())) == 1 &&
      X509_set_pubkey(cert.get(), key) == 1;
  X509* issuer_cert = issuer ? issuer : cert.get();
  if (ok && is_ca) {
    // pathlen:0 lets this CA sign end certificates but no further CAs. The subject key identifier
    // comes before the authority one, which in a self-signed certificate is copied from it.
    ok = AddExtension(cert.get(), issuer_cert, NID_basic_constraints,
                      "critical,CA:TRUE,pathlen:0") &&
         AddExtension(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExtension(cert.get(), issuer_cert, NID_subject_key_identifier, "hash") &&
         AddExtension(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always");
  } else if (ok) {
    // Clients match the address they dialled against the alternative names, so a connection
    // through another name or address fails their host check.
    ok = AddExtension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth") &&
         AddExtension(cert.get(), issuer_cert, NID_subject_alt_name,
                      "DNS:localhost,IP:127.0.0.1,IP:::1") &&
         AddExtension(cert.get(), issuer_cert, NID_subject_key_identifier, "hash") &&
         AddExtension(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers the fields and extensions set above. The call
  // returns the signature's length, hence the test for more than 0.
  ok = ok && X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0;
  if (!ok) return Fail(fmt::format("issue certificate {}: {}", common_name, ossl::TakeError()));
  return cert;
}

ossl::PkeyPtr NewKey() { return ossl::PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// Still usable for a while, issued by this CA and matching its key.
bool ServerCertUsable(X509* cert, EVP_PKEY* key, X509* ca) {
  // X509_verify checks the signature alone; the dates are compared separately below. With 31 days
  // left the certificate stays, with 29 it is replaced, and a time that cannot be compared yields
  // 0 and also counts as unusable.
  ossl::PkeyPtr ca_public(X509_get_pubkey(ca));
  std::time_t renew_at = std::time(nullptr) + kRenewBeforeDays * 86400;
  const bool ok = ca_public && X509_verify(cert, ca_public.get()) == 1 &&
                  X509_check_private_key(cert, key) == 1 &&
                  X509_cmp_time(X509_get0_notAfter(cert), &renew_at) > 0;
  ERR_clear_error();
  return ok;
}

}  // namespace

Result<TlsFiles> EnsureTlsFiles(const std::string& state_dir) {
  const fs::path dir = fs::absolute(state_dir).lexically_normal();
  TlsFiles files{(dir / "ca.pem").string(), (dir / "server.pem").string(),
                 (dir / "server-key.pem").string()};
  const fs::path ca_key_path = dir / "ca-key.pem";

  X509Ptr ca;
  ossl::PkeyPtr ca_key;
  const bool have_ca = fs::exists(files.ca_cert), have_ca_key = fs::exists(ca_key_path);
  // One surviving file is enough to take this path. Making a new CA in place of a half-present one
  // would break clients that already trust the old certificate, so the caller gets an error
  // instead.
  if (have_ca || have_ca_key) {
    ca = ReadCert(files.ca_cert);
    ca_key = ReadKey(ca_key_path);
    if (!ca || !ca_key || X509_check_private_key(ca.get(), ca_key.get()) != 1) {
      ERR_clear_error();
      return Fail(fmt::format(
          "the CA in {} is incomplete or damaged; remove ca.pem and ca-key.pem to make a new one",
          dir.string()));
    }
  } else {
    ca_key = NewKey();
    if (!ca_key) return Fail(fmt::format("generate CA key: {}", ossl::TakeError()));
    auto issued = Issue(ca_key.get(), "Nimbora Development Collector CA", kCaDays, nullptr,
                        ca_key.get(), true);
    if (!issued) return Fail(issued.error());
    ca = std::move(*issued);
    if (auto w = WriteKey(ca_key_path, ca_key.get()); !w) return Fail(w.error());
    if (auto w = WriteCert(files.ca_cert, ca.get()); !w) return Fail(w.error());
  }

  // Here a missing or damaged file simply reads as null and leads to a new pair, since clients
  // trust the CA and not this certificate itself.
  X509Ptr server = ReadCert(files.server_cert);
  ossl::PkeyPtr server_key = ReadKey(files.server_key);
  if (server && server_key && ServerCertUsable(server.get(), server_key.get(), ca.get())) {
    return files;
  }
  server_key = NewKey();
  if (!server_key) return Fail(fmt::format("generate server key: {}", ossl::TakeError()));
  auto issued = Issue(server_key.get(), "localhost", kServerDays, ca.get(), ca_key.get(), false);
  if (!issued) return Fail(issued.error());
  // If the process ends between these two writes, the new key sits beside the old certificate. The
  // next call sees the mismatch in ServerCertUsable and issues a new pair.
  if (auto w = WriteKey(files.server_key, server_key.get()); !w) return Fail(w.error());
  if (auto w = WriteCert(files.server_cert, issued->get()); !w) return Fail(w.error());
  return files;
}

}  // namespace nimbora::collector
