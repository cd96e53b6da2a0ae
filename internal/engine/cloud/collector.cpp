#include "internal/engine/cloud/collector.h"

#include <asio/this_coro.hpp>

#include "internal/engine/cloud/request_auth.h"
#include "internal/netio/http_client.h"

namespace nimbora::engine {

Result<netio::HttpRequest> NewCollectorRequest(const CollectorSettings& collector,
                                               std::string method, std::string_view path) {
  if (collector.base_url.empty()) return Fail("no collector address is set");
  netio::HttpRequest request;
  request.method = std::move(method);
  request.url = collector.base_url + std::string(path);
  return request;
}

runtime::Task<Result<netio::HttpResponse>> SendToCollector(const runtime::Context& ctx,
                                                           const CollectorSettings& collector,
                                                           const netio::HttpRequest& request,
                                                           std::chrono::milliseconds limit,
                                                           bool read_body) {
  netio::HttpOptions options;
  options.timeout = limit;
  options.read_body = read_body;
  // A signature is good for one request: sent again, or carried along a redirect to another
  // path, it is a replay the collector may refuse, and a refused call home unregisters us.
  options.at_most_once = true;
  options.extra_ca_pem_file = collector.ca_file;
  auto& client = netio::HttpClient::ForExecutor(co_await asio::this_coro::executor);
  auto response = co_await client.Send(ctx, request, options);
  if (response || response.error().kind() != ErrorKind::kUnansweredOnClosedConnection) {
    co_return response;
  }
  // The collector had closed the pooled connection and never answered. A freshly signed
  // request is a new request, not a replay of the first, and goes out on a new connection.
  netio::HttpRequest fresh = request;
  // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
  const std::string* header = request.Header("SerialNo");
  const std::string serial = header != nullptr ? *header : std::string();
  if (auto signed_ok = co_await signProbeRequestOffLoop(fresh, fresh.body, serial); !signed_ok) {
    co_return Fail(signed_ok.error());
  }
  co_return co_await client.Send(ctx, fresh, options);
}

}  // namespace nimbora::engine
