#pragma once

// The kinds of check the side-by-side benchmark measures, each with one expected outcome, and the
// loopback targets they are checked against. TCP and HTTP get a server of their own per target, so
// no checker gains from reusing a connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/loopback_servers.h"

namespace nimbora::bench {

enum class CompareCase : std::uint8_t { kTcpOpen, kTcpRefused, kHttpOk, kDns, kIcmp };

// "tcp-open", "tcp-refused", "http-200", "dns", "icmp".
std::optional<CompareCase> ParseCompareCase(std::string_view name);

// The servers `targets` targets of the case need.
LoopbackOptions CompareServers(CompareCase c, int targets);

// One line per target in the form the blackbox exporter's /probe takes: "host:port" for TCP and
// DNS, the URL for HTTP, the address for ICMP.
std::vector<std::string> CompareTargets(CompareCase c, int targets, const LoopbackServers& servers);

// "host:port" split at its last colon; the port is empty when there is none.
std::pair<std::string, std::string> SplitHostPort(std::string_view text);

}  // namespace nimbora::bench
