#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/engine/settings/settings.h"
#include "internal/netio/http.h"
#include "internal/runtime/context.h"
#include "internal/runtime/loop.h"
#include "internal/shared/error.h"

namespace nimbora::engine {

// A request to `path` of the collector, or an error when no collector address is set.
Result<netio::HttpRequest> NewCollectorRequest(const CollectorSettings& collector,
                                               std::string method, std::string_view path);

// Sends a signed collector request (its body being the signed bytes) with the given client time
// limit, trusting the collector's extra CA beside the system roots. With read_body the answer's
// body is read. The request goes out at most once: a redirect is the answer. When a pooled
// connection turns out to have been closed by the collector under it, a freshly signed copy is
// sent once on a new connection.
runtime::Task<Result<netio::HttpResponse>> SendToCollector(const runtime::Context& ctx,
                                                           const CollectorSettings& collector,
                                                           const netio::HttpRequest& request,
                                                           std::chrono::milliseconds limit,
                                                           bool read_body);

}  // namespace nimbora::engine
