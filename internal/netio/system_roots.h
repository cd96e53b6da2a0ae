#pragma once

#include <openssl/x509.h>

#include <string_view>

namespace nimbora::netio {

// Adds the machine's trusted root certificates to the store: the CA bundle libcurl was built
// with on Linux, the system's root store (those trusted for server authentication) on Windows.
// Gives how many were added.
int AddSystemRoots(X509_STORE* store);

// Adds every certificate of a PEM text to the store; gives how many there were.
int AddPemCertificates(X509_STORE* store, std::string_view pem);

}  // namespace nimbora::netio
