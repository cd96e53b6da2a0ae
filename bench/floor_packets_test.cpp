/*
 * Checks the packet functions against fixed bytes and against each other, without sockets.
 * ReplyPacket and DnsReplyPacket turn the output of EchoRequest and DnsQuery into valid replies;
 * the parser tests first show that such a reply is accepted, then damage a fresh copy per case and
 * expect nullopt. The offsets in the damage cases depend on the exact layout these two helpers
 * produce, so a change to a helper means recounting them.
 */
#include "bench/floor_packets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nimbora::bench::floor {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out(a.size() + b.size());
  std::copy(a.begin(), a.end(), out.begin());
  std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(a.size()));
  return out;
}

TEST(FloorPacketsTest, ChecksumFollowsRfc1071) {
  struct Case {
    Bytes data;
    std::uint16_t want;
  };
  const Case cases[] = {
      // The worked example of RFC 1071: the sum is 0xddf2.
      {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x220d},
      // An odd last byte counts as the high byte of a word.
      {{0x00, 0x01, 0xf2}, static_cast<std::uint16_t>(~(0x0001 + 0xf200))},
      // Carries fold back in: 0xffff + 0x0001 = 0x0001 after the fold.
      {{0xff, 0xff, 0x00, 0x01}, 0xfffe},
      {{}, 0xffff},
  };
  for (const auto& c : cases) {
    // For empty input the sum stays 0 and its complement is 0xffff; the data pointer is not read
    // then.
    EXPECT_EQ(InternetChecksum(c.data.data(), c.data.size()), c.want) << c.data.size();
  }
}

// An echo reply as the raw socket returns it: a 20-byte IPv4 header from 127.4.0.9, then the
// request turned into a reply (type 0, checksum adjusted).
Bytes ReplyPacket(std::uint16_t id, std::uint16_t sequence) {
  Bytes icmp = EchoRequest(id, sequence, 24);
  icmp[0] = 0;
  // The old checksum has to be cleared first, since the new one is computed with its field as 0.
  icmp[2] = icmp[3] = 0;
  const std::uint16_t checksum = InternetChecksum(icmp.data(), icmp.size());
  icmp[2] = static_cast<std::uint8_t>(checksum >> 8);
  icmp[3] = static_cast<std::uint8_t>(checksum);
  // 0x45 stands for version 4 and a header of 5 words, 20 bytes. The total length and the header
  // checksum stay 0 because ParseEchoReply does not look at them.
  return Concat({0x45, 0, 0, 0, 0, 0, 0, 0, 64, 1, 0, 0, 127, 4, 0, 9, 127, 0, 0, 1}, icmp);
}

TEST(FloorPacketsTest, EchoRequestIsChecksummedAndItsReplyParses) {
  const Bytes request = EchoRequest(0x1234, 7, 24);
  // 8 bytes of ICMP header plus 24 of payload.
  ASSERT_EQ(request.size(), 32u);
  EXPECT_EQ(request[0], 8);  // echo request
  EXPECT_EQ(InternetChecksum(request.data(), request.size()), 0);

  const Bytes packet = ReplyPacket(0x1234, 7);
  const auto reply = ParseEchoReply(packet.data(), packet.size());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->id, 0x1234);
  EXPECT_EQ(reply->sequence, 7);
  // Compared byte by byte, so the expected address reads the same on little-endian and big-endian
  // hosts.
  const std::uint8_t* source = reinterpret_cast<const std::uint8_t*>(&reply->source);
  EXPECT_EQ(Bytes(source, source + 4), (Bytes{127, 4, 0, 9}));
}

TEST(FloorPacketsTest, EchoReplyParserRejectsOtherPackets) {
  // The intact packet has 20 + 32 = 52 bytes, and p[20] is the ICMP type. 0x4f claims a 60-byte
  // header, more than the packet holds; 26 bytes leave only 6 of the 8 ICMP header bytes. The
  // damaged payload passes every earlier check and is caught by the checksum alone.
  const std::vector<std::pair<const char*, std::function<void(Bytes&)>>> cases = {
      {"an echo request (our own, seen by the raw socket)", [](Bytes& p) { p[20] = 8; }},
      {"another protocol", [](Bytes& p) { p[9] = 17; }},
      {"IPv6", [](Bytes& p) { p[0] = 0x65; }},
      {"a header length past the end", [](Bytes& p) { p[0] = 0x4f; }},
      {"a truncated ICMP header", [](Bytes& p) { p.resize(26); }},
      {"a damaged payload", [](Bytes& p) { p.back() ^= 0xff; }},
  };
  for (const auto& [what, damage] : cases) {
    Bytes packet = ReplyPacket(1, 2);
    damage(packet);
    EXPECT_FALSE(ParseEchoReply(packet.data(), packet.size()).has_value()) << what;
  }
}

TEST(FloorPacketsTest, DnsQueryEncodesTheName) {
  const Bytes want = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,  // header
                      2, 'h', '7', 2, 'u', 'p', 4, 't', 'e', 's', 't', 0,
                      0, 28, 0, 1};  // AAAA, IN
  EXPECT_EQ(DnsQuery(0x1234, "h7.up.test", kDnsTypeAaaa), want);
  EXPECT_EQ(DnsQuery(0x1234, "h7.up.test.", kDnsTypeAaaa), want);
  EXPECT_TRUE(DnsQuery(1, "a..b", kDnsTypeA).empty());
  EXPECT_TRUE(DnsQuery(1, std::string(64, 'a') + ".test", kDnsTypeA).empty());
  // 63 bytes is the longest label allowed, so this and the line above pin both sides of the limit.
  EXPECT_FALSE(DnsQuery(1, std::string(63, 'a') + ".test", kDnsTypeA).empty());
}

// The query turned into a reply with the given code and one answer record after the question.
Bytes DnsReplyPacket(std::uint8_t rcode) {
  Bytes packet = DnsQuery(0xbeef, "h12.up.bench.test", kDnsTypeA);
  packet[2] |= 0x80;  // QR
  // Overwrites the low flag byte, whose last four bits carry the rcode.
  packet[3] = static_cast<std::uint8_t>(0x80 | rcode);
  packet[7] = 1;  // one answer
  // The record's name is a pointer to offset 12, where the question's name starts. ParseDnsReply
  // stops after the question, so it does not meet this pointer.
  return Concat(packet, {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1});
}

TEST(FloorPacketsTest, DnsReplyGivesIdCodeQuestionAndAnswers) {
  // 0 is success and 3 is a name that does not exist. The answer count is 1 in both, which shows
  // that the parser reports code and count independently.
  for (const std::uint8_t rcode : {0, 3}) {
    const Bytes packet = DnsReplyPacket(rcode);
    const auto reply = ParseDnsReply(packet.data(), packet.size());
    ASSERT_TRUE(reply.has_value()) << int{rcode};
    EXPECT_EQ(reply->id, 0xbeef);
    EXPECT_EQ(reply->rcode, rcode);
    EXPECT_EQ(reply->name, "h12.up.bench.test");
    EXPECT_EQ(reply->type, kDnsTypeA);
    EXPECT_EQ(reply->answers, 1);
  }
}

TEST(FloorPacketsTest, DnsReplyParserRejectsQueriesAndBrokenPackets) {
  // The name takes 19 bytes from offset 12, so it ends at 31 and a cut there leaves nothing for
  // the type. A cut at 20 falls right after the length byte of "bench", whose 5 bytes are then
  // missing. 0xc0 as the first length byte is over 63.
  const std::vector<std::pair<const char*, std::function<void(Bytes&)>>> cases = {
      {"a query", [](Bytes& p) { p[2] &= 0x7f; }},
      {"two questions", [](Bytes& p) { p[5] = 2; }},
      {"shorter than a header", [](Bytes& p) { p.resize(11); }},
      {"a name cut short", [](Bytes& p) { p.resize(20); }},
      {"no room for the type", [](Bytes& p) { p.resize(31); }},
      {"a compressed question name", [](Bytes& p) { p[12] = 0xc0; }},
  };
  for (const auto& [what, damage] : cases) {
    Bytes packet = DnsReplyPacket(0);
    damage(packet);
    EXPECT_FALSE(ParseDnsReply(packet.data(), packet.size()).has_value()) << what;
  }
}

}  // namespace
}  // namespace nimbora::bench::floor
