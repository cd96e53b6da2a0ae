// The Windows headers come first: OpenSSL's own undo the names wincrypt.h defines that clash
// with its types.
#include <windows.h>
#include <wincrypt.h>

#include "internal/netio/system_roots.h"

#include <openssl/err.h>

#include <cstring>
#include <vector>

namespace nimbora::netio {
namespace {

// A root without an enhanced key usage list may serve any purpose; one with a list only those.
bool TrustedForServerAuthentication(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(cert, 0, nullptr, &size)) {
    return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  }
  std::vector<unsigned char> buffer(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  if (!CertGetEnhancedKeyUsage(cert, 0, usage, &size)) return false;
  if (usage->cUsageIdentifier == 0) return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) return true;
  }
  return false;
}

}  // namespace

int AddSystemRoots(X509_STORE* store) {
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return 0;
  int count = 0;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(roots, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(roots, cert)) {
    if (!TrustedForServerAuthentication(cert)) continue;
    const unsigned char* der = cert->pbCertEncoded;
    if (X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
      X509_STORE_add_cert(store, x509);
      X509_free(x509);
      ++count;
    }
  }
  CertCloseStore(roots, 0);
  ERR_clear_error();
  return count;
}

}  // namespace nimbora::netio
