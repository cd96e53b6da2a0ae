#pragma once

// The packets the floor prober (floor_prober.cpp) writes and reads itself: ICMP echo requests and
// replies, and DNS queries and the parts of a reply it checks. Pure functions, no sockets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbora::bench::floor {

// The internet checksum (RFC 1071) of the bytes, as it goes into the packet (network order when
// stored high byte first).
std::uint16_t InternetChecksum(const std::uint8_t* data, std::size_t size);

// An ICMP echo request with a payload of `payload_size` bytes, checksummed.
std::vector<std::uint8_t> EchoRequest(std::uint16_t id, std::uint16_t sequence,
                                      std::size_t payload_size);

struct EchoReply {
  std::uint32_t source = 0;  // network order, as in the IPv4 header
  std::uint16_t id = 0;
  std::uint16_t sequence = 0;
};

// The echo reply in an IPv4 packet as a raw ICMP socket returns it (IP header first), or nullopt
// for anything else (another ICMP type, a truncated or bad packet).
std::optional<EchoReply> ParseEchoReply(const std::uint8_t* packet, std::size_t size);

inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypeAaaa = 28;

// A recursive query for one name and type, class IN. Empty when the name cannot be encoded (an
// empty label or one over 63 bytes).
std::vector<std::uint8_t> DnsQuery(std::uint16_t id, std::string_view name, std::uint16_t type);

struct DnsReply {
  std::uint16_t id = 0;
  std::uint8_t rcode = 0;
  std::string name;  // the question's name, without the final dot
  std::uint16_t type = 0;
  std::uint16_t answers = 0;
};

// The header and the one question of a reply, or nullopt when it is not a reply or is malformed.
std::optional<DnsReply> ParseDnsReply(const std::uint8_t* packet, std::size_t size);

}  // namespace nimbora::bench::floor
