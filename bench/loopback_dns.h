#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nimbora::bench {

// The answer of the benchmark's DNS responder to one UDP query: an A record for names below
// kDnsKnownZone, an empty NOERROR answer for their other record types, NXDOMAIN for every
// other name, FORMERR or NOTIMP for queries it does not understand. Nothing (no reply) for a
// packet that is not a query at all.
std::optional<std::vector<std::uint8_t>> BuildDnsReply(std::span<const std::uint8_t> query);

}  // namespace nimbora::bench
