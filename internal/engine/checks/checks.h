#pragma once

#include <string>
#include <string_view>

#include "internal/engine/checks/attempt.h"
#include "internal/engine/checks/check_result.h"
#include "internal/engine/store/records.h"
#include "internal/runtime/context.h"
#include "internal/runtime/loop.h"

namespace nimbora::engine {

// The four checks of a target. Each returns the result of one attempt; failures are classified
// into its error code and message. They run on the event loop and never block it.
// The target is only referred to, not copied (thousands of checks run at once): it must outlive
// the check, as it does when the check is awaited where the target is held.
runtime::Task<CheckResult> DNSCheck(const Target& target, runtime::Context ctx);
runtime::Task<CheckResult> HTTPCheck(const Target& target, runtime::Context ctx);
// The port and ping checks are attempts started with a callback (BeginAttempt), which cost no
// coroutine frame while they wait: a round's thousands of connects and echo runs are in flight
// at once, and a run of echoes holds its target for seconds.
void PortCheck(const asio::any_io_executor& loop, const runtime::Context& ctx, const Target& target,
               AttemptSink* sink);
void PingCheck(const asio::any_io_executor& loop, const runtime::Context& ctx, const Target& target,
               AttemptSink* sink);

// The request method that works for an HTTP target, remembered for the life of the process.
using HTTPMethod = std::string;
HTTPMethod GetMethod(std::string_view target_id);
void SetMethod(std::string_view target_id, const HTTPMethod& method);

// Decides once, at start, whether ping checks use raw (privileged) ICMP sockets, by one echo
// request to the probe address: NIMBORA_PING_PROBE_ADDRESS from the environment when set (tests
// and demos keep the probe on the machine), else 1.1.1.1.
inline constexpr std::string_view kPingProbeAddress = "1.1.1.1";
runtime::Task<void> setPingMode();
runtime::Task<void> setPingMode(std::string probe_address);
// The process-wide ping mode flag: true means privileged.
bool pingModePrivileged();

}  // namespace nimbora::engine
