#include <asio/this_coro.hpp>
#include <chrono>
#include <string>

#include "internal/engine/checks/checks.h"
#include "internal/engine/checks/classify.h"
#include "internal/netio/http.h"
#include "internal/netio/http_client.h"

namespace nimbora::engine {

namespace {

// Each exchange (connect, redirects and response) gets this long; a method switch makes two.
constexpr std::chrono::seconds kExchangeLimit{5};

}  // namespace

runtime::Task<CheckResult> HTTPCheck(const Target& target, runtime::Context ctx) {
  const auto start = runtime::Clock::now();
  const HTTPMethod method = GetMethod(target.ID);
  auto request = netio::NewRequest(method, target.Host);
  if (!request) co_return FailedCheckResult(ClassifyError(&request.error()));

  netio::HttpOptions opts;
  opts.timeout = kExchangeLimit;
  netio::HttpClient& client = netio::HttpClient::ForExecutor(co_await asio::this_coro::executor);
  auto result = co_await client.Send(ctx, *request, opts);

  // A server that rejects HEAD is asked with GET, now and for the rest of the run. The response
  // body was never read, so there is nothing to close before asking again.
  if (result && method == "HEAD" && (result->status == 405 || result->status == 501)) {
    SetMethod(target.ID, "GET");
    auto get = netio::NewRequest("GET", target.Host);
    if (!get) co_return FailedCheckResult(ClassifyError(&get.error()));
    result = co_await client.Send(ctx, *get, opts);
  }

  if (!result) co_return FailedCheckResult(ClassifyError(&result.error()));
  if (result->status == 0) {
    co_return FailedCheckResult({kCodeUnknownError, "Empty HTTP response"});
  }
  if (result->status >= 400) co_return FailedCheckResult(ClassifyHTTPStatus(result->status));
  co_return SucceededCheckResult(runtime::Clock::now() - start);
}

}  // namespace nimbora::engine
