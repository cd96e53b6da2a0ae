#pragma once

#include <string>

#include "internal/shared/error.h"

namespace nimbora::collector {

struct TlsFiles {
  std::string ca_cert;      // what clients must trust
  std::string server_cert;  // for 127.0.0.1, ::1 and localhost, issued by the CA
  std::string server_key;
};

// The collector's own certificate authority and server certificate in the state folder: made on
// first start and reused afterwards. A server certificate that is missing, not from this CA or
// near its end is issued anew; the CA itself is never replaced.
[[nodiscard]] Result<TlsFiles> EnsureTlsFiles(const std::string& state_dir);

}  // namespace nimbora::collector
