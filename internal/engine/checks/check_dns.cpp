#include "internal/engine/checks/checks.h"

// GCC 12 mistakes the coroutine frame's sized operator delete for a mismatch with its operator
// new once the frames below are inlined; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "internal/engine/checks/classify.h"
#include "internal/netio/dns.h"

namespace nimbora::engine {

runtime::Task<CheckResult> DNSCheck(const Target& target, runtime::Context ctx) {
  const auto start = runtime::Clock::now();
  // Only the target's server is asked, on port 53 over UDP; the addresses found are not kept.
  auto addresses = co_await netio::LookupHostVia(ctx, target.Host, target.FQDN);
  if (!addresses) co_return FailedCheckResult(ClassifyError(&addresses.error()));
  co_return SucceededCheckResult(runtime::Clock::now() - start);
}

}  // namespace nimbora::engine
