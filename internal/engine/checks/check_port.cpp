/*
 * Tells whether a TCP port accepts connections by dialling it and closing the connection at once.
 * The outcome reaches the sink from the dial's callback, so the sink must stay alive until then.
 */
#include "internal/engine/checks/checks.h"
#include "internal/engine/checks/classify.h"
#include "internal/netio/errors.h"
#include "internal/netio/tcp.h"
#include "internal/shared/log.h"

namespace nimbora::engine {

namespace {

CheckResult ConnectedResult(asio::ip::tcp::socket& connection, std::chrono::nanoseconds elapsed) {
  CheckResult result = SucceededCheckResult(elapsed);
  // An established connection is the whole test: nothing is sent or read on it.
  asio::error_code ec;
  // The endpoints are read first because a closed socket has none. Each call overwrites ec, so a
  // peer that has already gone does no harm and only the close decides about the warning.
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

void PortCheck(const asio::any_io_executor& loop, const runtime::Context& ctx, const Target& target,
               AttemptSink* sink) {
  // The clock starts before the dial, so the reported time includes the name lookup; it is read
  // again before the socket is closed.
  const auto start = runtime::Clock::now();
  netio::StartDial(loop, ctx, target.Host, target.Port, netio::kDialTimeout,
                   [sink, start](Result<asio::ip::tcp::socket> connection) {
                     sink->Attempted(
                         connection ? ConnectedResult(*connection, runtime::Clock::now() - start)
                                    : FailedCheckResult(ClassifyError(&connection.error())),
                         nullptr);
                   });
}

}  // namespace nimbora::engine
