#include <asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "internal/engine/checks/checks.h"
#include "internal/engine/checks/classify.h"
#include "internal/netio/http.h"
#include "internal/netio/http_client.h"
#include "internal/shared/timeutil.h"

namespace nimbora::engine {

namespace {

// Each exchange (connect, redirects and response) gets this long; a method switch makes two.
constexpr std::chrono::seconds kExchangeLimit{5};

Metric BaseMetric(const Target& target) {
  Metric m;
  m.TargetID = target.ID;
  m.Host = target.Host;
  m.TargetType = target.Type;
  return m;
}

Metric Failed(const Target& target, std::pair<std::string, std::string> classified) {
  Metric m = BaseMetric(target);
  m.ErrorCode = std::move(classified.first);
  m.ErrorMsg = std::move(classified.second);
  m.Timestamp = shared::UTCNow();
  return m;
}

}  // namespace

runtime::Task<Metric> HTTPCheck(const Target& target, runtime::Context ctx) {
  const auto start = runtime::Clock::now();
  const HTTPMethod method = GetMethod(target.ID);
  auto request = netio::NewRequest(method, target.Host);
  if (!request) co_return Failed(target, ClassifyError(request.error()));

  netio::HttpOptions opts;
  opts.timeout = kExchangeLimit;
  netio::HttpClient& client = netio::HttpClient::ForExecutor(co_await asio::this_coro::executor);
  auto result = co_await client.Send(ctx, *request, opts);

  // A server that rejects HEAD is asked with GET, now and for the rest of the run. The response
  // body was never read, so there is nothing to close before asking again.
  if (result && method == "HEAD" && (result->status == 405 || result->status == 501)) {
    SetMethod(target.ID, "GET");
    auto get = netio::NewRequest("GET", target.Host);
    if (!get) co_return Failed(target, ClassifyError(get.error()));
    result = co_await client.Send(ctx, *get, opts);
  }

  if (!result) co_return Failed(target, ClassifyError(result.error()));
  if (result->status == 0) co_return Failed(target, {"UNKNOWN_ERROR", "Empty HTTP response"});
  if (result->status >= 400) co_return Failed(target, ClassifyHTTPStatus(result->status));

  Metric m = BaseMetric(target);
  m.Status = 1;
  m.RTT =
      std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Clock::now() - start).count();
  m.Timestamp = shared::UTCNow();
  co_return m;
}

}  // namespace nimbora::engine
