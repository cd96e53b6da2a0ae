/*
 * Turns the bytes of one DNS query into the bytes of its reply, with no socket and no state kept
 * between calls. BuildDnsReply checks the fixed header, has ReadName decode the single question,
 * and picks the result code and the answer from name, type and class. Header starts each reply,
 * and the question and record are appended behind it, so the counts passed to Header must match
 * what follows.
 */
#include "bench/loopback_dns.h"

#include <array>
#include <asio/ip/address_v4.hpp>
#include <cctype>
#include <string>
#include <string_view>

#include "bench/loopback_servers.h"

namespace nimbora::bench {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint8_t kRcodeNoError = 0;
constexpr std::uint8_t kRcodeFormErr = 1;
constexpr std::uint8_t kRcodeNxDomain = 3;
constexpr std::uint8_t kRcodeNotImp = 4;

std::uint16_t ReadU16(std::span<const std::uint8_t> data, std::size_t at) {
  return static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
}

void PutU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

// Reads the question's name (lower case, dot-separated, no final dot) and gives the offset just
// past it; nullopt for a malformed or compressed name, which a query never needs.
std::optional<std::size_t> ReadName(std::span<const std::uint8_t> data, std::size_t at,
                                    std::string& name) {
  while (at < data.size()) {
    const std::uint8_t length = data[at++];
    if (length == 0) return at;
    // A compression pointer starts with a byte of 192 or more, so the 63 limit for a plain label
    // rejects it too. The bounds check must come before the copy below, which reads without
    // checking.
    if (length > 63 || at + length > data.size() || name.size() + length + 1 > 255) {
      return std::nullopt;
    }
    if (!name.empty()) name.push_back('.');
    for (std::size_t i = 0; i < length; ++i) {
      name.push_back(static_cast<char>(std::tolower(data[at + i])));
    }
    at += length;
  }
  // The data ran out before the zero byte that ends a name.
  return std::nullopt;
}

bool InKnownZone(std::string_view name) {
  const std::string_view zone = kDnsKnownZone;
  if (name == zone) return true;
  // The dot keeps out names that merely end in the same letters: for a zone z.test, a.z.test
  // passes and az.test does not.
  return name.size() > zone.size() && name.ends_with(zone) &&
         name[name.size() - zone.size() - 1] == '.';
}

std::vector<std::uint8_t> Header(std::span<const std::uint8_t> query, std::uint8_t rcode,
                                 std::uint16_t questions, std::uint16_t answers) {
  const std::uint16_t query_flags = ReadU16(query, 2);
  // The mask is the four opcode bits (0x7800) plus RD (0x0100): query flags 0x0100 give reply
  // flags 0x8580 before the code is added.
  const std::uint16_t opcode_and_rd = query_flags & 0x7900;
  // QR, AA and RA set; the opcode and RD bit echo the query.
  const std::uint16_t flags = 0x8000 | opcode_and_rd | 0x0400 | 0x0080 | rcode;
  std::vector<std::uint8_t> out;
  out.reserve(64);
  out.push_back(query[0]);
  out.push_back(query[1]);
  PutU16(out, flags);
  PutU16(out, questions);
  PutU16(out, answers);
  PutU16(out, 0);
  PutU16(out, 0);
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> BuildDnsReply(std::span<const std::uint8_t> query) {
  if (query.size() < kHeaderSize) return std::nullopt;
  const std::uint16_t flags = ReadU16(query, 2);
  if ((flags & 0x8000) != 0) return std::nullopt;  // a response, not a query
  const int opcode = (flags >> 11) & 0xf;
  if (opcode != 0) return Header(query, kRcodeNotImp, 0, 0);
  if (ReadU16(query, 4) != 1) return Header(query, kRcodeFormErr, 0, 0);

  std::string name;
  const auto name_end = ReadName(query, kHeaderSize, name);
  // Type and class, two bytes each, must still fit behind the name, or the reads below would pass
  // the end.
  if (!name_end || *name_end + 4 > query.size()) return Header(query, kRcodeFormErr, 0, 0);
  const std::uint16_t qtype = ReadU16(query, *name_end);
  const std::uint16_t qclass = ReadU16(query, *name_end + 2);
  // Sent back byte for byte, in the client's own spelling; the lower-case name serves only the
  // zone test.
  const auto question = query.subspan(kHeaderSize, *name_end + 4 - kHeaderSize);

  const bool known = InKnownZone(name);
  const bool answer = known && qtype == kTypeA && qclass == kClassIn;
  auto out = Header(query, known ? kRcodeNoError : kRcodeNxDomain, 1, answer ? 1 : 0);
  out.insert(out.end(), question.begin(), question.end());
  if (answer) {
    // A pointer has its top two bits set; the question starts right after the 12-byte header, so
    // this is 0xc00c.
    PutU16(out, 0xc000 | kHeaderSize);  // the question's name
    PutU16(out, kTypeA);
    PutU16(out, kClassIn);
    // High half of the 32-bit TTL.
    PutU16(out, 0);
    PutU16(out, 60);  // TTL
    PutU16(out, 4);
    const auto address = asio::ip::make_address_v4(kDnsKnownAddress).to_bytes();
    out.insert(out.end(), address.begin(), address.end());
  }
  return out;
}

}  // namespace nimbora::bench
