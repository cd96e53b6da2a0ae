#include "internal/engine/checks/checks.h"

// GCC 12 mistakes the coroutine frame's sized operator delete for a mismatch with its operator
// new once the frames below are inlined; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/post.hpp>
#include <atomic>
#include <cstdlib>

#include "internal/engine/checks/classify.h"
#include "internal/native/native.h"
#include "internal/netio/icmp.h"
#include "internal/shared/log.h"

namespace nimbora::engine {
namespace {

using namespace std::chrono_literals;

// Written once by setPingMode, read by every ping check.
std::atomic<bool> ping_privileged{false};

netio::EchoSettings CheckRun(bool privileged) {
  netio::EchoSettings settings;
  settings.count = 3;
  settings.interval = 1s;
  settings.limit = 5s;
  settings.mode = privileged ? netio::EchoMode::kPrivileged : netio::EchoMode::kUnprivileged;
  return settings;
}

// Built outside the check's frame, which would otherwise keep room for this result beside the one
// it returns while thousands of runs wait.
CheckResult EchoResult(const Result<netio::EchoStats>& stats) {
  if (!stats) return FailedCheckResult(ClassifyError(&stats.error()));
  CheckResult result = SucceededCheckResult(stats->average_rtt);
  if (stats->loss_percent > 50) {
    result.status = 0;
    result.rtt = 0;
  }
  return result;
}

}  // namespace

bool pingModePrivileged() { return ping_privileged.load(); }

void PingCheck(const asio::any_io_executor& loop, const runtime::Context& ctx, const Target& target,
               AttemptSink* sink) {
  if (ctx.Done()) {
    asio::post(loop, [sink] { sink->Attempted(CheckResult{}, nullptr); });
    return;
  }
  // Neither the resolution nor the run is tied to the context: a started run always ends on
  // its own limit, even past the check's budget.
  netio::StartEcho(
      loop, target.Host, CheckRun(ping_privileged.load()),
      [sink](Result<netio::EchoStats> stats) { sink->Attempted(EchoResult(stats), nullptr); });
}

runtime::Task<void> setPingMode() {
  const auto configured = native::EnvironmentValue("NIMBORA_PING_PROBE_ADDRESS");
  // A named local, not a conditional temporary inside the co_await: GCC 12 destroys such a
  // temporary twice.
  std::string probe(kPingProbeAddress);
  if (configured && !configured->empty()) probe = *configured;
  co_await setPingMode(std::move(probe));
}

runtime::Task<void> setPingMode(std::string probe_address) {
  auto destination = co_await netio::ResolveEchoTarget(probe_address);
  if (!destination) {
    NB_LOG("Failed to create pinger for mode detection: {}. Using unprivileged mode.",
           destination.error().message());
    ping_privileged.store(false);
    co_return;
  }
  netio::EchoSettings settings;
  settings.count = 1;
  settings.limit = 2s;
  settings.mode = netio::EchoMode::kPrivileged;
  // Whether a reply comes back does not matter: opening the raw socket and sending is enough.
  auto stats = co_await netio::RunEcho(*destination, settings);
  if (!stats) {
    NB_LOG("Privileged ping not available: {}. Using unprivileged mode.", stats.error().message());
    ping_privileged.store(false);
    co_return;
  }
  NB_LOG("Privileged ping mode detected and will be used.");
  ping_privileged.store(true);
}

}  // namespace nimbora::engine
