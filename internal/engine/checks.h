#pragma once

#include <string>
#include <string_view>

#include "internal/engine/records.h"
#include "internal/runtime/context.h"
#include "internal/runtime/loop.h"

namespace nimbora::engine {

// The four checks of a target. Each returns the metric of one attempt; failures are classified
// into ErrorCode/ErrorMsg. They run on the event loop and never block it.
runtime::Task<Metric> PortCheck(const Target& target, const runtime::Context& ctx);
runtime::Task<Metric> DNSCheck(const Target& target, const runtime::Context& ctx);
runtime::Task<Metric> HTTPCheck(const Target& target, const runtime::Context& ctx);
runtime::Task<Metric> PingCheck(const Target& target, const runtime::Context& ctx);

// The request method that works for an HTTP target, remembered for the life of the process.
using HTTPMethod = std::string;
HTTPMethod GetMethod(std::string_view target_id);
void SetMethod(std::string_view target_id, const HTTPMethod& method);

// Decides once, at start, whether ping checks use raw (privileged) ICMP sockets.
runtime::Task<void> setPingMode();

}  // namespace nimbora::engine
