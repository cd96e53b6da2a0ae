/*
 * Loads the CA bundle at the path libcurl reports as its default and returns AddPemCertificates'
 * count, or 0 when libcurl reports no path.
 */
#include "internal/netio/system_roots.h"

#include <curl/curl.h>

#include <fstream>
#include <sstream>
#include <string>

namespace nimbora::netio {

int AddSystemRoots(X509_STORE* store) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->cainfo == nullptr) return 0;
  std::ifstream in(info->cainfo, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return AddPemCertificates(store, text.str());
}

}  // namespace nimbora::netio
