/*
 * Builds and parses the probe packets byte by byte, high byte first, so the host's byte order does
 * not matter to the 16-bit fields. Both ICMP directions rest on InternetChecksum: EchoRequest
 * stores it and ParseEchoReply tests that it cancels out. The parsers check the size before they
 * read at an offset and return nullopt at the first mismatch, while DnsQuery reports a bad name
 * with an empty packet.
 */
#include "bench/floor_packets.h"

#include <cstring>

namespace nimbora::bench::floor {

namespace {

constexpr std::uint8_t kIcmpEchoReply = 0;
constexpr std::uint8_t kIcmpEchoRequest = 8;
constexpr std::uint8_t kIpProtocolIcmp = 1;
constexpr std::size_t kIcmpHeader = 8;
constexpr std::size_t kDnsHeader = 12;

std::uint16_t Read16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

std::uint16_t InternetChecksum(const std::uint8_t* data, std::size_t size) {
  // 32 bits collect the carries of the 16-bit words, with room for 65537 words before the sum
  // could wrap. The fold below adds them back: 0x2ddf0 becomes 0xddf0 + 2 = 0xddf2.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += Read16(data + i);
  if (size % 2 == 1) sum += static_cast<std::uint32_t>(data[size - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::vector<std::uint8_t> EchoRequest(std::uint16_t id, std::uint16_t sequence,
                                      std::size_t payload_size) {
  std::vector<std::uint8_t> packet;
  packet.reserve(kIcmpHeader + payload_size);
  packet.push_back(kIcmpEchoRequest);
  packet.push_back(0);  // code
  Put16(packet, 0);     // checksum, filled in below
  Put16(packet, id);
  Put16(packet, sequence);
  for (std::size_t i = 0; i < payload_size; ++i) packet.push_back(static_cast<std::uint8_t>(i));
  // Computed while the checksum field is still 0, so that a sum over the finished packet comes out
  // as 0.
  const std::uint16_t checksum = InternetChecksum(packet.data(), packet.size());
  packet[2] = static_cast<std::uint8_t>(checksum >> 8);
  packet[3] = static_cast<std::uint8_t>(checksum);
  return packet;
}

std::optional<EchoReply> ParseEchoReply(const std::uint8_t* packet, std::size_t size) {
  if (size < 20 || packet[0] >> 4 != 4) return std::nullopt;
  // The low four bits count 4-byte words: 0x45 means 20 bytes, 0x4f means 60. IP options therefore
  // shift where the ICMP part starts.
  const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  if (header < 20 || size < header + kIcmpHeader || packet[9] != kIpProtocolIcmp) {
    return std::nullopt;
  }
  const std::uint8_t* icmp = packet + header;
  if (icmp[0] != kIcmpEchoReply || icmp[1] != 0) return std::nullopt;
  // The stored checksum is part of the sum, so an intact message gives 0; payload bytes are
  // covered too.
  if (InternetChecksum(icmp, size - header) != 0) return std::nullopt;
  EchoReply reply;
  std::memcpy(&reply.source, packet + 12, sizeof reply.source);
  reply.id = Read16(icmp + 4);
  reply.sequence = Read16(icmp + 6);
  return reply;
}

std::vector<std::uint8_t> DnsQuery(std::uint16_t id, std::string_view name, std::uint16_t type) {
  std::vector<std::uint8_t> packet;
  packet.reserve(kDnsHeader + name.size() + 6);
  Put16(packet, id);
  Put16(packet, 0x0100);  // a standard query, recursion desired
  Put16(packet, 1);       // one question
  Put16(packet, 0);
  Put16(packet, 0);
  Put16(packet, 0);
  if (name.ends_with('.')) name.remove_suffix(1);
  while (!name.empty()) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    // A zero length byte would end the name early, and a length above 63 would run into the two
    // top bits that mark a compression pointer.
    if (label.empty() || label.size() > 63) return {};
    packet.push_back(static_cast<std::uint8_t>(label.size()));
    packet.insert(packet.end(), label.begin(), label.end());
    name.remove_prefix(dot == std::string_view::npos ? name.size() : dot + 1);
  }
  packet.push_back(0);
  Put16(packet, type);
  Put16(packet, 1);  // class IN
  return packet;
}

std::optional<DnsReply> ParseDnsReply(const std::uint8_t* packet, std::size_t size) {
  if (size < kDnsHeader) return std::nullopt;
  const std::uint16_t flags = Read16(packet + 2);
  if ((flags & 0x8000) == 0 || Read16(packet + 4) != 1) return std::nullopt;
  DnsReply reply;
  reply.id = Read16(packet);
  reply.rcode = static_cast<std::uint8_t>(flags & 0x0f);
  reply.answers = Read16(packet + 6);
  // The question repeats ours, so its name is never compressed.
  std::size_t at = kDnsHeader;
  for (;;) {
    if (at >= size) return std::nullopt;
    const std::size_t length = packet[at++];
    if (length == 0) break;
    // Also rejects a compression pointer, whose first byte is 0xc0 or more.
    if (length > 63 || at + length > size) return std::nullopt;
    if (!reply.name.empty()) reply.name += '.';
    reply.name.append(reinterpret_cast<const char*>(packet + at), length);
    at += length;
  }
  // Type and class must both be present, though only the type is read.
  if (at + 4 > size) return std::nullopt;
  reply.type = Read16(packet + at);
  return reply;
}

}  // namespace nimbora::bench::floor
