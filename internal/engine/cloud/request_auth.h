#pragma once

#include <string_view>

#include "internal/netio/http.h"
#include "internal/runtime/loop.h"
#include "internal/shared/error.h"

namespace nimbora::engine {

// Signs a collector request with the device key, just before it is sent: loads the key from
// the agent's data folder, signs at the current time and closes the key again. `body` must be
// exactly the bytes the request sends. Fails with "load probe identity: ..." or
// "sign probe request: ..."; a failed signing leaves the request without signature headers.
[[nodiscard]] Result<void> signProbeRequest(netio::HttpRequest& request, std::string_view body,
                                            std::string_view serial);

// signProbeRequest on the blocking pool, for callers on an event loop: the key provider may
// take its time (a TPM on Windows), and nothing else on the loop should wait for it.
runtime::Task<Result<void>> signProbeRequestOffLoop(netio::HttpRequest& request,
                                                    std::string_view body,
                                                    std::string_view serial);

}  // namespace nimbora::engine
