#include "internal/engine/checks/checks.h"

// GCC 12 mistakes the coroutine frame's sized operator delete for a mismatch with its operator
// new once the frames below are inlined; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "internal/engine/checks/classify.h"
#include "internal/netio/errors.h"
#include "internal/netio/tcp.h"
#include "internal/shared/log.h"

namespace nimbora::engine {

namespace {

// Built outside the check's frame, which would otherwise keep room for this result and the
// endpoints while thousands of connects wait.
CheckResult ConnectedResult(asio::ip::tcp::socket& connection, std::chrono::nanoseconds elapsed) {
  CheckResult result = SucceededCheckResult(elapsed);
  // An established connection is the whole test: nothing is sent or read on it.
  asio::error_code ec;
  const auto local = connection.local_endpoint(ec);
  const auto remote = connection.remote_endpoint(ec);
  connection.close(ec);
  if (ec) {
    NB_LOG("Warning: failed to close TCP connection: close tcp {}->{}: {}",
           netio::FormatEndpoint(local), netio::FormatEndpoint(remote), netio::SocketErrorText(ec));
  }
  return result;
}

}  // namespace

runtime::Task<CheckResult> PortCheck(const Target& target, runtime::Context ctx) {
  const auto start = runtime::Clock::now();
  auto connection = co_await netio::DialTCP(ctx, target.Host, target.Port, netio::kDialTimeout);
  if (!connection) co_return FailedCheckResult(ClassifyError(&connection.error()));
  co_return ConnectedResult(*connection, runtime::Clock::now() - start);
}

}  // namespace nimbora::engine
